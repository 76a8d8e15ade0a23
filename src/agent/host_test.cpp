// The service host's start-up, main loop and stop sequence with fakes: an
// in-memory firewall, a scripted event log, a fake lockout platform, a
// pipe of the test's own and a status recorder in place of the service
// manager.
#include "agent/host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>

#include "agent/agent_fixture.h"
#include "firewall/com.h"
#include "ipc/client.h"
#include "platform/files/files.h"
#include "state/state.h"
#include "testing/memfw/memrules.h"
#include "testing/clock/fake_clock.h"
#include "testing/eventlog/fake_event_log.h"
#include "testing/log/captured_log.h"
#include "testing/mmdb/mmdb_writer.h"

namespace kestrom::agent {
namespace {

using Strings = std::vector<std::string>;
using platform::ServiceStatus;

constexpr uint32_t kRunningAccepts =
    platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPreshutdown;

class fakeLockout : public lockout::Platform {
 public:
  lockout::Policy DetectPolicy() override { return lockout::Policy{5, 30, 30}; }
  std::vector<std::string> ProtectedAccounts(const std::vector<std::string>& configured) override {
    std::vector<std::string> all{"Administrator"};
    all.insert(all.end(), configured.begin(), configured.end());
    return lockout::dedupeAccounts(all);
  }
  base::Error Unlock(const std::string&) override { return {}; }
  base::Result<std::shared_ptr<lockout::AccountChannel>> Watch(const base::Context&) override {
    return base::Error::New("no lockout events here");
  }
};

// Records the status reports and lets the test wait for one.
class statusRecorder {
 public:
  platform::ServiceReporter reporter() {
    return [this](const ServiceStatus& st) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(st);
      cv_.notify_all();
    };
  }
  bool WaitFor(uint32_t state) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& s : seen_) {
        if (s.state == state) return true;
      }
      return false;
    });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }
  std::vector<ServiceStatus> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // The reports with each run of start-pending or stop-pending reports
  // shown as one plain {start pending, 0} or {stop pending, 0}, after
  // checking that within the run the checkpoints start at 1 and grow by
  // one and every report carries a wait hint and accepts nothing.
  std::vector<ServiceStatus> Collapsed() {
    std::vector<ServiceStatus> out;
    uint32_t expect = 0, run = 0;
    for (const ServiceStatus& st : Seen()) {
      if (st.state != platform::kServiceStopPending &&
          st.state != platform::kServiceStartPending) {
        expect = 0;
        out.push_back(st);
        continue;
      }
      if (st.state != run) expect = 0;
      run = st.state;
      EXPECT_EQ(st.checkpoint, ++expect);
      EXPECT_GT(st.wait_hint_ms, 0u);
      EXPECT_EQ(st.accepts, 0u);
      if (expect == 1) out.push_back(ServiceStatus{st.state, 0});
    }
    return out;
  }
  // Waits until `n` stop-pending reports were made.
  bool WaitForStopPending(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [](const auto& s) {
               return s.state == platform::kServiceStopPending;
             })) >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> seen_;
};

class logTo : public platform::ServiceLog {
 public:
  explicit logTo(base::Logf logf) : logf_(std::move(logf)) {}
  void Info(const std::string& message) override { logf_("%s", message); }

 private:
  base::Logf logf_;
};

// A failed Remote Desktop logon as the Security log renders it.
std::string Security4625(const std::string& ip) {
  return "<Event><System><EventID>4625</EventID></System><EventData>"
         "<Data Name='LogonType'>10</Data><Data Name='IpAddress'>" +
         ip + "</Data></EventData></Event>";
}

class HostTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    events_ = std::make_shared<testing::FakeEventLog>();
    pipe_ = TestPipeName();
    env_.data_dir = dir_;
    env_.event_log = events_;
    env_.applier = applier_;
    env_.cleanup_legacy = [this](const base::Context&, const base::Logf&) { ++legacy_cleanups_; };
    env_.detect_ports = [this] {
      std::lock_guard<std::mutex> lock(detected_mu_);
      return detected_;
    };
    env_.lockout = std::make_shared<fakeLockout>();
    env_.pipe.name = pipe_;
    env_.timers = timers_.factory();
    env_.clock = host_clock_.fn();
    env_.tick = std::chrono::hours(24);  // ticks come from the test
    env_.loop_grace = std::chrono::seconds(2);
    env_.source_retry = events::RetryPolicy{std::chrono::milliseconds(1),
                                            std::chrono::milliseconds(20), 3};
    detected_["rdp"] = ports::Detected{"rdp", {3389}, false};
    detected_["ftp"] = ports::Detected{"ftp", {21}, true};
  }
  void TearDown() override {
    if (run_.valid()) {
      Stop();
    }
    AgentTest::TearDown();
  }

  // Starts the service body on a thread of its own and waits for it to
  // report running.
  void Start() {
    host_ = std::make_unique<serviceHandler>(log_.active() ? std::make_unique<logTo>(log_) : nullptr,
                                             env_);
    serviceHandler* h = host_.get();
    auto rep = status_.reporter();
    run_ = std::async(std::launch::async, [h, rep] { h->Execute(rep); });
    ASSERT_TRUE(status_.WaitFor(platform::kServiceRunning));
    // The firewall work of the start runs after "running"; the tests look
    // at the rules it writes.
    h->WaitStartupWork();
    // The pipe server starts on its own task; wait until it answers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!PipeStatus().ok()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pipe never came up";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Stop(platform::ServiceControl how = platform::ServiceControl::kStop) {
    host_->Control(platform::ServiceRequest{how, {}});
    ASSERT_EQ(run_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    run_.get();
  }
  base::Result<ipc::Status> PipeStatus() { return ipc::Client(pipe_, platform::ProcessIdentity().value_or("")).GetStatus(); }
  state::Snapshot Saved() {
    state::Store store(Path(state::kFileName));
    auto snap = store.Load();
    EXPECT_TRUE(snap.ok()) << snap.error().message();
    return snap.value_or(state::Snapshot{});
  }
  static Strings CIDRs(const state::Snapshot& s) {
    Strings out;
    if (s.Bans) {
      for (const auto& b : *s.Bans) out.push_back(b.CIDR);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void SaveState(const state::Snapshot& s) {
    state::Store store(Path(state::kFileName));
    ASSERT_TRUE(store.Save(s).ok());
  }
  // Puts the Security channel on a log of its own (events_), every other
  // channel on an empty one: the fake log has one queue for all its
  // subscriptions, so the RdpCoreTS reader could otherwise take Security
  // records and a threshold would never be reached.
  void RouteSecurityOnly() {
    class routed : public platform::EventLog {
     public:
      explicit routed(std::shared_ptr<platform::EventLog> security)
          : security_(std::move(security)) {}
      base::Result<std::unique_ptr<platform::EventLogSubscription>> Subscribe(
          const std::string& channel, const std::string& query) override {
        return (channel == "Security" ? security_ : rest_)->Subscribe(channel, query);
      }

     private:
      std::shared_ptr<platform::EventLog> security_;
      std::shared_ptr<platform::EventLog> rest_ = std::make_shared<testing::FakeEventLog>();
    };
    env_.event_log = std::make_shared<routed>(events_);
  }

  // The service's log lines go here when set.
  base::Logf log_;
  std::shared_ptr<testing::FakeEventLog> events_;
  std::string pipe_;
  HostEnv env_;
  std::mutex detected_mu_;
  ports::Map detected_;  // Guarded by detected_mu_ once started.
  ManualTimers timers_;
  testing::FakeClock host_clock_{kNow};  // The host's own clock.
  std::atomic<int> legacy_cleanups_{0};
  statusRecorder status_;
  std::unique_ptr<serviceHandler> host_;
  std::future<void> run_;
};

TEST_F(HostTest, StartRestoresAndAdoptsBansAndStopLiftsRulesAndSavesThem) {
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{
      {"198.51.100.0/24", "rdp", kNow - 7200, kNow - 10},  // expired: dropped
      {"192.0.2.0/24", "rdp", kNow - 7200, 0},            // for ever: kept
      {"203.0.113.0/24", "rdp", kNow - 60, kNow + 3600},  // still running: kept
  };
  snap.AttemptsTotal = 77;
  SaveState(snap);
  // A rule of an earlier run that state.json does not know.
  applier_->Preset("block", "rdp", 3389, {"100.64.0.0/24"});

  Start();
  EXPECT_EQ(legacy_cleanups_, 1);
  EXPECT_EQ(RDPRules(), (Strings{"100.64.0.0/24", "192.0.2.0/24", "203.0.113.0/24"}));
  auto st = PipeStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->banned_total, 3);
  EXPECT_EQ(st->attempts_total, 77);
  EXPECT_EQ(st->state, "protected");

  Stop();
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);  // every rule of the agent lifted
  EXPECT_EQ(CIDRs(Saved()), (Strings{"100.64.0.0/24", "192.0.2.0/24", "203.0.113.0/24"}));
  EXPECT_EQ(Saved().AttemptsTotal, 77);
  EXPECT_EQ(status_.Collapsed(),
            (std::vector<ServiceStatus>{{platform::kServiceStartPending, 0},
                                        {platform::kServiceRunning, kRunningAccepts},
                                        {platform::kServiceStopPending, 0},
                                        {platform::kServiceStopped, 0}}));
  // The next start writes them again.
  applier_->ClearWrites();
  status_.Reset();
  run_ = {};
  Start();
  EXPECT_EQ(RDPRules(), (Strings{"100.64.0.0/24", "192.0.2.0/24", "203.0.113.0/24"}));
  Stop(platform::ServiceControl::kShutdown);
}

TEST_F(HostTest, SQLServerSourceOnlyWhenDetected) {
  for (bool mssql : {false, true}) {
    events_ = std::make_shared<testing::FakeEventLog>();
    env_.event_log = events_;
    if (mssql) detected_["mssql"] = ports::Detected{"mssql", {1433}, false};
    status_.Reset();
    Start();
    Stop();  // the sources have all started and ended once this returns
    std::vector<std::string> subs =
        events_->With([](testing::FakeEventLog::State& st) { return st.subscriptions; });
    bool has_app = std::any_of(subs.begin(), subs.end(), [](const std::string& s) {
      return base::HasPrefix(s, "Application|");
    });
    EXPECT_EQ(has_app, mssql);
    EXPECT_TRUE(std::any_of(subs.begin(), subs.end(),
                            [](const std::string& s) { return base::HasPrefix(s, "Security|"); }));
    run_ = {};
  }
}

// A status that says "running" means every channel is watched: a record
// written right after it is counted. Each source subscribes (here: is
// held at its subscription until the test has looked) before the service
// reports running and before its pipe answers.
TEST_F(HostTest, SourcesAreSubscribedBeforeTheServiceReportsRunning) {
  detected_["mssql"] = ports::Detected{"mssql", {1433}, false};
  class probed : public platform::EventLog {
   public:
    probed(std::shared_ptr<platform::EventLog> inner, statusRecorder* status, std::string pipe)
        : inner_(std::move(inner)), status_(status), pipe_(std::move(pipe)) {}
    base::Result<std::unique_ptr<platform::EventLogSubscription>> Subscribe(
        const std::string& channel, const std::string& query) override {
      const auto seen = status_->Seen();
      bool running = std::any_of(seen.begin(), seen.end(), [](const ServiceStatus& st) {
        return st.state == platform::kServiceRunning;
      });
      bool answers =
          ipc::Client(pipe_, platform::ProcessIdentity().value_or("")).GetStatus().ok();
      {
        std::lock_guard<std::mutex> lock(mu_);
        late_ += (running || answers) ? channel + " " : "";
        ++subscribed_;
      }
      return inner_->Subscribe(channel, query);
    }
    std::string late() {
      std::lock_guard<std::mutex> lock(mu_);
      return late_;
    }
    int subscribed() {
      std::lock_guard<std::mutex> lock(mu_);
      return subscribed_;
    }

   private:
    std::shared_ptr<platform::EventLog> inner_;
    statusRecorder* status_;
    std::string pipe_;
    std::mutex mu_;
    std::string late_;
    int subscribed_ = 0;
  };
  auto log = std::make_shared<probed>(events_, &status_, pipe_);
  env_.event_log = log;
  Start();
  // Security, RdpCoreTS and Application; the live-session guard queries
  // but does not subscribe.
  EXPECT_GE(log->subscribed(), 3);
  EXPECT_EQ(log->late(), "") << "subscribed after the service said it was running";
  Stop();
}

TEST_F(HostTest, InterrogateIsAnsweredWithItsStatusAndPauseIsIgnored) {
  Start();
  const ServiceStatus current{platform::kServiceRunning, kRunningAccepts};
  host_->Control(platform::ServiceRequest{platform::ServiceControl::kPause, current});
  host_->Control(platform::ServiceRequest{platform::ServiceControl::kContinue, current});
  host_->Control(platform::ServiceRequest{platform::ServiceControl::kInterrogate, current});
  Stop();
  EXPECT_EQ(status_.Collapsed(),
            (std::vector<ServiceStatus>{{platform::kServiceStartPending, 0},
                                        current,
                                        current,
                                        {platform::kServiceStopPending, 0},
                                        {platform::kServiceStopped, 0}}));
}

TEST_F(HostTest, StopDuringStartUpStillLiftsRulesAndSaves) {
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, 0}};
  SaveState(snap);
  host_ = std::make_unique<serviceHandler>(nullptr, env_);
  host_->Control(platform::ServiceRequest{platform::ServiceControl::kStop, {}});
  host_->Execute(status_.reporter());
  EXPECT_EQ(status_.Seen().back(), (ServiceStatus{platform::kServiceStopped, 0}));
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  EXPECT_EQ(CIDRs(Saved()), Strings{"192.0.2.0/24"});
}

// The sources cannot be brought back: the service stops by itself with a
// failure code (so that the service manager's recovery restarts it),
// keeping its rules and saving its state.
TEST_F(HostTest, ServiceWhoseSourcesEndedSavesItsStateBeforeStopping) {
  events_->FailSubscribe(base::Error::New("event log: no such channel"));
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, 0}};
  SaveState(snap);
  applier_->Preset("block", "rdp", 3389, {"100.64.0.0/24"});
  host_ = std::make_unique<serviceHandler>(nullptr, env_);
  host_->Execute(status_.reporter());  // returns by itself
  EXPECT_EQ(status_.Seen().back(), (ServiceStatus{platform::kServiceStopped, 0, 0, 0, kExitSourcesLost}));
  for (const auto& s : status_.Seen()) EXPECT_NE(s.state, platform::kServiceStopPending);
  // Saved, including the adopted rule; the rules themselves stay.
  EXPECT_EQ(CIDRs(Saved()), (Strings{"100.64.0.0/24", "192.0.2.0/24"}));
  EXPECT_EQ(RDPRules(), (Strings{"100.64.0.0/24", "192.0.2.0/24"}));
}

TEST_F(HostTest, DamagedStateFileIsKeptAndTheServiceStarts) {
  ASSERT_TRUE(platform::WriteFileAtomic(Path(state::kFileName), "{\"bans\": [ {\"cidr\": ").ok());
  Start();
  auto st = PipeStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->banned_total, 0);
  EXPECT_TRUE(std::filesystem::exists(Path(std::string(state::kFileName) + state::kBadSuffix)));
  Stop();
  EXPECT_TRUE(CIDRs(Saved()).empty());
}

TEST_F(HostTest, TickLiftsExpiredBansAndSaves) {
  engine::Policy policy = engine::DefaultPolicy();
  policy.Escalation.DurationsSeconds = std::vector<int64_t>{600};
  state::Snapshot snap;
  snap.Policy = policy;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, kNow + 600}};
  SaveState(snap);
  Start();
  EXPECT_EQ(RDPRules(), Strings{"192.0.2.0/24"});
  ASSERT_TRUE(platform::RemoveFile(Path(state::kFileName)).ok());
  host_clock_.Advance(601);
  host_->Tick();
  // The tick's save is the event to wait for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(Path(state::kFileName)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(CIDRs(Saved()).empty());
  EXPECT_TRUE(RDPRules().empty());
  Stop();
}

// A SQL Server that comes back on another dynamic port: the tick detects
// it, writes the bans on the new port and lifts them from the old one; a
// detection that falls back to the guess, or misses the service, changes
// nothing.
TEST_F(HostTest, TickMovesTheRulesToPortsThatChanged) {
  detected_["mssql"] = ports::Detected{"mssql", {1433, 49733}, false};
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "mssql", kNow, 0}};
  SaveState(snap);
  Start();
  EXPECT_EQ(applier_->Rules("block", "mssql", 49733), Strings{"192.0.2.0/24"});
  auto tick = [&](ports::Detected mssql, bool present = true) {
    {
      std::lock_guard<std::mutex> lock(detected_mu_);
      if (present) {
        detected_["mssql"] = std::move(mssql);
      } else {
        detected_.erase("mssql");
      }
    }
    ASSERT_TRUE(platform::RemoveFile(Path(state::kFileName)).ok());
    host_->Tick();
    // The tick's save comes after its rule writes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(Path(state::kFileName)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  tick(ports::Detected{"mssql", {1433, 50211}, false});
  EXPECT_EQ(applier_->Rules("block", "mssql", 50211), Strings{"192.0.2.0/24"});
  EXPECT_TRUE(applier_->Rules("block", "mssql", 49733).empty());
  EXPECT_EQ(applier_->Rules("block", "mssql", 1433), Strings{"192.0.2.0/24"});
  tick(ports::Detected{"mssql", {1433}, true});
  tick({}, false);
  EXPECT_EQ(applier_->Rules("block", "mssql", 50211), Strings{"192.0.2.0/24"});
  Stop();
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
}

// The live-session guard in the service: a session's address is kept out
// of the rules written at start, and the tick blocks the whole range again
// once the session has ended.
TEST_F(HostTest, LiveSessionKeptOutUntilTheTickAfterItEnds) {
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, 0}};
  SaveState(snap);
  // An administrator's session: the client reports one address, the
  // Security log's logon record holds the one it connected from; only that
  // one is spared.
  platform::RdpSession admin;
  admin.session_id = 2;
  admin.logon_id = 0x5000;
  admin.user = "alice";
  admin.administrator = true;
  admin.reported_address = "192.0.2.77";
  events_->AddHistory(
      "Security",
      "<Event><System><EventID>4624</EventID></System><EventData>"
      "<Data Name='TargetLogonId'>0x5000</Data><Data Name='LogonType'>10</Data>"
      "<Data Name='IpAddress'>192.0.2.200</Data></EventData></Event>");
  auto sessions = std::make_shared<std::vector<platform::RdpSession>>(
      std::vector<platform::RdpSession>{admin});
  auto mu = std::make_shared<std::mutex>();
  env_.live_sessions = [sessions, mu]() -> base::Result<platform::RdpSessions> {
    std::lock_guard<std::mutex> lock(*mu);
    return platform::RdpSessions{*sessions, {}};
  };
  Start();
  EXPECT_EQ(RDPRules(), (Strings{"192.0.2.0/25", "192.0.2.128/26", "192.0.2.192/29",
                                 "192.0.2.201/32", "192.0.2.202/31", "192.0.2.204/30",
                                 "192.0.2.208/28", "192.0.2.224/27"}));
  {
    std::lock_guard<std::mutex> lock(*mu);
    sessions->clear();
  }
  ASSERT_TRUE(platform::RemoveFile(Path(state::kFileName)).ok());
  host_->Tick();
  // The tick's save comes after its rule writes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(Path(state::kFileName)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(RDPRules(), Strings{"192.0.2.0/24"});
  Stop();
}

TEST_F(HostTest, AlwaysOnReachesTheProtectorAndThePipe) {
  Start();
  auto v = ipc::Client(pipe_, platform::ProcessIdentity().value_or("")).GetPolicy();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->always_on_lockout_threshold, 5);
  EXPECT_EQ(v->always_on_accounts, Strings{"Administrator"});
  Stop();
}

TEST_F(HostTest, StopWhilePipeCallsAndEnrollmentAreInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  env_.enroll = [released, entered](const std::string&, const std::string&, const base::Logf&)
      -> base::Result<enroll::Outcome> {
    entered->set_value();
    released.wait();
    return base::Error::New("enroll: gave up");
  };
  Start();
  // A client that connected and said nothing, and one waiting on an
  // enrollment that does not come back.
  auto [dctx, dcancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto silent = platform::DialPipe(dctx, pipe_);
  dcancel();
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  auto enrolling = std::async(
      std::launch::async, [this] { return ipc::Client(pipe_, platform::ProcessIdentity().value_or("")).Enroll("tok", ""); });
  entered->get_future().wait();
  Stop();
  EXPECT_EQ(status_.Seen().back(), (ServiceStatus{platform::kServiceStopped, 0}));
  auto r = enrolling.get();
  EXPECT_FALSE(r.ok());
  release.set_value();
}

// The event log is not up yet when the service starts (it may start after
// us): the sources come back by themselves and attackers are banned.
TEST_F(HostTest, SourcesThatFailAtStartComeBack) {
  env_.source_retry = events::RetryPolicy{std::chrono::milliseconds(1),
                                          std::chrono::milliseconds(20), 0};
  RouteSecurityOnly();
  events_->FailSubscribe(base::Error::New("the event log service is not running"));
  testing::CapturedLog log;
  log_ = log.logf();
  Start();
  ASSERT_TRUE(log.WaitForLine("source rdp failed to start: "));
  events_->FailSubscribe(base::Error());
  ASSERT_TRUE(log.WaitForLine("source rdp is running again"));
  for (int i = 0; i < 5; ++i) events_->Push(Security4625("203.0.113.10"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (RDPRules() != Strings{"203.0.113.0/24"}) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no ban after the source came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log.Count("source rdp failed to start: "), 1u) << "logged once per streak";
  Stop();
}

// The firewall as the test sets it; read by the service at start and on
// every tick.
class settableFirewall {
 public:
  settableFirewall() { Set(true); }
  void Set(bool public_on) {
    std::lock_guard<std::mutex> lock(mu_);
    fw_.service = platform::FirewallServiceState::kRunning;
    fw_.profiles = {{"Domain", false, true}, {"Private", false, true}, {"Public", true, public_on}};
  }
  platform::FirewallProfiles Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return fw_;
  }

 private:
  std::mutex mu_;
  platform::FirewallProfiles fw_;
};

// A current profile with its firewall off: the pipe's status says "not
// enforced" (the state word and the warning) from the next tick on, the
// change is logged once, and it all comes back when the firewall does.
TEST_F(HostTest, ProtectionHealthFollowsTheFirewall) {
  auto fw = std::make_shared<settableFirewall>();
  env_.read_firewall = [fw] { return fw->Get(); };
  env_.read_audit = [] { return base::Result<platform::LogonAuditPolicy>(platform::LogonAuditPolicy{true, true}); };
  testing::CapturedLog log;
  log_ = log.logf();
  Start();
  auto st = PipeStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->state, "protected");
  ASSERT_TRUE(st->protection.has_value());
  EXPECT_TRUE(st->protection->is_protected);
  EXPECT_TRUE(st->protection->warnings.empty());
  ASSERT_FALSE(st->protection->sources.empty());
  EXPECT_EQ(st->protection->sources[0].log, "Security log");
  EXPECT_TRUE(st->protection->sources[0].subscribed);

  fw->Set(false);
  host_->Tick();
  ASSERT_TRUE(log.WaitForLine("health: not enforced: "));
  st = PipeStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, "not_enforced");
  EXPECT_FALSE(st->protection->is_protected);
  EXPECT_EQ(st->protection->warnings,
            std::vector<std::string>{"not enforced: the Public profile's firewall is off"});
  EXPECT_EQ(st->protection->enforcement.changed_at, kNow);
  host_->Tick();  // no change: no line

  fw->Set(true);
  host_->Tick();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.Count("health: rules enforced") < 2) {
    ASSERT_TRUE(log.WaitForLines(log.Lines().size() + 1)) << "the recovery was never logged";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  st = PipeStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, "protected");
  EXPECT_TRUE(st->protection->is_protected);
  EXPECT_EQ(log.Count("health: not enforced: "), 1u) << "logged once per change";
  Stop();
}

// The rules' COM writes fail as with the firewall service stopped: while
// the rule set is written through the shell fallback, the pipe's status
// carries a warning naming the COM error and the state stays "protected"
// (the rules are written); once COM works again the warning is gone.
TEST_F(HostTest, ProtectionHealthWarnsWhileRulesGoThroughTheShellFallback) {
  env_.read_firewall = [] { return settableFirewall().Get(); };
  env_.read_audit = [] {
    return base::Result<platform::LogonAuditPolicy>(platform::LogonAuditPolicy{true, true});
  };
  detected_.erase("ftp");  // one rule set: Remote Desktop's
  RouteSecurityOnly();
  testing::CapturedLog log;
  log_ = log.logf();
  // Shared with the service's tasks, which may outlive a failed assertion.
  struct observed {
    std::atomic<bool> com_down{true};
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, bool> moved;  // set prefix -> on the fallback, as the hook heard
  };
  auto seen = std::make_shared<observed>();
  auto com = std::make_shared<testing::MemoryRules>();
  com->SetFailRule([seen](const std::string& op, const std::string&) -> uint32_t {
    return op == "open" && seen->com_down ? 0x80070422u : 0u;
  });
  env_.applier = nullptr;
  env_.rules_backend = [seen, com, shell = applier_](const base::Logf& logf,
                                                     firewall::FallbackHook hook) {
    auto fallback = std::make_shared<firewall::fallbackApplier>(
        std::make_shared<firewall::comApplier>(com->Opener()), shell, logf,
        [seen, hook](const firewall::FallbackNotice& n) {
          hook(n);
          std::lock_guard<std::mutex> lock(seen->mu);
          seen->moved[firewall::RulePrefix(n.direction, n.category, n.port)] = n.to_fallback;
          seen->cv.notify_all();
        });
    fallback->SetRetryInterval(std::chrono::milliseconds(0));
    return fallback;
  };
  auto wait_for = [seen](bool on_fallback) {
    std::unique_lock<std::mutex> lock(seen->mu);
    return seen->cv.wait_for(lock, std::chrono::seconds(60), [&] {
      auto it = seen->moved.find("Brakmor-block-rdp-3389-");
      return it != seen->moved.end() && it->second == on_fallback;
    });
  };
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, 0}};
  SaveState(snap);
  Start();
  ASSERT_TRUE(wait_for(true)) << "the start's write never moved to the fallback";
  EXPECT_EQ(RDPRules(), Strings{"192.0.2.0/24"}) << "the fallback wrote the rules";
  auto st = PipeStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->state, "protected");
  ASSERT_TRUE(st->protection.has_value());
  EXPECT_EQ(st->protection->warnings,
            std::vector<std::string>{"firewall rules written through netsh: the firewall's COM "
                                     "interface failed (0x80070422)"});

  // COM is back; the next ban's write goes through it again.
  seen->com_down = false;
  ASSERT_TRUE(log.WaitForLine("health: detection running"));
  for (int i = 0; i < 5; ++i) events_->Push(Security4625("203.0.113.10"));
  ASSERT_TRUE(wait_for(false)) << "COM never took the rules back: "
                               << base::Join(log.Lines(), "\n");
  st = PipeStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->state, "protected");
  EXPECT_TRUE(st->protection->warnings.empty())
      << base::Join(st->protection->warnings, "\n");
  Stop();
}

// The Security-log source cannot subscribe: the status names the log that
// is no longer watched, and says so no longer once it is back.
TEST_F(HostTest, ProtectionHealthSaysWhichLogIsNotWatched) {
  env_.source_retry = events::RetryPolicy{std::chrono::milliseconds(1),
                                          std::chrono::milliseconds(20), 0};
  env_.read_firewall = [] {
    platform::FirewallProfiles fw;
    fw.service = platform::FirewallServiceState::kRunning;
    fw.profiles = {{"Domain", true, true}, {"Private", false, true}, {"Public", false, true}};
    return fw;
  };
  env_.read_audit = [] { return base::Result<platform::LogonAuditPolicy>(platform::LogonAuditPolicy{true, true}); };
  RouteSecurityOnly();
  events_->FailSubscribe(base::Error::New("the event log service is not running"));
  testing::CapturedLog log;
  log_ = log.logf();
  Start();
  ASSERT_TRUE(log.WaitForLine("source rdp failed to start: "));
  auto st = PipeStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, "not_detecting");
  ASSERT_TRUE(st->protection.has_value());
  EXPECT_EQ(st->protection->warnings, std::vector<std::string>{"detection stopped: Security log"});
  EXPECT_EQ(st->protection->sources[0].last_error, "the event log service is not running");
  EXPECT_NE(st->protection->sources[0].retrying_since, 0);

  events_->FailSubscribe(base::Error());
  ASSERT_TRUE(log.WaitForLine("source rdp is running again"));
  st = PipeStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, "protected");
  EXPECT_TRUE(st->protection->warnings.empty());
  EXPECT_TRUE(log.Contains("health: detection stopped: Security log"));
  Stop();
}

// An applier whose reads (the adoption at start) wait until the test lets
// them go or their context ends, as a PowerShell that takes minutes to list
// a busy firewall's rules; everything else goes to the memory applier.
class slowReads : public firewall::Applier {
 public:
  explicit slowReads(std::shared_ptr<testing::MemoryApplier> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const firewall::Direction& direction,
                                              const std::string& category,
                                              int64_t port) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++reading_;
      cv_.notify_all();
    }
    // Outside the lock: an ended context runs the function at once.
    auto registration = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return released_ || ctx.Done(); });
      if (ctx.Done()) return ctx.Err();
    }
    return inner_->Read(ctx, direction, category, port);
  }
  base::Error Replace(const base::Context& ctx, const firewall::Direction& direction,
                      const std::string& category, int64_t port,
                      const firewall::RuleAddresses& addresses) override {
    return inner_->Replace(ctx, direction, category, port, addresses);
  }
  void WaitReading() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return reading_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<testing::MemoryApplier> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reading_ = 0;        // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

// The adoption read is slow: the service reports running (accepting stop
// and pre-shutdown) while it goes on, its start-pending reports carry a
// rising checkpoint and a wait hint, and a stop cuts the read short and is
// honoured: the rules are lifted and the state saved.
TEST_F(HostTest, StopDuringASlowAdoptionIsHonoured) {
  auto slow = std::make_shared<slowReads>(applier_);
  env_.applier = slow;
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, 0}};
  SaveState(snap);
  host_ = std::make_unique<serviceHandler>(nullptr, env_);
  serviceHandler* h = host_.get();
  auto rep = status_.reporter();
  run_ = std::async(std::launch::async, [h, rep] { h->Execute(rep); });
  slow->WaitReading();
  ASSERT_TRUE(status_.WaitFor(platform::kServiceRunning)) << "still starting during the adoption";
  Stop();
  h->WaitStartupWork();
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  EXPECT_EQ(CIDRs(Saved()), Strings{"192.0.2.0/24"});
  EXPECT_EQ(status_.Collapsed(),
            (std::vector<ServiceStatus>{{platform::kServiceStartPending, 0},
                                        {platform::kServiceRunning, kRunningAccepts},
                                        {platform::kServiceStopPending, 0},
                                        {platform::kServiceStopped, 0}}));
}

// While the adoption read runs, bans decided from new failed logons wait
// for it: the rule an earlier run left (unknown to the saved state) is
// never lifted by a write that does not know it, and both are in force once
// the adoption is done.
TEST_F(HostTest, BansDecidedDuringTheAdoptionWaitForIt) {
  auto slow = std::make_shared<slowReads>(applier_);
  env_.applier = slow;
  applier_->Preset("block", "rdp", 3389, {"100.64.0.0/24"});
  RouteSecurityOnly();
  host_ = std::make_unique<serviceHandler>(nullptr, env_);
  serviceHandler* h = host_.get();
  auto rep = status_.reporter();
  run_ = std::async(std::launch::async, [h, rep] { h->Execute(rep); });
  slow->WaitReading();
  ASSERT_TRUE(status_.WaitFor(platform::kServiceRunning));
  for (int i = 0; i < 5; ++i) events_->Push(Security4625("203.0.113.10"));
  // The ban is decided (the pipe's count shows it) but not yet written.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto st = PipeStatus();
    if (st.ok() && st->banned_total == 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no ban decided";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(RDPRules(), Strings{"100.64.0.0/24"});
  slow->Release();
  h->WaitStartupWork();
  EXPECT_EQ(RDPRules(), (Strings{"100.64.0.0/24", "203.0.113.0/24"}));
  Stop();
}

// A slow clear at stop: stop pending is reported with a growing checkpoint
// for as long as it runs, the state is saved before it, and every rule is
// gone at the end.
TEST_F(HostTest, SlowClearAtStopReportsCheckpointsUntilItEnds) {
  env_.checkpoint_period = std::chrono::milliseconds(1);
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, 0}};
  SaveState(snap);
  Start();
  ASSERT_TRUE(platform::RemoveFile(Path(state::kFileName)).ok());
  applier_->Hold();
  host_->Control(platform::ServiceRequest{platform::ServiceControl::kStop, {}});
  applier_->WaitHeld();
  // Checkpoints keep coming while the clear is held.
  ASSERT_TRUE(status_.WaitForStopPending(20));
  EXPECT_EQ(CIDRs(Saved()), Strings{"192.0.2.0/24"}) << "saved before the clear";
  for (const auto& st : status_.Seen()) EXPECT_NE(st.state, platform::kServiceStopped);
  applier_->Release();
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  run_.get();
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  EXPECT_EQ(status_.Collapsed(),
            (std::vector<ServiceStatus>{{platform::kServiceStartPending, 0},
                                        {platform::kServiceRunning, kRunningAccepts},
                                        {platform::kServiceStopPending, 0},
                                        {platform::kServiceStopped, 0}}));
}

// Pre-shutdown is a stop like the others (with the time the installation
// gives it), so the last save is made before the machine goes down.
TEST_F(HostTest, PreshutdownRunsTheStopSequence) {
  state::Snapshot snap;
  snap.Bans = std::vector<state::BanEntry>{{"192.0.2.0/24", "rdp", kNow, 0}};
  SaveState(snap);
  Start();
  ASSERT_TRUE(platform::RemoveFile(Path(state::kFileName)).ok());
  Stop(platform::ServiceControl::kPreshutdown);
  EXPECT_EQ(CIDRs(Saved()), Strings{"192.0.2.0/24"});
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  EXPECT_EQ(status_.Seen().back(), (ServiceStatus{platform::kServiceStopped, 0}));
}

}  // namespace
}  // namespace kestrom::agent

namespace kestrom::agent {
namespace {

// Country rules in the running service: with a country database in the
// data folder and a policy that allows Remote Desktop only from DE, the
// first failure from FR bans its range at once ("geo: FR"), a failure from
// DE counts toward the threshold as before, and the pipe names each ban's
// country.
class CountryRulesHostTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RouteSecurityOnly();
  }
  void WithPolicy() {
    engine::Policy policy = engine::DefaultPolicy();
    policy.CountryRules.PerService["rdp"].AllowOnly = std::vector<std::string>{"DE"};
    state::Snapshot snap;
    snap.Policy = policy;
    SaveState(snap);
  }
  void WaitForRules(const Strings& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (RDPRules() != want) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "rules never became the expected: " << ::testing::PrintToString(RDPRules());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(CountryRulesHostTest, AnotherCountrysFirstFailureIsBannedAndAllowedOnesCount) {
  WithPolicy();
  ASSERT_TRUE(platform::WriteFileAtomic(Path(identity::kCountryDatabaseFileName),
                                        testing::MmdbWriter::Write({{"198.51.100.0/24", "FR", ""},
                                                                    {"203.0.113.0/24", "DE", ""}}))
                  .ok());
  Start();
  events_->Push(Security4625("198.51.100.9"));
  WaitForRules({"198.51.100.0/24"});
  for (int i = 0; i < 4; ++i) events_->Push(Security4625("203.0.113.10"));
  // Records are read in order: one more FR range banned at once proves the
  // four DE failures were read and stayed under the threshold.
  events_->Push(Security4625("192.0.2.1"));  // not in the database: counted, not banned
  for (int i = 0; i < 4; ++i) events_->Push(Security4625("198.51.100.77"));
  events_->Push(Security4625("203.0.113.10"));
  WaitForRules({"198.51.100.0/24", "203.0.113.0/24"});
  auto st = PipeStatus();
  ASSERT_TRUE(st.ok());
  ASSERT_GE(st->recent.size(), 2u);
  std::map<std::string, std::pair<std::string, std::string>> by_cidr;
  for (const auto& b : st->recent) by_cidr[b.cidr] = {b.country, b.reason};
  EXPECT_EQ(by_cidr["198.51.100.0/24"], (std::pair<std::string, std::string>{"FR", "geo: FR"}));
  EXPECT_EQ(by_cidr["203.0.113.0/24"],
            (std::pair<std::string, std::string>{"DE", "bruteforce threshold"}));
  Stop();
}

TEST_F(CountryRulesHostTest, ARefusedDatabaseBlocksNothingAndSaysSo) {
  WithPolicy();
  ASSERT_TRUE(platform::WriteFileAtomic(Path(identity::kCountryDatabaseFileName),
                                        std::string(4096, 'x'))
                  .ok());
  testing::CapturedLog log;
  log_ = log.logf();
  Start();
  ASSERT_TRUE(log.WaitForLine("country rules not in force: no country database"));
  EXPECT_TRUE(log.Contains("country database " + Path(identity::kCountryDatabaseFileName) +
                           " refused: country database: no metadata (not a MaxMind DB file, or "
                           "cut off)"));
  events_->Push(Security4625("198.51.100.9"));
  for (int i = 0; i < 5; ++i) events_->Push(Security4625("203.0.113.10"));
  WaitForRules({"203.0.113.0/24"});  // the threshold ban, and no geo ban before it
  Stop();
}

}  // namespace
}  // namespace kestrom::agent
