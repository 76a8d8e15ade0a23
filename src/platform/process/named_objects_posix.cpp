// POSIX stand-in for the session's named kernel objects. Every object is a
// POSIX shared-memory object named after the user (and the optional
// KESTROM_LOCAL_NAMESPACE), so one user's copies meet and nobody else's do.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/process/named_objects.h"
#include "platform/system/env_vars.h"

namespace kestrom::platform {

namespace {

// "/kestrom-<uid>[-<namespace>]-<name>" with every character other than
// letters, digits, '.', '_' and '-' replaced by '_'.
std::string shmName(const std::string& name) {
  std::string out = base::Sprintf("/kestrom-%d", static_cast<uint64_t>(geteuid()));
  if (auto ns = GetEnv("KESTROM_LOCAL_NAMESPACE"); ns && !ns->empty()) out += "-" + *ns;
  out += "-" + name;
  for (size_t i = 1; i < out.size(); ++i) {
    char c = out[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (!plain) out[i] = '_';
  }
  if (out.size() > 250) out.resize(250);
  return out;
}

// Opens (creating when needed) the user's object of that name. An object
// that belongs to someone else is refused: it could have been planted.
base::Result<int> openObject(const std::string& name) {
  std::string shm = shmName(name);
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError("shm_open " + shm, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return base::ErrnoError("fstat " + shm, err);
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return base::Errorf("%s: not owned by this user alone", shm);
  }
  return fd;
}

// Opens the object as a block of `size` bytes that lives as long as some
// process holds it: every holder keeps a shared flock() on it, and the one
// that finds nobody else holding it starts it afresh (all zero), as Windows
// does with a section whose last handle was closed. Only a holder maps the
// block, and a block is truncated only while nobody holds it, so a mapping
// never loses its pages.
base::Result<int> openBlock(const std::string& name, size_t size) {
  auto fd = openObject(name);
  if (!fd.ok()) return fd.error();
  if (flock(*fd, LOCK_EX | LOCK_NB) == 0) {
    if (ftruncate(*fd, 0) != 0 || ftruncate(*fd, static_cast<off_t>(size)) != 0) {
      int err = errno;
      close(*fd);
      return base::ErrnoError("ftruncate", err);
    }
  }
  // Turning the exclusive lock into a shared one (or waiting for a
  // concurrent opener that is starting the block afresh).
  if (flock(*fd, LOCK_SH) != 0) {
    int err = errno;
    close(*fd);
    return base::ErrnoError("flock", err);
  }
  struct stat st {};
  if (fstat(*fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    close(*fd);
    return base::Errorf("shared block %s: wrong size", name);
  }
  return *fd;
}

}  // namespace

// ---- NamedMutex ----

struct NamedMutex::Impl {
  int fd = -1;
  bool held = false;
  ~Impl() {
    if (fd >= 0) close(fd);
  }
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

base::Result<NamedMutex> NamedMutex::Open(const std::string& name) {
  auto fd = openObject(name);
  if (!fd.ok()) return fd.error();
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  return NamedMutex(std::move(impl));
}

WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  if (!impl_) return WaitResult::kFailed;
  // flock() has no time limit, so the lock is tried in short steps. A
  // holder that dies loses the lock with its descriptor.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (flock(impl_->fd, LOCK_EX | LOCK_NB) == 0) {
      impl_->held = true;
      return WaitResult::kSignaled;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::kFailed;
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void NamedMutex::Release() {
  if (!impl_ || !impl_->held) return;
  flock(impl_->fd, LOCK_UN);
  impl_->held = false;
}

// ---- SharedMemory ----

struct SharedMemory::Impl {
  int fd = -1;
  void* addr = nullptr;
  size_t size = 0;
  ~Impl() {
    if (addr != nullptr) munmap(addr, size);
    if (fd >= 0) close(fd);
  }
};

SharedMemory::SharedMemory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedMemory::SharedMemory(SharedMemory&&) noexcept = default;
SharedMemory& SharedMemory::operator=(SharedMemory&&) noexcept = default;
SharedMemory::~SharedMemory() = default;

base::Result<SharedMemory> SharedMemory::Open(const std::string& name, size_t size) {
  auto fd = openBlock(name, size);
  if (!fd.ok()) return fd.error();
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  impl->size = size;
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (addr == MAP_FAILED) return base::ErrnoError("mmap", errno);
  impl->addr = addr;
  return SharedMemory(std::move(impl));
}

unsigned char* SharedMemory::data() const {
  return impl_ ? static_cast<unsigned char*>(impl_->addr) : nullptr;
}
size_t SharedMemory::size() const { return impl_ ? impl_->size : 0; }

// ---- NamedEvent ----

// The event is one 32-bit word (0 clear, 1 set) in a shared block; waiters
// sleep on it with a process-shared futex.
struct NamedEvent::Impl {
  int fd = -1;
  void* addr = nullptr;
  ~Impl() {
    if (addr != nullptr) munmap(addr, sizeof(uint32_t));
    if (fd >= 0) close(fd);
  }
  std::atomic<uint32_t>* word() const { return static_cast<std::atomic<uint32_t>*>(addr); }
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

base::Result<NamedEvent> NamedEvent::Open(const std::string& name) {
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
  auto fd = openBlock(name, sizeof(uint32_t));
  if (!fd.ok()) return fd.error();
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  void* addr = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (addr == MAP_FAILED) return base::ErrnoError("mmap", errno);
  impl->addr = addr;
  return NamedEvent(std::move(impl));
}

base::Error NamedEvent::Set() {
  if (!impl_) return base::Error::New("event not open");
  impl_->word()->store(1);
  syscall(SYS_futex, impl_->addr, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
  return base::Error();
}

base::Error NamedEvent::Reset() {
  if (!impl_) return base::Error::New("event not open");
  impl_->word()->store(0);
  return base::Error();
}

WaitResult NamedEvent::Wait(uint32_t timeout_ms) {
  if (!impl_) return WaitResult::kFailed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (impl_->word()->load() != 0) return WaitResult::kSignaled;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return WaitResult::kTimeout;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // Sleeps only while the word is still 0; a Set in between wakes it or
    // makes the call return at once.
    long rc = syscall(SYS_futex, impl_->addr, FUTEX_WAIT, 0, &ts, nullptr, 0);
    if (rc != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      return WaitResult::kFailed;
    }
  }
}

}  // namespace kestrom::platform
