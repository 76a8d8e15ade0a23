// Named objects through which copies of the executable in one user session
// find each other: a lock, a small shared-memory slot and a manual-reset
// event, all addressed by a name such as "Local\BrakmorKestrom-tray-mtx".
//
// On Windows these are kernel objects (a mutex, a page-file-backed section,
// an event) in the session's local namespace; each exists while any handle
// to it is open. Elsewhere they are stand-ins in POSIX shared memory,
// private to the user (an object owned by another user is refused): the
// lock is an flock()ed object, the slot a shared mapping that starts zeroed
// whenever nobody else holds it (as a new section would), the event a word
// in shared memory woken through a futex. The environment variable
// KESTROM_LOCAL_NAMESPACE, when set, separates one group of processes from
// the others of the same user (the stand-in's notion of a session), so test
// runs never meet each other's objects.
//
// Thread-safety: an object may be used from one thread at a time; distinct
// objects (even of the same name) are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace kestrom::platform {

enum class WaitResult {
  kSignaled,  // the lock is now held (also when its last holder died), or the event is set
  kTimeout,
  kFailed,
};

// A lock shared by name between processes (a Windows mutex, not owned at
// creation).
class NamedMutex {
 public:
  // Creates the lock or opens the existing one of that name.
  static base::Result<NamedMutex> Open(const std::string& name);
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  ~NamedMutex();

  // Waits up to `timeout_ms` for the lock.
  WaitResult Wait(uint32_t timeout_ms);
  // Gives the lock up; does nothing when it is not held.
  void Release();

  struct Impl;

 private:
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A block of shared memory of a fixed size, mapped read-write. A new block
// is all zero bytes.
class SharedMemory {
 public:
  // Creates the block or opens the existing one of that name, and maps it.
  static base::Result<SharedMemory> Open(const std::string& name, size_t size);
  SharedMemory(SharedMemory&&) noexcept;
  SharedMemory& operator=(SharedMemory&&) noexcept;
  ~SharedMemory();

  unsigned char* data() const;
  size_t size() const;

  struct Impl;

 private:
  explicit SharedMemory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A manual-reset event shared by name: once set it stays set, waking every
// waiter, until it is reset. A new event is not set.
class NamedEvent {
 public:
  // Creates the event or opens the existing one of that name.
  static base::Result<NamedEvent> Open(const std::string& name);
  NamedEvent(NamedEvent&&) noexcept;
  NamedEvent& operator=(NamedEvent&&) noexcept;
  ~NamedEvent();

  base::Error Set();
  base::Error Reset();
  // Waits up to `timeout_ms` for the event to be set.
  WaitResult Wait(uint32_t timeout_ms);

  struct Impl;

 private:
  explicit NamedEvent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrom::platform
