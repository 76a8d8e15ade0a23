#include "agent/controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "agent/agent_fixture.h"
#include "base/util.h"
#include "platform/files/files.h"
#include "secret/secret.h"
#include "state/state.h"
#include "testing/fakecp/fakecp.h"

namespace kestrom::agent {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeControlPlane;
using testing::JsonReply;

constexpr char kLocalOnly[] =
    "agent not enrolled; running local-only (no panel sync). Enroll with: kestrom install --token "
    "<token>";

class ControllerTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(cp_.start_error().ok()) << cp_.start_error().message();
    cp_.Set("GET", "/v1/policy", JsonReply(engine::PolicyToJson(engine::DefaultPolicy())));
    cp_.Set("GET", "/v1/reputation", JsonReply(base::Json::parse(R"({"cidrs":[]})")));
    cp_.Set("GET", "/v1/global-blocklist", JsonReply(base::Json::parse(R"({"cidrs":[]})")));
    cp_.Set("POST", "/v1/heartbeat", JsonReply(base::Json::object()));
    cp_.Set("POST", "/v1/events", JsonReply(base::Json::object()));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
  }
  void TearDown() override {
    cancel_();
    controller_.reset();
    AgentTest::TearDown();
  }

  ControllerConfig Config() {
    ControllerConfig cfg;
    cfg.ctx = ctx_;
    cfg.protector = protector_;
    cfg.reporter = reporter_;
    cfg.on_online = [this](bool online) { online_ = online; };
    cfg.on_plan = [](const std::string&) {};
    cfg.logf = logf();
    cfg.data_dir = dir_;
    cfg.service_ports = [] {
      return std::map<std::string, std::vector<int64_t>>{{"rdp", {3389}}};
    };
    cfg.tune = [](controlplane::Config& c) {
      c.FeedInterval = std::chrono::hours(1);
      c.FlushInterval = std::chrono::hours(1);
      c.UpdateInterval = std::chrono::hours(1);
      c.RejectAfter = 2;
      c.Timing.RefusalWait = std::chrono::milliseconds(1);
      c.Timing.BackoffMin = std::chrono::milliseconds(1);
      c.Timing.BackoffMax = std::chrono::milliseconds(5);
      c.Timing.QuickAnswerPace = std::chrono::milliseconds(20);
    };
    return cfg;
  }
  void SaveCreds(const std::string& id, const std::string& key, bool with_server_key = true) {
    secret::Store store(Path(secret::kCredsFileName));
    ASSERT_TRUE(store
                    .Save(secret::Creds{id, key, cp_.BaseURL(),
                                        with_server_key ? FakeControlPlane::PublicKeyHex() : "",
                                        "fp-1"})
                    .ok());
  }
  void Start(ControllerConfig cfg) {
    controller_ = std::make_unique<cpController>(std::move(cfg));
    controller_->reload();
  }
  static bool IsHeartbeatOf(const testing::RecordedRequest& r, const std::string& agent_id) {
    return r.method == "POST" && r.path == "/v1/heartbeat" && r.Header("X-Agent-Id") == agent_id;
  }
  size_t Heartbeats(const std::string& agent_id) {
    size_t n = 0;
    for (const auto& r : cp_.Requests()) n += IsHeartbeatOf(r, agent_id) ? 1 : 0;
    return n;
  }
  // Waits for the `n`th heartbeat of `agent_id` (the bound only ends a
  // broken run).
  bool WaitForHeartbeats(const std::string& agent_id, size_t n) {
    return cp_.WaitForRequests(
        n, [&](const testing::RecordedRequest& r) { return IsHeartbeatOf(r, agent_id); },
        std::chrono::seconds(60));
  }

  FakeControlPlane cp_;
  std::shared_ptr<controlplane::Reporter> reporter_ = std::make_shared<controlplane::Reporter>();
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> online_{true};
  std::unique_ptr<cpController> controller_;
};

TEST_F(ControllerTest, WithoutCredentialsRunsLocalOnly) {
  Start(Config());
  EXPECT_EQ(Lines(), Strings{kLocalOnly});
  EXPECT_EQ(controller_->current(), nullptr);
  EXPECT_EQ(controller_->pendingUpdateVersion(), "");
  EXPECT_FALSE(controller_->serverRejected());
  EXPECT_EQ(controller_->applyPendingUpdate().message(), "no update available");
  controller_->nudge();
  EXPECT_TRUE(cp_.Requests().empty());
}

TEST_F(ControllerTest, CredentialsWithoutAgentKeyStillStartALoop) {
  SaveCreds("agent-1", "");
  Start(Config());
  ASSERT_NE(controller_->current(), nullptr);
  EXPECT_TRUE(Logged("control-plane sync loop started (agent agent-1 -> " + cp_.BaseURL() + ")"));
  ASSERT_TRUE(WaitForHeartbeats("agent-1", 1));
  auto hb = cp_.Requests("POST", "/v1/heartbeat");
  EXPECT_FALSE(hb[0].Header("X-Agent-Key").has_value());
}

TEST_F(ControllerTest, UnreadableCredentialsLeaveTheAgentLocalOnly) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", "not sealed at all"},
      {"empty", ""},
      {"huge", std::string(4 << 20, 'x')},
  };
  for (const auto& c : cases) {
    ClearLines();
    ASSERT_TRUE(platform::WriteFileAtomic(Path(secret::kCredsFileName), c.content).ok());
    cpController controller(Config());
    controller.reload();
    EXPECT_EQ(controller.current(), nullptr) << c.name;
    ASSERT_EQ(Lines().size(), 1u) << c.name;
    EXPECT_TRUE(base::HasPrefix(Lines()[0], "could not read sealed credentials: "))
        << c.name << ": " << Lines()[0];
  }
}

TEST_F(ControllerTest, FailedEnrollmentKeepsTheRunningLoop) {
  SaveCreds("agent-1", "key-1");
  ControllerConfig cfg = Config();
  cfg.enroll = [](const std::string&, const std::string&, const base::Logf&)
      -> base::Result<enroll::Outcome> { return base::Error::New("enroll: enroll status 403"); };
  Start(cfg);
  auto before = controller_->current();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(controller_->enroll("bad-token", "").message(), "enroll: enroll status 403");
  EXPECT_EQ(controller_->current(), before);
  size_t seen = Heartbeats("agent-1");
  controller_->nudge();
  EXPECT_TRUE(WaitForHeartbeats("agent-1", seen + 1));
}

TEST_F(ControllerTest, EnrollmentReplacesTheLoopAndRestoresBansAtOnce) {
  SaveCreds("agent-1", "key-1");
  ControllerConfig cfg = Config();
  const std::string base_url = cp_.BaseURL();
  cfg.enroll = [this, base_url](const std::string& token, const std::string& server,
                                const base::Logf& logf) {
    enroll::Env env;
    env.data_dir = dir_;
    env.service_ports = [] {
      return std::map<std::string, std::vector<int64_t>>{{"rdp", {3389}}};
    };
    env.hostname = [] { return std::string("web01"); };
    env.fingerprint = [] { return std::string("fp-2"); };
    env.public_ip = [] { return std::string(); };
    env.now = [] { return kNow; };
    return enroll::runEnrollmentWith(env, token, server.empty() ? base_url : server, logf);
  };
  cp_.Set("POST", "/enroll",
          JsonReply(base::Json{{"agent_id", "agent-2"},
                               {"agent_key", "key-2"},
                               {"policy", {{"version", 7}}},
                               {"server_pubkey", FakeControlPlane::PublicKeyHex()},
                               {"restore_bans", {"198.51.100.0/24", "192.0.2.0/24"}}}));
  Start(cfg);
  auto before = controller_->current();
  ASSERT_TRUE(controller_->enroll("tok-2", "").ok());

  // The restored bans are in force now, not only in state.json.
  EXPECT_EQ(engine_->BannedCIDRs("rdp"), (Strings{"192.0.2.0/24", "198.51.100.0/24"}));
  EXPECT_EQ(RDPRules(), (Strings{"192.0.2.0/24", "198.51.100.0/24"}));
  auto after = controller_->current();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_TRUE(Logged("control-plane sync loop started (agent agent-2 -> " + cp_.BaseURL() + ")"));
  EXPECT_TRUE(WaitForHeartbeats("agent-2", 1));
}

TEST_F(ControllerTest, TwoEnrollmentsAtOnceLeaveOneLoop) {
  ControllerConfig cfg = Config();
  std::atomic<int> n{0};
  cfg.enroll = [this, &n](const std::string&, const std::string&, const base::Logf&)
      -> base::Result<enroll::Outcome> {
    std::string id = "agent-" + std::to_string(++n + 10);
    SaveCreds(id, "k");
    return enroll::Outcome{id, 1, {}};
  };
  Start(cfg);
  std::jthread a([&] { EXPECT_TRUE(controller_->enroll("t1", "").ok()); });
  std::jthread b([&] { EXPECT_TRUE(controller_->enroll("t2", "").ok()); });
  a.join();
  b.join();
  // Two loops were started one after the other; the first has ended.
  ASSERT_NE(controller_->current(), nullptr);
  auto count = [&](const std::string& line) {
    Strings lines = Lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_TRUE(log_.WaitForLine("control-plane sync stopped"));
  EXPECT_EQ(count("control-plane sync stopped"), 1);
  EXPECT_EQ(count("control-plane sync loop started (agent agent-11 -> " + cp_.BaseURL() + ")") +
                count("control-plane sync loop started (agent agent-12 -> " + cp_.BaseURL() + ")"),
            2);
}

TEST_F(ControllerTest, DisconnectClearsCredentialsAndTearsDownProtection) {
  SaveCreds("agent-1", "key-1");
  engine_->BanCIDR("198.51.100.0/24", "rdp");
  protector_->applyBans(base::Context(), "rdp");
  Start(Config());
  ASSERT_NE(controller_->current(), nullptr);
  ClearLines();

  ASSERT_TRUE(controller_->disconnect().ok());
  EXPECT_FALSE(std::filesystem::exists(Path(secret::kCredsFileName)));
  EXPECT_TRUE(engine_->Paused());
  EXPECT_TRUE(RDPRules().empty());
  EXPECT_EQ(controller_->current(), nullptr);
  EXPECT_FALSE(controller_->serverRejected());
  Strings lines = Lines();
  auto local = std::find(lines.begin(), lines.end(), kLocalOnly);
  auto done = std::find(lines.begin(), lines.end(),
                        "disconnected: credentials cleared, firewall rules torn down");
  ASSERT_NE(local, lines.end());
  ASSERT_NE(done, lines.end());
  EXPECT_LT(local, done);
}

TEST_F(ControllerTest, RejectedLoopIsReportedUntilReplaced) {
  SaveCreds("agent-1", "key-1");
  cp_.Set("POST", "/v1/heartbeat", testing::Reply{401, "", {}, {}, {}, testing::Signature::kGood});
  Start(Config());
  // The loop marks itself rejected before it reports it.
  ASSERT_TRUE(log_.WaitForLine("panel refused this agent's credentials — server needs reconnecting"));
  EXPECT_TRUE(controller_->serverRejected());
  std::filesystem::remove(Path(secret::kCredsFileName));
  controller_->reload();
  EXPECT_FALSE(controller_->serverRejected());
}

TEST_F(ControllerTest, ShutdownDoesNotWaitForAHeldRequestOrEnrollment) {
  SaveCreds("agent-1", "key-1");
  // Every heartbeat is held far longer than any service stop may take.
  testing::Reply held = JsonReply(base::Json::object());
  held.delay = std::chrono::hours(1);
  cp_.Set("POST", "/v1/heartbeat", held);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  ControllerConfig cfg = Config();
  cfg.enroll = [released, &entered](const std::string&, const std::string&, const base::Logf&)
      -> base::Result<enroll::Outcome> {
    entered.set_value();
    released.wait();
    return base::Error::New("enroll: gave up");
  };
  Start(cfg);
  ASSERT_TRUE(cp_.WaitForRequests(1, std::chrono::seconds(60)));

  std::future<base::Error> enrolling =
      std::async(std::launch::async, [&] { return controller_->enroll("tok", ""); });
  entered.get_future().wait();
  cancel_();  // the service stops
  EXPECT_EQ(enrolling.get().message(), "service stopping");
  controller_->Shutdown(std::chrono::seconds(5));
  release.set_value();
  EXPECT_EQ(controller_->enroll("tok", "").message(), "service stopping");
}

}  // namespace
}  // namespace kestrom::agent
