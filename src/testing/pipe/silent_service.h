// A service that hangs: it accepts every connection on a pipe, reads what
// the client sends, and never answers, until stopped. For tests of callers
// that must not freeze behind a stuck service.
//
// Thread-safety: all methods may be called from any thread; the destructor
// stops the service and closes every connection it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/pipe/pipe.h"

namespace kestrom::testing {

class SilentService {
 public:
  explicit SilentService(std::string name) : name_(std::move(name)) {}
  ~SilentService() { Stop(); }

  // Listens; false when the pipe cannot be created.
  bool Start() {
    auto l = platform::ListenPipe({.name = name_});
    if (!l.ok()) return false;
    listener_ = std::move(l).value();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void Stop() {
    if (!listener_) return;
    cancel_();
    listener_->Close();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> l(mu_);
    held_.clear();
    listener_.reset();
  }

  // Waits until at least `n` requests have arrived (bounded by `limit`).
  bool WaitRequests(int n, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return requests_ >= n; });
  }
  int Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!ctx_.Done()) {
      auto conn = listener_->Accept(ctx_);
      if (!conn.ok()) return;
      // The request is read (so the client's write completes), then
      // nothing is ever sent back; the connection stays open.
      char buf[4096];
      auto n = (*conn)->Read(ctx_, buf, sizeof buf);
      std::lock_guard<std::mutex> l(mu_);
      if (n.ok() && *n > 0) ++requests_;
      held_.push_back(std::move(conn).value());
      cv_.notify_all();
    }
  }

  std::string name_;
  std::unique_ptr<platform::PipeListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;                                    // Guarded by mu_.
  std::vector<std::unique_ptr<platform::PipeConn>> held_;  // Guarded by mu_.
};

}  // namespace kestrom::testing
