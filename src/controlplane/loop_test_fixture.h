// Shared set-up of the control-plane loop tests: a fake control plane on
// loopback with quiet default answers, an engine and protector over an
// in-memory firewall, the event reporter, a capturing log, and a sleeper
// that records every wait the heartbeat task asks for (and waits only a
// millisecond), so back-off sequences of minutes run in milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/util.h"
#include "controlplane/loop.h"
#include "engine/engine.h"
#include "events_core/event.h"
#include "testing/fakecp/fakecp.h"
#include "testing/memfw/memfw.h"

namespace kestrom::controlplane {

using testing::FakeControlPlane;
using testing::JsonReply;
using testing::RecordedRequest;
using testing::Reply;
using testing::Signature;

// Holds answers of the fake until the test releases them, so a test can act
// while a request is known to be in flight instead of hoping a delay is long
// enough. Share it with handlers through a shared_ptr; it releases
// everything when it goes.
class Gate {
 public:
  ~Gate() { Release(); }

  // Called by a handler: notes that a request is held and waits for Release.
  Reply Hold(Reply reply) {
    std::unique_lock<std::mutex> lock(mu_);
    held_++;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return reply;
  }
  // Waits until `n` requests have been held in all.
  bool WaitHeld(size_t n = 1, base::Duration timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;        // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

class LoopTest : public ::testing::Test {
 protected:
  // Also called by table tests before each case: a fresh fake, engine,
  // protector, reporter and recordings.
  void SetUp() override {
    Stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
      waits_.clear();
      online_.clear();
      rejected_.clear();
      plans_.clear();
      stop_after_ = 0;
      cancel_ = nullptr;
    }
    cp_ = std::make_unique<FakeControlPlane>();
    ASSERT_TRUE(cp_->start_error().ok()) << cp_->start_error().message();
    engine_ = engine::Engine::New([] { return base::NowUnix(); }, engine::DefaultPolicy());
    applier_ = std::make_shared<testing::MemoryApplier>();
    fw_ = std::make_shared<firewall::Manager>(applier_);
    int64_t port = 1000;
    for (const auto& service : events::KnownServices()) fw_->SetPorts(service, {port++});
    fw_->SetPorts("rdp", {3389});
    reporter_ = std::make_shared<Reporter>();
    protector_ = std::make_shared<runtime::Protector>(engine_, fw_, reporter_, logf());
    cp_->Set("GET", "/v1/policy", JsonReply(engine::PolicyToJson(engine::DefaultPolicy())));
    cp_->Set("GET", "/v1/reputation", JsonReply(base::Json::parse(R"({"cidrs":[]})")));
    cp_->Set("GET", "/v1/global-blocklist", JsonReply(base::Json::parse(R"({"cidrs":[]})")));
    cp_->Set("POST", "/v1/heartbeat", JsonReply(base::Json::object()));
    cp_->Set("POST", "/v1/events", JsonReply(base::Json::object()));
  }

  void TearDown() override { Stop(); }

  base::Logf logf() {
    return base::Logf([this](const std::string& line) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
      }
      Happened();
    });
  }

  // A configuration for the fake with long task intervals (only the
  // start-up pulls and the final upload happen unless a test shortens
  // them) and the recording sleeper.
  Config NewConfig(bool with_key = true) {
    Config cfg;
    cfg.Creds = secret::Creds{"agent-1", "agent-secret", cp_->BaseURL(),
                      with_key ? FakeControlPlane::PublicKeyHex() : "", "fp-1"};
    cfg.Protector = protector_;
    cfg.Reporter = reporter_;
    cfg.Version = "1.2.3";
    cfg.ServicePorts = {{"rdp", {3389}}, {"mssql", {1433}}};
    cfg.OnOnline = [this](bool online) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        online_.push_back(online);
      }
      Happened();
    };
    cfg.OnRejected = [this](bool rejected) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        rejected_.push_back(rejected);
      }
      Happened();
    };
    cfg.OnPlan = [this](const std::string& plan) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        plans_.push_back(plan);
      }
      Happened();
    };
    cfg.Logf = logf();
    cfg.FeedInterval = std::chrono::hours(1);
    cfg.FlushInterval = std::chrono::hours(1);
    cfg.UpdateInterval = std::chrono::hours(1);
    cfg.Sleep = [this](const base::Context& ctx, base::Duration d) {
      base::CancelFunc cancel;
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d);
        if (stop_after_ > 0 && waits_.size() >= stop_after_) cancel = cancel_;
      }
      Happened();
      if (cancel) {
        cancel();
        return false;
      }
      return base::SleepFor(ctx, std::chrono::milliseconds(1));
    };
    return cfg;
  }

  // Runs the loop in the background until Stop().
  void Start(std::shared_ptr<Loop> loop, size_t stop_after_waits = 0) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_ = cancel;
      stop_after_ = stop_after_waits;
    }
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    runner_ = std::jthread([loop, ctx = ctx, done] {
      (void)loop->Run(ctx);
      done->set_value();
    });
  }

  // Runs the loop until the heartbeat task has asked for `n` waits (the
  // n-th wait ends the run). False when that took longer than `timeout`.
  bool RunUntilWaits(std::shared_ptr<Loop> loop, size_t n,
                     base::Duration timeout = std::chrono::seconds(20)) {
    Start(std::move(loop), n);
    bool ended = done_.wait_for(timeout) == std::future_status::ready;
    Stop();
    return ended;
  }

  void Stop() {
    base::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
    if (runner_.joinable()) runner_.join();
  }

  // Waits until `pred`, a question about what the loop logged, waited or
  // reported, holds: it is asked again each time the loop does one of
  // those. The bound only ends a broken run (or, where a test gives a
  // shorter one, marks a step that must come before a slower one).
  bool Eventually(const std::function<bool()>& pred,
                  base::Duration timeout = std::chrono::minutes(1)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(event_mu_);
        seen = events_;
      }
      if (pred()) return true;
      std::unique_lock<std::mutex> lock(event_mu_);
      if (!event_cv_.wait_until(lock, end, [&] { return events_ != seen; })) return pred();
    }
  }
  // Waits until the fake has recorded `n` requests for `method` `path`.
  bool WaitForRequests(const std::string& method, const std::string& path, size_t n) {
    return cp_->WaitForRequests(
        n, [&](const RecordedRequest& r) { return r.method == method && r.path == path; },
        std::chrono::minutes(1));
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l == line ? 1 : 0;
    return n;
  }
  size_t CountPrefix(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : Lines()) n += base::HasPrefix(l, prefix) ? 1 : 0;
    return n;
  }
  std::vector<base::Duration> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  std::vector<bool> Online() {
    std::lock_guard<std::mutex> lock(mu_);
    return online_;
  }
  std::vector<bool> RejectedCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return rejected_;
  }
  std::vector<std::string> Plans() {
    std::lock_guard<std::mutex> lock(mu_);
    return plans_;
  }

  // The heartbeat bodies received, parsed.
  std::vector<base::Json> Heartbeats() {
    std::vector<base::Json> out;
    for (const auto& r : cp_->Requests("POST", "/v1/heartbeat")) {
      auto parsed = base::ParseJson(r.body);
      EXPECT_TRUE(parsed.ok()) << r.body;
      out.push_back(parsed.ok() ? parsed.value() : base::Json());
    }
    return out;
  }

  static Reply Status(int status, std::string body = "", Signature sig = Signature::kGood) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.signature = sig;
    return r;
  }

  // Answers the endpoint with replies[i] for its i-th request and the last
  // reply ever after.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    for (size_t i = 0; i + 1 < replies.size(); ++i) cp_->Enqueue(method, path, replies[i]);
    cp_->Set(method, path, replies.back());
  }

  std::unique_ptr<FakeControlPlane> cp_;
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<testing::MemoryApplier> applier_;
  std::shared_ptr<firewall::Manager> fw_;
  std::shared_ptr<Reporter> reporter_;
  std::shared_ptr<runtime::Protector> protector_;

  std::mutex mu_;
  std::vector<std::string> lines_;       // Guarded by mu_.
  std::vector<base::Duration> waits_;    // Guarded by mu_.
  std::vector<bool> online_;             // Guarded by mu_.
  std::vector<bool> rejected_;           // Guarded by mu_.
  std::vector<std::string> plans_;       // Guarded by mu_.
  size_t stop_after_ = 0;                // Guarded by mu_.
  base::CancelFunc cancel_;              // Guarded by mu_.
  std::future<void> done_;
  std::jthread runner_;

 private:
  // Counts what the loop did, for Eventually.
  void Happened() {
    {
      std::lock_guard<std::mutex> lock(event_mu_);
      ++events_;
    }
    event_cv_.notify_all();
  }
  std::mutex event_mu_;
  std::condition_variable event_cv_;
  uint64_t events_ = 0;  // Guarded by event_mu_.
};

}  // namespace kestrom::controlplane
