// The health's detection follows each retrying source: a failed start, an
// event handed on, an end while the service runs, many restarts, and a
// stop, with the log's name and whether the source is required.
#include "agent/protection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/channel.h"

namespace kestrom::agent {
namespace {

// A source whose start fails while `fail` is set, and otherwise hands out
// a channel the test feeds and closes.
class scriptedSource : public events::Source {
 public:
  explicit scriptedSource(std::string name) : name_(std::move(name)) {}
  base::Result<std::shared_ptr<events::EventChannel>> Events(const base::Context&) override {
    if (fail) return base::Error::New("subscribe Security: RPC server unavailable");
    std::lock_guard<std::mutex> lock(mu);
    ch = std::make_shared<events::EventChannel>(0);
    ++starts;
    return ch;
  }
  std::string Name() const override { return name_; }
  std::shared_ptr<events::EventChannel> Channel() {
    std::lock_guard<std::mutex> lock(mu);
    return ch;
  }
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::shared_ptr<events::EventChannel> ch;  // Guarded by mu.
  int starts = 0;                            // Guarded by mu.

 private:
  const std::string name_;
};

// Changes of the source's health, as the retrying source announces them.
class changes {
 public:
  void Add(const events::SourceHealth& h) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(h);
    cv_.notify_all();
  }
  // Waits until the latest change announced is subscribed (or not).
  void WaitFor(bool subscribed) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !seen_.empty() && seen_.back().subscribed == subscribed; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::SourceHealth> seen_;
};

const events::RetryPolicy kFast{std::chrono::milliseconds(1), std::chrono::milliseconds(5), 0};

struct rig {
  explicit rig(const std::string& name = "rdp", const std::string& log = "Security log",
               bool required = true)
      : inner(std::make_shared<scriptedSource>(name)),
        source(std::make_shared<events::RetryingSource>(inner, base::Logf{}, kFast,
                                                        [this] { return now.load(); })),
        health(base::Logf{}, [] {
          platform::FirewallProfiles fw;
          fw.service = platform::FirewallServiceState::kRunning;
          fw.profiles = {{"Public", true, true}};
          return fw;
        },
               [] {
                 return base::Result<platform::LogonAuditPolicy>(
                     platform::LogonAuditPolicy{true, true});
               },
               [this] { return now.load(); }) {
    source->OnHealthChange([this](const events::SourceHealth& h) { seen.Add(h); });
    health.Watch(source, log, required);
    health.RefreshSystem();  // the firewall and auditing hold throughout
  }
  health::SourceHealth State() {
    std::vector<health::SourceHealth> d = health.Detection();
    EXPECT_EQ(d.size(), 1u);
    return d.empty() ? health::SourceHealth{} : d[0];
  }
  std::atomic<int64_t> now{100};
  changes seen;  // outlives the source's task
  std::shared_ptr<scriptedSource> inner;
  std::shared_ptr<events::RetryingSource> source;
  protectionHealth health;
};

TEST(ProtectionHealthTest, DetectionFollowsStartsEventsAndEnds) {
  rig r;
  r.inner->fail = true;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto out = r.source->Events(ctx);
  ASSERT_TRUE(out.ok());
  r.seen.WaitFor(false);  // the failed start
  health::SourceHealth s = r.State();
  EXPECT_EQ(s.source, "rdp");
  EXPECT_EQ(s.log, "Security log");
  EXPECT_TRUE(s.required);
  EXPECT_FALSE(s.subscribed);
  EXPECT_EQ(s.retrying_since, 100);
  EXPECT_EQ(s.last_error, "subscribe Security: RPC server unavailable");
  r.health.SourcesStarted();
  EXPECT_EQ(r.health.Now().state, health::kNotDetecting);
  EXPECT_EQ(r.health.Now().warnings,
            std::vector<std::string>{"detection stopped: Security log"});

  r.now = 150;
  r.inner->fail = false;
  r.seen.WaitFor(true);  // subscribed again
  s = r.State();
  EXPECT_TRUE(s.subscribed);
  EXPECT_EQ(s.retrying_since, 0);
  EXPECT_EQ(s.last_error, "") << "an old failure is not shown once the source is back";
  EXPECT_EQ(r.health.Now().state, health::kProtected);

  r.now = 200;
  std::shared_ptr<events::EventChannel> in = r.inner->Channel();
  ASSERT_TRUE(in->Send(ctx, events::Event{"203.0.113.5", "rdp", 10, 200}));
  std::optional<events::Event> ev = (*out)->Recv(ctx);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->IP, "203.0.113.5");
  EXPECT_EQ(r.State().last_record_time, 200);

  // The reader ends while the service runs: detection has stopped until
  // the source is started again.
  r.inner->fail = true;
  r.now = 300;
  in->Close();
  r.seen.WaitFor(false);
  s = r.State();
  EXPECT_FALSE(s.subscribed);
  EXPECT_EQ(s.retrying_since, 300);
  EXPECT_FALSE(s.last_error.empty());
  EXPECT_EQ(r.State().last_record_time, 200);
  EXPECT_EQ(r.health.Now().state, health::kNotDetecting);
  cancel();
}

// Restarted after every end: each start is subscribed again and each end
// a stop of detection, however many there are.
TEST(ProtectionHealthTest, ManyRestartsEachSeenAsTheyHappen) {
  rig r;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto out = r.source->Events(ctx);
  ASSERT_TRUE(out.ok());
  for (int i = 0; i < 50; ++i) {
    r.seen.WaitFor(true);
    ASSERT_TRUE(r.State().subscribed) << i;
    // Held failing until the end is seen, so the next start cannot race
    // the check.
    r.inner->fail = true;
    r.now = 10 + i;
    r.inner->Channel()->Close();
    r.seen.WaitFor(false);
    health::SourceHealth s = r.State();
    ASSERT_FALSE(s.subscribed) << i;
    ASSERT_EQ(s.retrying_since, 10 + i) << i;
    r.inner->fail = false;
  }
  cancel();
}

// The service stopping is no failure of detection.
TEST(ProtectionHealthTest, AStopIsNotAFailure) {
  rig r;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto out = r.source->Events(ctx);
  ASSERT_TRUE(out.ok());
  r.seen.WaitFor(true);
  cancel();
  EXPECT_FALSE((*out)->Recv(base::Context()).has_value());
  health::SourceHealth s = r.State();
  EXPECT_EQ(s.retrying_since, 0);
  EXPECT_EQ(s.last_error, "");
}

// An optional source (the RdpCoreTS channel some releases lack) that
// cannot start leaves detection holding.
TEST(ProtectionHealthTest, AnOptionalSourceThatCannotStartKeepsDetection) {
  rig r("rdp-nla", "RdpCoreTS log", false);
  r.inner->fail = true;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto out = r.source->Events(ctx);
  ASSERT_TRUE(out.ok());
  r.seen.WaitFor(false);
  r.health.SourcesStarted();
  health::Snapshot s = r.health.Now();
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(s.sources[0].log, "RdpCoreTS log");
  EXPECT_FALSE(s.sources[0].required);
  EXPECT_FALSE(s.sources[0].subscribed);
  EXPECT_TRUE(s.is_protected);
  cancel();
}

}  // namespace
}  // namespace kestrom::agent
