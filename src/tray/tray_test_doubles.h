// Test doubles of the tray's tests: a pipe served by a scripted service
// that answers each command with a chosen raw line (so broken and hostile
// answers can be sent too), and a clock that moves only when the test says.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/util.h"
#include "platform/pipe/pipe.h"
#include "tray/tray.h"

namespace kestrom::tray::test_doubles {

inline std::string TestPipeName() {
  std::string id = base::RandomID();
  if (std::string(platform::kDefaultPipeName).rfind("\\\\.\\pipe\\", 0) == 0) {
    return "\\\\.\\pipe\\kestrom-tray-test-" + id;
  }
  return "/tmp/kestrom-tray-test-" + id + ".sock";
}

// The service's side: one request per connection, answered with the line
// scripted for its command ({"ok":true} when none is).
class ScriptedService {
 public:
  explicit ScriptedService(std::string name) : name_(std::move(name)) {}
  ~ScriptedService() { Stop(); }

  void Start() {
    auto l = platform::ListenPipe({.name = name_});
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(l).value();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    thread_ = std::jthread([this] { serve(); });
  }
  // Stops serving; the pipe is gone, as when the service is stopped.
  void Stop() {
    if (!listener_) return;
    cancel_();
    listener_->Close();
    thread_.join();
    listener_.reset();
  }

  void Answer(const std::string& command, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[command] = line;
  }
  void Status(const std::string& data) { Answer("status", R"({"ok":true,"data":)" + data + "}"); }

  // Every request received, as "command args" (args in compact JSON).
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> CallsOf(const std::string& command) const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.rfind(command + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }

 private:
  void serve() {
    for (;;) {
      auto conn = listener_->Accept(ctx_);
      if (!conn.ok()) return;
      std::string line;
      char buf[4096];
      while (line.find('\n') == std::string::npos) {
        auto n = conn.value()->Read(ctx_, buf, sizeof buf);
        if (!n.ok() || n.value() == 0) break;
        line.append(buf, n.value());
      }
      std::string command = "?";
      std::string args = "null";
      try {
        auto req = base::Json::parse(line.substr(0, line.find('\n')));
        command = req.value("command", "?");
        if (req.contains("args")) args = req["args"].dump();
      } catch (...) {
      }
      std::string answer = R"({"ok":true})";
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(command + " " + args);
        if (answers_.count(command)) answer = answers_[command];
      }
      (void)conn.value()->Write(ctx_, answer + "\n");
    }
  }

  std::string name_;
  std::unique_ptr<platform::PipeListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;  // Guarded by mu_.
  std::vector<std::string> calls_;              // Guarded by mu_.
};

// Time moves only when the test says so: each Tick lets the timer's
// current sleep end.
class FakeClock : public Clock {
 public:
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    EXPECT_EQ(d, kTick);
    auto wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    sleeping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0 || ctx.Done(); });
    sleeping_ = false;
    if (ctx.Done()) return false;
    released_--;
    return true;
  }
  // Waits until the timer sleeps, then ends that sleep.
  void Tick() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sleeping_ && released_ == 0; });
    released_++;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sleeping_ = false;  // Guarded by mu_.
  int released_ = 0;       // Guarded by mu_.
};

}  // namespace kestrom::tray::test_doubles
