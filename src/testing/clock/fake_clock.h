// A clock that moves only when the test moves it, for code that reads the
// time through a function returning Unix seconds (the engine's Clock, the
// agent host's clock). Every function fn() hands out reads the same time,
// so the test can still move it after handing the function over.
//
// Thread-safety: Set, Advance, Now and the functions fn() returns may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrom::testing {

class FakeClock {
 public:
  explicit FakeClock(int64_t start = 0) : now_(std::make_shared<std::atomic<int64_t>>(start)) {}

  // A clock function reading this clock; it stays valid after the FakeClock
  // is gone.
  std::function<int64_t()> fn() const {
    return [now = now_] { return now->load(); };
  }
  int64_t Now() const { return now_->load(); }
  void Set(int64_t t) { now_->store(t); }
  void Advance(int64_t seconds) { now_->fetch_add(seconds); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

}  // namespace kestrom::testing
