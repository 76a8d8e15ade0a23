// POSIX helpers shared by the *_posix.cpp files of the facility folders (never
// included outside src/platform): an owning file descriptor. Errors from
// errno are made with base::ErrnoError.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestrom::platform::posix {

// Owns one file descriptor; a negative value means empty. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns close's own result (0, or -1 with errno set: a
  // delayed write error shows here). Closing an empty owner returns 0.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace kestrom::platform::posix
