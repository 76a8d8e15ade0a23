#include <windows.h>

#include "platform/process/named_objects.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

WaitResult waitOn(HANDLE h, uint32_t timeout_ms) {
  switch (WaitForSingleObject(h, timeout_ms)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the previous owner died holding it: ours now
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

}  // namespace

// ---- NamedMutex ----

struct NamedMutex::Impl {
  win::UniqueHandle handle;
  bool held = false;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() {
  if (impl_) Release();
}

base::Result<NamedMutex> NamedMutex::Open(const std::string& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, win::Widen(name).c_str());
  if (h == nullptr) return win::LastError("create mutex " + name);
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(h);
  return NamedMutex(std::move(impl));
}

WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  if (!impl_) return WaitResult::kFailed;
  WaitResult r = waitOn(impl_->handle.get(), timeout_ms);
  if (r == WaitResult::kSignaled) impl_->held = true;
  return r;
}

void NamedMutex::Release() {
  if (!impl_ || !impl_->held) return;
  ReleaseMutex(impl_->handle.get());
  impl_->held = false;
}

// ---- SharedMemory ----

struct SharedMemory::Impl {
  win::UniqueHandle section;
  void* view = nullptr;
  size_t size = 0;
  ~Impl() {
    if (view != nullptr) UnmapViewOfFile(view);
  }
};

SharedMemory::SharedMemory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedMemory::SharedMemory(SharedMemory&&) noexcept = default;
SharedMemory& SharedMemory::operator=(SharedMemory&&) noexcept = default;
SharedMemory::~SharedMemory() = default;

base::Result<SharedMemory> SharedMemory::Open(const std::string& name, size_t size) {
  // Backed by the page file; a new section is zero-filled.
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                                static_cast<DWORD>(size), win::Widen(name).c_str());
  if (h == nullptr) return win::LastError("create file mapping " + name);
  auto impl = std::make_unique<Impl>();
  impl->section.reset(h);
  impl->size = size;
  void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, size);
  if (view == nullptr) return win::LastError("map view " + name);
  impl->view = view;
  return SharedMemory(std::move(impl));
}

unsigned char* SharedMemory::data() const {
  return impl_ ? static_cast<unsigned char*>(impl_->view) : nullptr;
}
size_t SharedMemory::size() const { return impl_ ? impl_->size : 0; }

// ---- NamedEvent ----

struct NamedEvent::Impl {
  win::UniqueHandle handle;
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

base::Result<NamedEvent> NamedEvent::Open(const std::string& name) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, win::Widen(name).c_str());
  if (h == nullptr) return win::LastError("create event " + name);
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(h);
  return NamedEvent(std::move(impl));
}

base::Error NamedEvent::Set() {
  if (!impl_ || !SetEvent(impl_->handle.get())) return win::LastError("set event");
  return base::Error();
}

base::Error NamedEvent::Reset() {
  if (!impl_ || !ResetEvent(impl_->handle.get())) return win::LastError("reset event");
  return base::Error();
}

WaitResult NamedEvent::Wait(uint32_t timeout_ms) {
  if (!impl_) return WaitResult::kFailed;
  return waitOn(impl_->handle.get(), timeout_ms);
}

}  // namespace kestrom::platform
