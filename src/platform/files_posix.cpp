#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "platform/files.h"
#include "platform/files_internal.h"

namespace kestrom::platform {

namespace {

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string text = base::Sprintf("%s %s: %s", op, path, std::strerror(err));
  if (err == ENOENT || err == ENOTDIR) return base::Error::WithDetail(text, FileNotFound{});
  return base::Error::New(text);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's own failure (a delayed write error).
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is only durable once the directory that holds the name is
// flushed too. Some file systems refuse fsync on a directory; that is not
// worth failing a write that has already taken effect.
void SyncDir(const std::string& path) {
  Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                            const WriteOptions& options) {
  std::lock_guard<std::mutex> lock(files_internal::WriteLockFor(path));
  const std::string tmp = path + ".tmp";
  const mode_t mode = static_cast<mode_t>(options.posix_mode & 07777);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return ErrnoError("open", tmp, errno);
  // O_CREAT applies the umask and leaves the mode of an existing (stale)
  // file alone; set the bits exactly.
  if (::fchmod(fd.get(), mode) != 0) return ErrnoError("chmod", tmp, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", tmp, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return ErrnoError("sync", tmp, errno);
  if (fd.Close() != 0) return ErrnoError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError("rename", tmp, errno);
  SyncDir(path);
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError("read", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return {};
}

base::Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  SyncDir(to);
  return {};
}

}  // namespace kestrom::platform
