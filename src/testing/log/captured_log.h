// A log sink that keeps every line, for tests that check what was logged
// and wait for a line to come.
//
// Thread-safety: the Logf from logf() may be called from any thread; it
// must not outlive the CapturedLog. The other members may be called from
// any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"

namespace kestrom::testing {

class CapturedLog {
 public:
  // A log function whose lines this object keeps.
  base::Logf logf() {
    return base::Logf([this](const std::string& line) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
      }
      cv_.notify_all();
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // True when exactly `line` was logged.
  bool Contains(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // How many lines start with `prefix`.
  size_t Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(prefix);
  }

  // Wait for a line starting with `prefix`, or for `n` lines in all. The
  // bound (a minute) only ends a broken run; false when it passed.
  bool WaitForLine(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return CountLocked(prefix) > 0; });
  }
  bool WaitForLines(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return lines_.size() >= n; });
  }

 private:
  static constexpr std::chrono::minutes kBound{1};

  size_t CountLocked(const std::string& prefix) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0;
    }));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

}  // namespace kestrom::testing
