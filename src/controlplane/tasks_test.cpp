// Event upload, feeds and the update path against the fake control plane.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/util.h"
#include "controlplane/loop_test_fixture.h"
#include "controlplane/update.h"
#include "platform/crypto/crypto.h"

namespace kestrom::controlplane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

base::Json J(const std::string& text) { return base::Json::parse(text); }

Reported Ban(const std::string& ip, int64_t ts) {
  return Reported{ip, ip + "/32", "rdp", "threshold", ts, 5, false};
}

// The "events" of every upload received, parsed from the decompressed body.
std::vector<base::Json> Uploads(FakeControlPlane& cp) {
  std::vector<base::Json> out;
  for (const auto& r : cp.Requests("POST", "/v1/events")) {
    auto parsed = base::ParseJson(r.body);
    EXPECT_TRUE(parsed.ok()) << r.body;
    out.push_back(parsed.ok() ? parsed.value()["events"] : base::Json());
  }
  return out;
}

TEST_F(LoopTest, UploadIsGzippedAndAppliesRangeBans) {
  reporter_->Report(Ban("203.0.113.5", 100));
  for (int ts : {10, 30, 20}) {
    reporter_->Report(Reported{"", "203.0.113.0/24", "rdp", "banned", ts, 1, true});
  }
  cp_->Set("POST", "/v1/events",
           JsonReply(J(R"({"ban_cidrs":[{"cidr":"198.51.100.0/24","service":"rdp","asn":64500}]})")));
  auto loop = Loop::New(NewConfig());
  loop->flush(base::Context());

  auto reqs = cp_->Requests("POST", "/v1/events");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_NE(reqs[0].raw_body, reqs[0].body);
  EXPECT_EQ(reqs[0].Header("X-Agent-Key"), "agent-secret");
  auto batch = J(reqs[0].body);
  EXPECT_EQ(batch["agent_id"], "agent-1");
  auto events = batch["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["ip"], "203.0.113.5");
  EXPECT_FALSE(events[0].contains("repeat"));
  EXPECT_EQ(events[1]["ip"], "");
  EXPECT_EQ(events[1]["attempts"], 3);
  EXPECT_EQ(events[1]["ts"], 30);
  EXPECT_EQ(events[1]["repeat"], true);
  EXPECT_NE(events[0]["uuid"], events[1]["uuid"]);

  EXPECT_EQ(Count("uploaded 2 events to control plane"), 1u);
  auto banned = engine_->BannedCIDRs("rdp");
  EXPECT_NE(std::find(banned.begin(), banned.end(), "198.51.100.0/24"), banned.end());
  auto rules = applier_->Rules("block", "rdp", 3389);
  EXPECT_NE(std::find(rules.begin(), rules.end(), "198.51.100.0/24"), rules.end());
  EXPECT_EQ(reporter_->Len(), 0u);

  // An empty queue sends nothing.
  loop->flush(base::Context());
  EXPECT_EQ(cp_->Requests("POST", "/v1/events").size(), 1u);
}

TEST_F(LoopTest, FailedUploadKeepsReportsInOrder) {
  // The first upload's answer (a failure) is held until the later reports
  // are in; every other upload succeeds.
  auto gate = std::make_shared<Gate>();
  auto uploads_seen = std::make_shared<std::atomic<int>>(0);
  const Reply failure = Status(500), success = JsonReply(base::Json::object());
  cp_->SetHandler("POST", "/v1/events", [=](const RecordedRequest&) {
    return (*uploads_seen)++ == 0 ? gate->Hold(failure) : success;
  });
  for (int i = 1; i <= 5; ++i) reporter_->Report(Ban("192.0.2." + std::to_string(i), i));
  reporter_->Report(Reported{"", "203.0.113.0/24", "rdp", "banned", 10, 3, true});
  Config cfg = NewConfig();
  cfg.FlushInterval = milliseconds(20);
  Start(Loop::New(cfg));
  ASSERT_TRUE(gate->WaitHeld());
  // Reported while the first upload is under way.
  reporter_->Report(Ban("192.0.2.6", 6));
  reporter_->Report(Ban("192.0.2.7", 7));
  reporter_->Report(Reported{"", "203.0.113.0/24", "rdp", "banned", 50, 2, true});
  gate->Release();
  ASSERT_TRUE(WaitForRequests("POST", "/v1/events", 2));
  Stop();

  EXPECT_EQ(Count("event upload failed (6 requeued): server status 500"), 1u);
  auto uploads = Uploads(*cp_);
  ASSERT_EQ(uploads[1].size(), 8u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(uploads[1][i]["ts"], i + 1) << i;
  EXPECT_EQ(uploads[1][7]["attempts"], 5);
  EXPECT_EQ(uploads[1][7]["ts"], 50);
  EXPECT_EQ(reporter_->Len(), 0u);
}

TEST_F(LoopTest, FinalUploadAfterStop) {
  reporter_->Report(Ban("192.0.2.1", 1));
  Start(Loop::New(NewConfig()));
  ASSERT_TRUE(WaitForRequests("POST", "/v1/heartbeat", 1));
  EXPECT_TRUE(cp_->Requests("POST", "/v1/events").empty());
  Stop();
  ASSERT_EQ(cp_->Requests("POST", "/v1/events").size(), 1u);
  EXPECT_EQ(Uploads(*cp_)[0][0]["ip"], "192.0.2.1");
  EXPECT_EQ(reporter_->Len(), 0u);
}

TEST_F(LoopTest, FeedsAppliedAndFailuresKeepPreviousCopy) {
  engine::Policy p = engine::DefaultPolicy();
  p.GlobalBlocklist.Enabled = true;
  engine_->SetPolicy(p);
  cp_->Set("GET", "/v1/reputation",
           JsonReply(J(R"({"cidrs":["203.0.113.0/24"],"reputation":[{"cidr":"198.51.100.9","score":0.1}]})")));
  cp_->Set("GET", "/v1/global-blocklist", JsonReply(J(R"({"cidrs":["192.0.2.0/24"]})")));
  auto loop = Loop::New(NewConfig());
  loop->pullFeeds(base::Context());
  EXPECT_EQ(Count("reputation feed applied: 2 CIDRs"), 1u);
  EXPECT_EQ(Count("global blocklist feed loaded: 1 CIDRs"), 1u);
  EXPECT_EQ(engine_->GlobalBlockFirewallCIDRs(), (std::vector<std::string>{"192.0.2.0/24"}));

  // A reputation answer with a bad signature: logged, the blocklist is
  // still pulled, and the rules follow the engine's (unchanged) list.
  Reply forged = JsonReply(J(R"({"cidrs":["0.0.0.0/0"]})"));
  forged.signature = Signature::kWrong;
  cp_->Set("GET", "/v1/reputation", forged);
  cp_->Set("GET", "/v1/global-blocklist", Status(500));
  applier_->ClearWrites();
  loop->pullFeeds(base::Context());
  EXPECT_EQ(Count("reputation feed pull failed: server signature verification failed: bad server "
                  "signature"),
            1u);
  EXPECT_EQ(Count("global blocklist pull failed: server status 500"), 1u);
  EXPECT_EQ(cp_->Requests("GET", "/v1/global-blocklist").size(), 2u);
  EXPECT_EQ(engine_->GlobalBlockFirewallCIDRs(), (std::vector<std::string>{"192.0.2.0/24"}));
  EXPECT_FALSE(applier_->Writes().empty());
  EXPECT_EQ(Count("global blocklist applied to firewall: 1 CIDRs"), 2u);
}

// Whatever the control plane sends, the agent never closes a port to a
// whole block of the internet: ranges wider than /8 or /32 (mapped IPv4
// measured as IPv4) are left out of the upload answer and both feeds,
// each logged once, and the rest applies.
TEST_F(LoopTest, RangesWiderThanTheServerMayHandOutAreRefused) {
  engine::Policy p = engine::DefaultPolicy();
  p.GlobalBlocklist.Enabled = true;
  engine_->SetPolicy(p);
  const char* wide[] = {"0.0.0.0/0", "::/0", "10.0.0.0/7", "2001:db8::/31", "::ffff:0.0.0.0/96",
                        "::/32"};
  base::Json bans = base::Json::array();
  base::Json cidrs = base::Json::array();
  for (const char* w : wide) {
    bans.push_back({{"cidr", w}, {"service", "rdp"}});
    cidrs.push_back(w);
  }
  bans.push_back({{"cidr", "198.51.100.0/24"}, {"service", "rdp"}});
  bans.push_back({{"cidr", "10.0.0.0/8"}, {"service", "rdp"}});
  cidrs.push_back("192.0.2.0/24");
  cidrs.push_back("2001:db8::/32");
  cp_->Set("POST", "/v1/events", JsonReply(base::Json{{"ban_cidrs", bans}}));
  cp_->Set("GET", "/v1/reputation", JsonReply(base::Json{{"cidrs", cidrs}}));
  cp_->Set("GET", "/v1/global-blocklist", JsonReply(base::Json{{"cidrs", cidrs}}));
  auto loop = Loop::New(NewConfig());
  for (int round = 0; round < 2; ++round) {
    reporter_->Report(Ban("203.0.113.5", 100 + round));
    loop->flush(base::Context());
    loop->pullFeeds(base::Context());
  }

  auto rules = applier_->Rules("block", "rdp", 3389);
  for (const char* w : wide) {
    EXPECT_EQ(std::find(rules.begin(), rules.end(), w), rules.end()) << w;
    auto all = engine_->BannedCIDRs("rdp");
    EXPECT_EQ(std::find(all.begin(), all.end(), w), all.end()) << w;
    auto global = engine_->GlobalBlockFirewallCIDRs().value_or(std::vector<std::string>{});
    EXPECT_EQ(std::find(global.begin(), global.end(), w), global.end()) << w;
    // Logged once, whichever of the three carried it first and however
    // often it came back.
    size_t lines = 0;
    for (const char* source : {"upload answer", "reputation feed", "global blocklist"}) {
      lines += Count(std::string("refused range ") + w + " from the " + source +
                     ": wider than /8 (IPv4) or /32 (IPv6)");
    }
    EXPECT_EQ(lines, 1u) << w;
  }
  // The rest is kept.
  EXPECT_NE(std::find(rules.begin(), rules.end(), "198.51.100.0/24"), rules.end());
  EXPECT_NE(std::find(rules.begin(), rules.end(), "10.0.0.0/8"), rules.end());
  EXPECT_EQ(engine_->GlobalBlockFirewallCIDRs(),
            (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"}));
  EXPECT_EQ(Count("reputation feed applied: 2 CIDRs"), 2u);
}

// An upload refused for the agent's event budget (429) keeps its events
// and pauses the uploads: the flushes meanwhile send nothing.
TEST_F(LoopTest, BudgetRefusalKeepsTheQueueAndBacksOff) {
  cp_->Set("POST", "/v1/events", Status(429));
  for (int i = 1; i <= 3; ++i) reporter_->Report(Ban("192.0.2." + std::to_string(i), i));
  auto loop = Loop::New(NewConfig());
  loop->flush(base::Context());
  ASSERT_EQ(cp_->Requests("POST", "/v1/events").size(), 1u);
  EXPECT_EQ(reporter_->Len(), 3u);
  EXPECT_EQ(Count("event upload refused: over the event budget (3 kept, next try in 60 s)"), 1u);
  reporter_->Report(Ban("192.0.2.4", 4));
  for (int i = 0; i < 5; ++i) loop->flush(base::Context());
  EXPECT_EQ(cp_->Requests("POST", "/v1/events").size(), 1u);
  EXPECT_EQ(reporter_->Len(), 4u);
}

TEST_F(LoopTest, FeedTaskPullsAtStartAndEveryInterval) {
  Config cfg = NewConfig();
  cfg.FeedInterval = milliseconds(30);
  Start(Loop::New(cfg));
  ASSERT_TRUE(WaitForRequests("GET", "/v1/global-blocklist", 3));
  Stop();
  EXPECT_GE(cp_->Requests("GET", "/v1/reputation").size(), 3u);
}

TEST_F(LoopTest, RejectedAgentSilencesOtherTasks) {
  cp_->Set("POST", "/v1/heartbeat", Status(401));
  cp_->Set("GET", "/v1/policy", Status(401));
  Config cfg = NewConfig();
  cfg.RejectAfter = 1;
  auto loop = Loop::New(cfg);
  ASSERT_TRUE(RunUntilWaits(loop, 1));
  ASSERT_TRUE(loop->Rejected());
  EXPECT_EQ(RejectedCalls(), (std::vector<bool>{true}));

  cp_->Set("GET", "/v1/reputation", Status(403));
  cp_->Set("GET", "/v1/global-blocklist", Status(401));
  cp_->Set("POST", "/v1/events", Status(401));
  cp_->Set("GET", "/v1/update-manifest", Status(401));
  engine::Policy p = engine::DefaultPolicy();
  p.GlobalBlocklist.Enabled = true;
  engine_->SetPolicy(p);
  engine_->ApplyGlobalBlocklist({"192.0.2.0/24"});
  reporter_->Report(Ban("192.0.2.9", 1));
  const size_t before = Lines().size();
  loop->pullFeeds(base::Context());
  loop->flush(base::Context());
  loop->checkForUpdate(base::Context());
  EXPECT_FALSE(loop->syncPolicy(base::Context()).ok());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), before + 1) << lines.back();
  EXPECT_EQ(lines.back(), "global blocklist applied to firewall: 1 CIDRs");
  EXPECT_EQ(reporter_->Len(), 1u);  // requeued all the same
}

// --- updates ---

class UpdateTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(mu_);
      installed_.clear();
      available_.clear();
    }
    apply_error_ = base::Error();
    build_ = "MZ new build bytes";
    digest_ = base::HexEncode(platform::Sha256(build_));
    Reply download = Status(200, build_, Signature::kMissing);
    cp_->Set("GET", "/download/kestrom.exe", download);
  }

  Config UpdateConfig(bool with_key = true) {
    Config cfg = NewConfig(with_key);
    cfg.ApplyUpdate = [this](const base::Context&, const std::string& bytes) {
      std::lock_guard<std::mutex> lock(mu_);
      installed_.push_back(bytes);
      return apply_error_;
    };
    cfg.OnUpdateAvailable = [this](const std::string& v) {
      std::lock_guard<std::mutex> lock(mu_);
      available_.push_back(v);
    };
    return cfg;
  }

  void Manifest(const std::string& version, const std::string& sha) {
    base::Json m = base::Json::object();
    m["version"] = version;
    m["url"] = cp_->BaseURL() + "/download/kestrom.exe";
    if (!sha.empty()) m["sha256"] = sha;
    cp_->Set("GET", "/v1/update-manifest", JsonReply(m));
  }

  size_t Downloads() { return cp_->Requests("GET", "/download/kestrom.exe").size(); }
  std::vector<std::string> Installed() {
    std::lock_guard<std::mutex> lock(mu_);
    return installed_;
  }

  std::string build_, digest_;
  std::vector<std::string> installed_;  // Guarded by mu_.
  std::vector<std::string> available_;  // Guarded by mu_.
  base::Error apply_error_;
};

TEST_F(UpdateTest, OnlyNewerManifestsBecomePending) {
  struct Case {
    const char* version;
    bool pending;
  };
  const Case cases[] = {{"1.2.10", true}, {"1.2.3", false}, {"1.2", false},
                        {"1.2.3.1", true}, {"v1.3.0", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SetUp();
    Manifest(c.version, digest_);
    auto loop = Loop::New(UpdateConfig());
    loop->checkForUpdate(base::Context());
    EXPECT_EQ(loop->PendingUpdate(), c.pending ? c.version : "");
  }
}

TEST_F(UpdateTest, AvailableLineOncePerVersion) {
  auto loop = Loop::New(UpdateConfig());
  for (const char* v : {"1.3.0", "1.3.0", "1.3.1", "1.2.0"}) {
    Manifest(v, digest_);
    loop->checkForUpdate(base::Context());
  }
  EXPECT_EQ(Count("update 1.3.0 available (awaiting user approval)"), 1u);
  EXPECT_EQ(Count("update 1.3.1 available (awaiting user approval)"), 1u);
  EXPECT_EQ(available_, (std::vector<std::string>{"1.3.0", "1.3.1"}));
  EXPECT_EQ(loop->PendingUpdate(), "1.3.1");  // an older offer leaves it
  cp_->Set("GET", "/v1/update-manifest", Status(500));
  loop->checkForUpdate(base::Context());
  EXPECT_EQ(Count("update manifest pull failed: server status 500"), 1u);
  EXPECT_EQ(Downloads(), 0u);  // nothing is installed without approval
}

TEST_F(UpdateTest, ApprovalDownloadsVerifiesAndInstalls) {
  auto loop = Loop::New(UpdateConfig());
  base::Error none = loop->ApplyPendingUpdate(base::Context());
  EXPECT_EQ(none.message(), "no update available");

  Manifest("1.3.0", digest_);
  loop->checkForUpdate(base::Context());
  ASSERT_TRUE(loop->ApplyPendingUpdate(base::Context()).ok());
  EXPECT_EQ(Installed(), (std::vector<std::string>{build_}));
  EXPECT_EQ(Count("update: 1.2.3 -> 1.3.0, downloading from " + cp_->BaseURL() +
                  "/download/kestrom.exe"),
            1u);
  EXPECT_EQ(Count("update: verified 1.3.0 (18 bytes); applying and restarting service"), 1u);
  // Handed over: the same version is not fetched again.
  ASSERT_TRUE(loop->ApplyPendingUpdate(base::Context()).ok());
  EXPECT_EQ(Downloads(), 1u);
  // The download carries none of the agent's credentials.
  auto dl = cp_->Requests("GET", "/download/kestrom.exe")[0];
  EXPECT_FALSE(dl.Header("X-Agent-Key").has_value());
  EXPECT_FALSE(dl.Header("X-Agent-Id").has_value());
}

TEST_F(UpdateTest, ManifestWithoutDigestDownloadsNothing) {
  auto loop = Loop::New(UpdateConfig());
  Manifest("1.3.0", "");
  loop->checkForUpdate(base::Context());
  base::Error err = loop->ApplyPendingUpdate(base::Context());
  EXPECT_EQ(err.message(), "update manifest missing url or sha256");
  EXPECT_EQ(Downloads(), 0u);
}

TEST_F(UpdateTest, DigestMismatchNeverReachesUpdater) {
  auto loop = Loop::New(UpdateConfig());
  const std::string wrong(64, 'a');
  Manifest("1.3.0", wrong);
  loop->checkForUpdate(base::Context());
  base::Error err = loop->ApplyPendingUpdate(base::Context());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(ErrIntegrity()));
  EXPECT_EQ(err.message(), "update integrity check failed: sha256 mismatch (got " + digest_ +
                               " want " + wrong + ")");
  EXPECT_TRUE(Installed().empty());
  // A failed attempt does not block the next one.
  EXPECT_FALSE(loop->ApplyPendingUpdate(base::Context()).ok());
  EXPECT_EQ(Downloads(), 2u);
}

TEST_F(UpdateTest, FailedDownloadAndFailedInstallAllowRetry) {
  auto loop = Loop::New(UpdateConfig());
  cp_->Set("GET", "/download/kestrom.exe", Status(404, "", Signature::kMissing));
  base::Error err = loop->updateAgent(base::Context(), "1.3.0",
                                      cp_->BaseURL() + "/download/kestrom.exe", digest_, false);
  EXPECT_EQ(err.message(), "download: download " + cp_->BaseURL() +
                               "/download/kestrom.exe: server status 404");
  cp_->Set("GET", "/download/kestrom.exe", Status(200, build_, Signature::kMissing));
  apply_error_ = base::Error::New("stage: disk full");
  err = loop->updateAgent(base::Context(), "1.3.0", cp_->BaseURL() + "/download/kestrom.exe",
                          digest_, false);
  EXPECT_EQ(err.message(), "stage: disk full");
  apply_error_ = base::Error();
  EXPECT_TRUE(loop->updateAgent(base::Context(), "1.3.0",
                                cp_->BaseURL() + "/download/kestrom.exe", digest_, false)
                  .ok());
  EXPECT_EQ(Downloads(), 3u);
  EXPECT_EQ(Installed().size(), 2u);
}

TEST_F(UpdateTest, RacingApprovalsDownloadOnce) {
  // The download is held until the second approval has been answered.
  auto gate = std::make_shared<Gate>();
  const Reply download = Status(200, build_, Signature::kMissing);
  cp_->SetHandler("GET", "/download/kestrom.exe",
                  [=](const RecordedRequest&) { return gate->Hold(download); });
  auto loop = Loop::New(UpdateConfig());
  Manifest("1.3.0", digest_);
  loop->checkForUpdate(base::Context());
  base::Error a, b;
  {
    std::jthread first([&] { a = loop->ApplyPendingUpdate(base::Context()); });
    ASSERT_TRUE(gate->WaitHeld());
    b = loop->ApplyPendingUpdate(base::Context());
    gate->Release();
  }
  EXPECT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_EQ(Installed().size(), 1u);
}

TEST_F(UpdateTest, UpdateAgentCommand) {
  struct Case {
    const char* payload_version;
    bool force;
    bool installs;
  };
  // The running version is 1.2.3: a forced command may reinstall it, never
  // go back to an older signed build.
  const Case cases[] = {{"1.2.3", true, true}, {"1.2.3", false, false}, {"1.0.0", true, false},
                        {"1.2.2", true, false}, {"1.0.0", false, false}, {"", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.payload_version) + (c.force ? " forced" : ""));
    SetUp();
    base::Json payload = base::Json::object();
    payload["version"] = c.payload_version;
    payload["url"] = cp_->BaseURL() + "/download/kestrom.exe";
    payload["sha256"] = digest_;
    payload["force"] = c.force;
    base::Json answer = J(R"({"commands":[{"command_id":"u1","type":"update_agent"}]})");
    answer["commands"][0]["payload"] = payload;
    Script("POST", "/v1/heartbeat", {JsonReply(answer), JsonReply(base::Json::object())});
    ASSERT_TRUE(RunUntilWaits(Loop::New(UpdateConfig()), 1));
    EXPECT_EQ(Installed().size(), c.installs ? 1u : 0u);
    EXPECT_EQ(Downloads(), c.installs ? 1u : 0u);
    EXPECT_EQ(CountPrefix("update: "), c.installs ? 2u : 0u);
    const bool older = std::string(c.payload_version) != "" &&
                       std::string(c.payload_version) != "1.2.3";
    EXPECT_EQ(CountPrefix("command update_agent failed"), older && c.force ? 1u : 0u);
    if (older && c.force) {
      EXPECT_EQ(Count(std::string("command update_agent failed: refusing forced update to ") +
                      c.payload_version + ": older than the running 1.2.3"),
                1u);
    }
  }
}

TEST_F(UpdateTest, NoServerKeyNoUpdates) {
  Manifest("1.3.0", digest_);
  Config cfg = UpdateConfig(/*with_key=*/false);
  cfg.Timing.UpdateFirstDelay = milliseconds(1);
  cfg.UpdateInterval = milliseconds(5);
  auto loop = Loop::New(cfg);
  Start(loop);
  ASSERT_TRUE(Eventually([&] {
    return Count("updates disabled: response signature verification is not configured") == 1;
  }));
  Stop();
  loop->checkForUpdate(base::Context());
  EXPECT_EQ(loop->PendingUpdate(), "");
  EXPECT_TRUE(cp_->Requests("GET", "/v1/update-manifest").empty());
  base::Error err = loop->updateAgent(base::Context(), "1.3.0",
                                      cp_->BaseURL() + "/download/kestrom.exe", digest_, true);
  EXPECT_EQ(err.message(), "updates disabled: response signature verification is not configured");
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_TRUE(Installed().empty());
}

TEST_F(UpdateTest, UpdateTaskChecksPeriodically) {
  Manifest("1.3.0", digest_);
  Config cfg = UpdateConfig();
  cfg.Timing.UpdateFirstDelay = milliseconds(1);
  cfg.UpdateInterval = milliseconds(10);
  auto loop = Loop::New(cfg);
  Start(loop);
  ASSERT_TRUE(WaitForRequests("GET", "/v1/update-manifest", 2));
  Stop();
  EXPECT_EQ(loop->PendingUpdate(), "1.3.0");
  EXPECT_EQ(Count("update 1.3.0 available (awaiting user approval)"), 1u);
  EXPECT_EQ(Downloads(), 0u);
}

TEST_F(UpdateTest, NoUpdaterOnThisBuild) {
  Config cfg = NewConfig();  // no ApplyUpdate
  auto loop = Loop::New(cfg);
  const std::string url = cp_->BaseURL() + "/download/kestrom.exe";
  EXPECT_TRUE(loop->updateAgent(base::Context(), "1.3.0", url, digest_, false).ok());
  EXPECT_EQ(Count("update 1.3.0 available at " + url +
                  " (no platform updater on this build; skipping)"),
            1u);
  EXPECT_EQ(Downloads(), 0u);
}

}  // namespace
}  // namespace kestrom::controlplane

namespace kestrom::controlplane {
namespace {

TEST_F(LoopTest, PolicyFromStrictToSoftRemovesAllowRules) {
  engine::Policy strict = engine::DefaultPolicy();
  strict.Mode = engine::kModeStrict;
  strict.Whitelist = std::vector<std::string>{"198.51.100.7"};
  engine::Policy soft = strict;
  soft.Mode = engine::kModeSoft;
  Script("GET", "/v1/policy",
         {JsonReply(engine::PolicyToJson(strict)), JsonReply(engine::PolicyToJson(soft))});
  auto loop = Loop::New(NewConfig());
  ASSERT_TRUE(loop->syncPolicy(base::Context()).ok());
  EXPECT_FALSE(applier_->Rules("allow", "rdp", 3389).empty());
  ASSERT_TRUE(loop->syncPolicy(base::Context()).ok());
  EXPECT_TRUE(applier_->Rules("allow", "rdp", 3389).empty());
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
}

}  // namespace
}  // namespace kestrom::controlplane
