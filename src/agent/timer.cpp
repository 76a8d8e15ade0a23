#include "agent/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrom::agent {

namespace {

class threadTimer : public Timer {
 public:
  threadTimer(base::Duration delay, std::function<void()> action) {
    const auto due = std::chrono::steady_clock::now() + delay;
    task_ = std::jthread([this, due, action = std::move(action)] {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_until(lock, due, [this] { return stopped_; });
        if (stopped_) return;
      }
      action();
    });
  }
  ~threadTimer() override {
    Stop();
    if (task_.joinable()) task_.join();
  }
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // Guarded by mu_.
  std::jthread task_;
};

}  // namespace

std::unique_ptr<Timer> AfterFunc(base::Duration delay, std::function<void()> action) {
  return std::make_unique<threadTimer>(delay, std::move(action));
}

}  // namespace kestrom::agent
