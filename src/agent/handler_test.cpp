#include "agent/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/agent_fixture.h"
#include "agent/settings.h"
#include "base/json.h"
#include "build_settings.h"
#include "ipc/client.h"
#include "platform/files/files.h"
#include "secret/secret.h"
#include "state/state.h"
#include "testing/fileaccess/file_access.h"

namespace kestrom::agent {
namespace {

using Strings = std::vector<std::string>;

// Settings compared through their JSON form (the record has no operator==).
base::Json J(const ipc::Settings& s) { return ipc::ToJson(s); }

class HandlerTest : public AgentTest {
 protected:
  std::unique_ptr<ipcHandler> NewHandler() {
    HandlerEnv env;
    env.data_dir = dir_;
    env.detect_ports = [] {
      ports::Map m;
      m["rdp"] = ports::Detected{"rdp", {3389, 3390}, false};
      return m;
    };
    env.timers = timers_.factory();
    env.recovery_hook = [this] { ++recovery_calls_; };
    env.hostname = [] { return std::string("web01"); };
    env.now = [] { return kNow; };
    return newIPCHandler(protector_, logf(), env);
  }
  std::string ReadText(const std::string& name) {
    auto r = platform::ReadFile(Path(name));
    return r.ok() ? r.value() : "<" + r.error().message() + ">";
  }

  ManualTimers timers_;
  std::atomic<int> recovery_calls_{0};
};

TEST_F(HandlerTest, FreshHandlerReportsProtectedFreeOnline) {
  auto h = NewHandler();
  ipc::Status st = h->Status();
  EXPECT_EQ(st.state, "protected");
  EXPECT_EQ(st.plan, "free");
  EXPECT_TRUE(st.server_online);
  EXPECT_FALSE(st.paused);
  ASSERT_TRUE(st.rdp_port.has_value());
  EXPECT_EQ(*st.rdp_port, (std::vector<int64_t>{3389, 3390}));
  EXPECT_EQ(st.agent_version, build::kVersion);
  EXPECT_TRUE(st.recent.empty());
  EXPECT_EQ(ipc::ToJson(st)["recent"], base::Json::array());
  EXPECT_FALSE(st.enrolled);
  EXPECT_TRUE(st.enrollment_known);
  EXPECT_FALSE(st.ever_enrolled);
  EXPECT_EQ(st.update_available, "");
  EXPECT_FALSE(st.server_rejected);
}

TEST_F(HandlerTest, StateWordFollowsLinkAndPause) {
  struct Case {
    bool online;
    bool paused;
    const char* want;
  } cases[] = {
      {true, false, "protected"},
      {false, false, "offline"},
      {true, true, "paused"},
      {false, true, "paused"},
  };
  for (const auto& c : cases) {
    auto h = NewHandler();
    h->SetOnline(c.online);
    engine_->SetPaused(c.paused);
    ipc::Status st = h->Status();
    EXPECT_EQ(st.state, c.want) << c.online << c.paused;
    EXPECT_EQ(st.server_online, c.online);
    EXPECT_EQ(st.paused, c.paused);
  }
}

TEST_F(HandlerTest, StatusCountsBansAndCarriesWiredAnswers) {
  auto h = NewHandler();
  for (int i = 0; i < 6; ++i) {
    protector_->handle(base::Context(), events::Event{"203.0.113.10", "rdp", 10, kNow});
  }
  h->SetPlan("pro");
  h->SetUpdater([] { return std::string("1.3.0"); }, [] { return base::Error(); });
  h->SetRejectionReporter([] { return true; });
  ipc::Status st = h->Status();
  EXPECT_EQ(st.plan, "pro");
  EXPECT_EQ(st.banned_total, 1);
  EXPECT_EQ(st.banned_today, 1);
  EXPECT_EQ(st.attempts_total, 6);
  ASSERT_EQ(st.recent.size(), 1u);
  EXPECT_EQ(st.recent[0].cidr, "203.0.113.0/24");
  EXPECT_EQ(st.recent[0].service, "rdp");
  EXPECT_EQ(st.recent[0].banned_at, kNow);
  EXPECT_EQ(st.update_available, "1.3.0");
  EXPECT_TRUE(st.server_rejected);
}

TEST_F(HandlerTest, TimedPauseRemovesRulesAndResumesWhenTheTimerFires) {
  engine_->BanCIDR("198.51.100.0/24", "rdp");
  protector_->applyBans(base::Context(), "rdp");
  auto h = NewHandler();
  int nudges = 0;
  h->SetSyncNudger([&] { ++nudges; });

  ASSERT_TRUE(h->Pause(15).ok());
  EXPECT_TRUE(engine_->Paused());
  EXPECT_TRUE(RDPRules().empty());
  EXPECT_EQ(nudges, 1);
  EXPECT_TRUE(Logged("protection paused (15 min)"));
  ASSERT_EQ(timers_.Count(), 1u);
  EXPECT_EQ(timers_.Get(0).delay, std::chrono::minutes(15));

  ASSERT_TRUE(timers_.Fire(0));
  EXPECT_FALSE(engine_->Paused());
  EXPECT_EQ(RDPRules(), Strings{"198.51.100.0/24"});
  EXPECT_TRUE(Logged("protection auto-resumed after 15 min pause"));
  EXPECT_EQ(h->Status().state, "protected");
}

TEST_F(HandlerTest, ResumeAndNewPausesCancelThePendingResume) {
  engine_->BanCIDR("198.51.100.0/24", "rdp");
  auto h = NewHandler();

  // Resume before the time is up: the timer is dead.
  ASSERT_TRUE(h->Pause(15).ok());
  ASSERT_TRUE(h->Resume().ok());
  EXPECT_FALSE(timers_.Fire(0));
  EXPECT_FALSE(engine_->Paused());
  EXPECT_EQ(RDPRules(), Strings{"198.51.100.0/24"});
  EXPECT_TRUE(Logged("protection resumed"));

  // A pause without end replaces a timed one: nothing resumes.
  ASSERT_TRUE(h->Pause(30).ok());
  ASSERT_TRUE(h->Pause(0).ok());
  EXPECT_EQ(timers_.Count(), 2u);  // no timer for the pause without end
  EXPECT_FALSE(timers_.Fire(1));
  EXPECT_TRUE(engine_->Paused());
  EXPECT_TRUE(RDPRules().empty());
  EXPECT_TRUE(Logged("protection paused (0 min)"));

  // A new timed pause replaces the previous one.
  ASSERT_TRUE(h->Pause(5).ok());
  ASSERT_TRUE(h->Pause(10).ok());
  ASSERT_EQ(timers_.Count(), 4u);
  EXPECT_FALSE(timers_.Fire(2));
  EXPECT_TRUE(engine_->Paused());
  EXPECT_TRUE(timers_.Fire(3));
  EXPECT_FALSE(engine_->Paused());
  EXPECT_TRUE(Logged("protection auto-resumed after 10 min pause"));
}

// The real timer: a short delay stands in for minutes, and the test waits
// for the action's own signal.
TEST(AfterFuncTest, RunsOnceAfterTheDelayUnlessStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  auto t = AfterFunc(std::chrono::milliseconds(1), [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++runs;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return runs == 1; }));
  }
  t.reset();
  EXPECT_EQ(runs, 1);

  bool ran = false;
  auto stopped = AfterFunc(std::chrono::hours(1), [&] { ran = true; });
  stopped->Stop();
  stopped.reset();  // returns without waiting the hour
  EXPECT_FALSE(ran);
}

TEST_F(HandlerTest, SettingValuesAreReadStrictly) {
  struct Case {
    const char* key;
    const char* value;
    std::function<bool(const ipc::Settings&)> check;
  } cases[] = {
      {"tray_autostart", "TRUE", [](const ipc::Settings& s) { return !s.tray_autostart; }},
      {"tray_autostart", "yes", [](const ipc::Settings& s) { return !s.tray_autostart; }},
      {"tray_autostart", "true", [](const ipc::Settings& s) { return s.tray_autostart; }},
      {"windows_notifications", "false",
       [](const ipc::Settings& s) { return !s.windows_notifications; }},
      {"auto_restart", "off", [](const ipc::Settings& s) { return !s.auto_restart_disabled; }},
      {"auto_restart", "FALSE", [](const ipc::Settings& s) { return !s.auto_restart_disabled; }},
      {"auto_restart", "false", [](const ipc::Settings& s) { return s.auto_restart_disabled; }},
      {"language", "de", [](const ipc::Settings& s) { return s.language == "de"; }},
      {"log_path", "C:\\logs", [](const ipc::Settings& s) { return s.log_path == "C:\\logs"; }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(traySettingsPath(dir_));
    auto h = NewHandler();
    ASSERT_TRUE(h->SetSetting(c.key, c.value).ok());
    EXPECT_TRUE(c.check(h->Settings())) << c.key << "=" << c.value;
    // What was stored is what a fresh start reads back.
    EXPECT_EQ(J(loadTraySettings(dir_)), J(h->Settings())) << c.key << "=" << c.value;
  }
}

TEST_F(HandlerTest, SettingsFileIsWrittenWholeInKeyOrder) {
  auto h = NewHandler();
  ASSERT_TRUE(h->SetSetting("language", "de").ok());
  EXPECT_EQ(ReadText(kTraySettingsFileName),
            "{\n  \"tray_autostart\": true,\n  \"windows_notifications\": true,\n"
            "  \"language\": \"de\",\n  \"log_path\": " +
                base::DumpCompact(base::Json(dir_)) + ",\n  \"auto_restart_disabled\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(traySettingsPath(dir_) + ".tmp"));
  // Only the service and administrators may read it.
  if (::kestrom::testing::AccessKept(dir_)) {
    EXPECT_TRUE(::kestrom::testing::OwnerOnly(traySettingsPath(dir_)));
  }
  if (std::optional<unsigned> mode = ::kestrom::testing::PosixMode(traySettingsPath(dir_))) {
    EXPECT_EQ(*mode, 0600u);
  }
  EXPECT_EQ(recovery_calls_, 0);
  ASSERT_TRUE(h->SetSetting("auto_restart", "false").ok());
  EXPECT_EQ(recovery_calls_, 1);
}

TEST_F(HandlerTest, FailedSettingsSaveIsLoggedAndTheChangeKept) {
  HandlerEnv env;
  env.data_dir = Path("missing-dir");
  env.timers = timers_.factory();
  env.detect_ports = [] { return ports::Map{}; };
  auto h = newIPCHandler(protector_, logf(), env);
  ASSERT_TRUE(h->SetSetting("language", "fr").ok());
  EXPECT_EQ(h->Settings().language, "fr");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(Lines()[0], "could not persist tray settings: ")) << Lines()[0];
  EXPECT_FALSE(h->Status().rdp_port.has_value());
}

TEST_F(HandlerTest, TraySettingsFileContents) {
  const ipc::Settings defaults = DefaultTraySettings(dir_);
  ipc::Settings only_language;  // every boolean false
  only_language.language = "en";
  only_language.log_path = dir_;
  ipc::Settings typed = only_language;
  typed.tray_autostart = true;
  std::string deep(100000, '[');
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    ipc::Settings want;
    bool logged;
  } cases[] = {
      {"missing", std::nullopt, defaults, false},
      {"only empty language", R"({"language": ""})", only_language, false},
      {"wrong types skipped", R"({"tray_autostart": true, "language": 7, "log_path": [1]})", typed,
       false},
      {"cut off", R"({"tray_autostart": tr)", defaults, true},
      {"not an object", "[true, false]", defaults, true},
      {"empty", "", defaults, true},
      {"binary", std::string("\xff\xfe\x00\x01", 4), defaults, true},
      {"deeply nested", deep, defaults, true},
  };
  for (const auto& c : cases) {
    ClearLines();
    std::filesystem::remove(traySettingsPath(dir_));
    if (c.content) {
      ASSERT_TRUE(platform::WriteFileAtomic(traySettingsPath(dir_), *c.content).ok());
    }
    EXPECT_EQ(J(loadTraySettings(dir_, logf())), J(c.want)) << c.name;
    EXPECT_EQ(Lines().size(), c.logged ? 1u : 0u) << c.name;
  }
}

TEST_F(HandlerTest, DamagedSettingsFileAtStartGivesDefaultsAndOneLine) {
  ASSERT_TRUE(platform::WriteFileAtomic(traySettingsPath(dir_), "{\"language\":").ok());
  auto h = NewHandler();
  EXPECT_EQ(J(h->Settings()), J(DefaultTraySettings(dir_)));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(Lines()[0], "tray settings unreadable, using defaults: "));
}

TEST_F(HandlerTest, UnwiredOperationsAnswerFixedTexts) {
  auto h = NewHandler();
  auto enrolled = h->Enroll("tok", "");
  ASSERT_FALSE(enrolled.ok());
  EXPECT_EQ(enrolled.error().message(), "enrollment is not available in this process");
  EXPECT_FALSE(std::filesystem::exists(Path(secret::kCredsFileName)));
  EXPECT_EQ(h->Disconnect().message(), "disconnect is not available in this process");
  EXPECT_EQ(h->ApplyUpdate().message(), "no update available");
  h->syncNow();  // no nudger: nothing happens
}

TEST_F(HandlerTest, WiredOperationsAreForwarded) {
  auto h = NewHandler();
  std::vector<std::string> calls;
  h->SetEnroller([&](const std::string& token, const std::string& server) {
    calls.push_back("enroll " + token + " " + server);
    secret::Store store(Path(secret::kCredsFileName));
    return store.Save(secret::Creds{"agent-9", "k", "https://cp.example", "", "fp"});
  });
  h->SetDisconnector([&] {
    calls.push_back("disconnect");
    return base::Error::New("creds locked");
  });
  h->SetUpdater([] { return std::string(); },
                [&] {
                  calls.push_back("apply");
                  return base::Error();
                });
  auto r = h->Enroll("tok-1", "https://other.example");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->agent_id, "agent-9");
  EXPECT_EQ(r->hostname, "web01");
  EXPECT_EQ(h->Disconnect().message(), "creds locked");
  EXPECT_TRUE(h->ApplyUpdate().ok());
  EXPECT_EQ(calls, (Strings{"enroll tok-1 https://other.example", "disconnect", "apply"}));

  h->SetEnroller([](const std::string&, const std::string&) {
    return base::Error::New("enroll: enroll status 403");
  });
  EXPECT_EQ(h->Enroll("bad", "").error().message(), "enroll: enroll status 403");
}

TEST_F(HandlerTest, PolicyEditChangesOnlyWhatItCarries) {
  state::Store store(Path(state::kFileName));
  state::Snapshot snap;
  snap.AttemptsTotal = 42;
  ASSERT_TRUE(store.Save(snap).ok());
  auto h = NewHandler();
  const engine::Policy before = engine_->CurrentPolicy();

  ipc::PolicyEdit edit;
  edit.always_on = !before.AlwaysOn.Enabled;
  ASSERT_TRUE(h->SetPolicy(edit).ok());
  engine::Policy after = engine_->CurrentPolicy();
  EXPECT_EQ(after.AlwaysOn.Enabled, !before.AlwaysOn.Enabled);
  after.AlwaysOn.Enabled = before.AlwaysOn.Enabled;
  EXPECT_EQ(after, before);

  edit = ipc::PolicyEdit{"strict", 3, 120, std::nullopt};
  ASSERT_TRUE(h->SetPolicy(edit).ok());
  ipc::PolicyView v = h->GetPolicy();
  EXPECT_EQ(v.mode, "strict");
  EXPECT_EQ(v.attempts, 3);
  EXPECT_EQ(v.window_seconds, 120);
  EXPECT_EQ(v.always_on, !before.AlwaysOn.Enabled);
  EXPECT_TRUE(Logged(base::Sprintf("local policy updated: mode=strict attempts=3 window=120s always_on=%v",
                                   !before.AlwaysOn.Enabled)));

  // The state file keeps its other content and gets the policy.
  auto saved = store.Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->AttemptsTotal, 42);
  ASSERT_TRUE(saved->Policy.has_value());
  EXPECT_EQ(*saved->Policy, engine_->CurrentPolicy());
  EXPECT_EQ(saved->PolicyVersion, engine_->CurrentPolicy().Version);
}

// Local policy edits, periodic saves and an enrollment writing the same
// file at once, each through a Store of its own: the invariant is that no
// writer's change is lost. At the end the file holds the last edit's
// policy, every allow-list entry the enrollment-like writer added, and the
// engine's bans.
TEST_F(HandlerTest, ConcurrentPolicyEditsAndSavesLoseNothing) {
  auto h = NewHandler();
  const std::string path = Path(state::kFileName);
  constexpr int kEdits = 30;
  std::atomic<bool> running{true};
  {
    std::jthread periodic([&] {
      state::Store store(path);
      while (running) state::Persist(store, *engine_);
    });
    std::jthread enrolling([&] {
      state::Store store(path);
      for (int i = 0; i < kEdits; ++i) {
        base::Error err = store.Update(state::IfDamaged::kReplace, [i](state::Snapshot& s) {
          std::vector<std::string> list = s.Whitelist.value_or(std::vector<std::string>{});
          list.push_back("192.0.2." + std::to_string(i));
          s.Whitelist = std::move(list);
          return true;
        });
        EXPECT_TRUE(err.ok()) << err.message();
      }
    });
    for (int i = 1; i <= kEdits; ++i) {
      ASSERT_TRUE(h->SetPolicy(ipc::PolicyEdit{"", i + 1, 0, std::nullopt}).ok());
    }
    enrolling.join();
    running = false;
  }
  base::Result<state::Snapshot> saved = state::Store(path).Load();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(saved->Policy.has_value());
  EXPECT_EQ(saved->Policy->Threshold.Attempts, kEdits + 1);
  ASSERT_TRUE(saved->Whitelist.has_value());
  EXPECT_EQ(saved->Whitelist->size(), static_cast<size_t>(kEdits));
}

TEST_F(HandlerTest, PolicyEditWithUnreadableStateStillReachesTheEngine) {
  ASSERT_TRUE(platform::WriteFileAtomic(Path(state::kFileName), "{broken").ok());
  auto h = NewHandler();
  ASSERT_TRUE(h->SetPolicy(ipc::PolicyEdit{"", 4, 0, std::nullopt}).ok());
  EXPECT_EQ(engine_->CurrentPolicy().Threshold.Attempts, 4);
  EXPECT_EQ(ReadText(state::kFileName), "{broken");  // left alone
}

TEST_F(HandlerTest, PolicyViewIsServerManagedExactlyWhenEnrolled) {
  auto h = NewHandler();
  h->SetAlwaysOn(10, {"Administrator", "ops"});
  ipc::PolicyView v = h->GetPolicy();
  EXPECT_FALSE(v.enrolled);
  EXPECT_FALSE(v.server_managed);
  EXPECT_TRUE(v.enrollment_known);
  EXPECT_EQ(v.always_on_lockout_threshold, 10);
  EXPECT_EQ(v.always_on_accounts, (Strings{"Administrator", "ops"}));

  secret::Store store(Path(secret::kCredsFileName));
  ASSERT_TRUE(store.Save(secret::Creds{"agent-1", "k", "https://cp.example", "", "fp"}).ok());
  v = h->GetPolicy();
  EXPECT_TRUE(v.enrolled);
  EXPECT_TRUE(v.server_managed);
  EXPECT_TRUE(v.ever_enrolled);

  // Credentials that cannot be opened: not enrolled, state unknown, but the
  // marker written while they were good still counts.
  ASSERT_TRUE(platform::WriteFileAtomic(Path(secret::kCredsFileName), "garbage").ok());
  v = h->GetPolicy();
  EXPECT_FALSE(v.server_managed);
  EXPECT_FALSE(v.enrollment_known);
  EXPECT_TRUE(v.ever_enrolled);
  EXPECT_TRUE(h->Status().ever_enrolled);
}

TEST_F(HandlerTest, ProtectIPAllowsTheAddressAndWritesAllowRulesInStrictMode) {
  engine::Policy strict = engine::DefaultPolicy();
  strict.Mode = "strict";
  engine_->SetPolicy(strict);
  auto h = NewHandler();
  ASSERT_TRUE(h->ProtectIP("198.51.100.7").ok());
  EXPECT_TRUE(engine_->IsWhitelisted("198.51.100.7"));
  EXPECT_TRUE(Logged("protect my IP: 198.51.100.7 whitelisted"));
  auto allow = applier_->Rules("allow", "rdp", 3389);
  EXPECT_NE(std::find(allow.begin(), allow.end(), "198.51.100.7/32"), allow.end());
}

// Hostile pipe clients never stop the service's pipe: connections that
// leave mid-request, send garbage or pile up are dropped, and a proper
// client is answered afterwards.
TEST_F(HandlerTest, PipeSurvivesClientsThatLeaveMidRequestOrFlood) {
  const std::string name = TestPipeName();
  auto h = NewHandler();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  platform::PipeOptions options;
  options.name = name;
  std::jthread server([&, ctx = ctx] { serveIPC(ctx, *h, logf(), options); });

  ipc::Client client(name, platform::ProcessIdentity().value_or(""));
  // Wait until the pipe exists (the client retries busy instances only).
  base::Result<ipc::Status> first = base::Error::New("not tried");
  for (int i = 0; i < 6000 && !first.ok(); ++i) {
    first = client.GetStatus();
    if (!first.ok()) base::SleepFor(base::Context(), std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(first.ok()) << first.error().message();

  std::vector<std::unique_ptr<platform::PipeConn>> held;
  for (int i = 0; i < 50; ++i) {
    auto [dctx, dcancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    auto conn = platform::DialPipe(dctx, name);
    dcancel();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    switch (i % 3) {
      case 0:  // half a request, then gone
        (void)conn.value()->Write(base::Context(), "{\"command\":\"sta");
        break;
      case 1:  // not JSON at all
        (void)conn.value()->Write(base::Context(), std::string(4096, '\x01') + "\n");
        break;
      default:  // connected, silent, kept open
        held.push_back(std::move(conn.value()));
        continue;
    }
  }
  held.resize(held.size() / 2);  // some leave, some stay
  auto st = client.GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->state, "protected");
  ASSERT_TRUE(client.Pause(15).ok());
  EXPECT_EQ(timers_.Count(), 1u);
  EXPECT_TRUE(client.GetStatus()->paused);

  cancel();
  server.join();  // returns although silent clients are still connected
  held.clear();
}

}  // namespace
}  // namespace kestrom::agent
