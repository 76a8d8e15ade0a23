// The embedded store: tokens and claims, enrollment with restored bans,
// the command queue, nonces, event de-duplication with reputation and
// fleet bans, wake-ups, schema version and atomic changes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "cabinet/cabinet_fixture.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {
namespace {

using testing::NewStore;
using testing::ScratchDir;

AgentRecord Agent(const std::string& id, const std::string& fp = "") {
  AgentRecord a;
  a.ID = id;
  a.MachineFP = fp;
  a.ServicePorts = "{}";
  return a;
}

wire::EventItem Ban(const std::string& uuid, const std::string& cidr) {
  return {uuid, "203.0.113.10", cidr, "rdp", "threshold", 100, 6, false};
}

TEST(StoreTest, TokensAreSpentAndExpire) {
  ScratchDir dir;
  auto s = NewStore(dir);
  ASSERT_TRUE(s->CreateToken({"once", 1, 1000, 0, ""}).ok());
  ASSERT_TRUE(s->CreateToken({"twice", 2, 0, 0, ""}).ok());
  ASSERT_TRUE(s->CreateToken({"forever", -1, 0, 0, ""}).ok());
  struct Case {
    std::string token, agent;
    int64_t now;
    std::string want;
  } cases[] = {
      {"nope", "a0", 10, "unknown token"},
      {"once", "a1", 1000, "token expired"},
      {"once", "a2", 999, ""},
      {"once", "a3", 10, "token used up"},
      {"twice", "a4", 10, ""},
      {"twice", "a5", 10, ""},
      {"twice", "a6", 10, "token used up"},
      {"forever", "a7", 10, ""},
      {"forever", "a8", 10, ""},
  };
  for (const auto& c : cases) {
    auto r = s->Enroll(c.token, Agent(c.agent), c.now);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << c.agent;
    auto got = s->GetAgent(c.agent);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().has_value(), c.want.empty()) << c.agent;
  }
  // A claim yields one-time tokens.
  ASSERT_TRUE(s->CreateClaim({"claim", 1, 0, 0, ""}).ok());
  EXPECT_EQ(s->RedeemClaim("once", {"t1", 1, 0, 0, ""}, 10).message(), "unknown claim");
  ASSERT_TRUE(s->RedeemClaim("claim", {"t1", 1, 0, 0, ""}, 10).ok());
  EXPECT_EQ(s->RedeemClaim("claim", {"t2", 1, 0, 0, ""}, 10).message(), "claim used up");
  EXPECT_TRUE(s->Enroll("t1", Agent("a9"), 10).ok());
  // A claim id is not a token.
  EXPECT_EQ(s->Enroll("claim", Agent("a10"), 10).error().message(), "unknown token");
}

TEST(StoreTest, ReenrollingAMachineRevokesTheOldAgentAndRestoresItsBans) {
  ScratchDir dir;
  auto s = NewStore(dir);
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("old", "fp1"), 1).ok());
  ASSERT_TRUE(s->IngestEvents("old", {Ban("e1", "203.0.113.0/24"), Ban("e2", "198.51.100.0/24")},
                              10, {})
                  .ok());
  auto restore = s->Enroll("t", Agent("new", "fp1"), 20);
  ASSERT_TRUE(restore.ok());
  EXPECT_EQ(restore.value(), (std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/24"}));
  EXPECT_EQ((*s->GetAgent("old").value()).Lifecycle, kLifecycleRevoked);
  EXPECT_EQ((*s->GetAgent("new").value()).Lifecycle, kLifecycleActive);
  // Another machine restores nothing.
  EXPECT_TRUE(s->Enroll("t", Agent("other", "fp2"), 30).value().empty());
}

TEST(StoreTest, CommandsRideUntilAcknowledgedInOrder) {
  ScratchDir dir;
  auto s = NewStore(dir);
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("b"), 1).ok());
  auto first = s->Enqueue({"a"}, "pause", "", 500, 10);
  auto second = s->Enqueue({"a", "b"}, "unban", R"({"cidr":"203.0.113.0/24"})", std::nullopt, 11);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ((*s->GetAgent("a").value()).PausedUntil, 500);
  EXPECT_EQ((*s->GetAgent("b").value()).PausedUntil, 0);
  auto pending = s->Pending("a", 100).value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Type, "pause");
  EXPECT_EQ(pending[1].Type, "unban");
  EXPECT_EQ(pending[1].Payload, R"({"cidr":"203.0.113.0/24"})");
  // An acknowledgement from another agent changes nothing.
  HeartbeatFacts facts;
  facts.Acked = {pending[0].ID, second.value()[1]};
  ASSERT_TRUE(s->RecordHeartbeat("a", facts, 20).ok());
  pending = s->Pending("a", 100).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, second.value()[0]);
  EXPECT_EQ(s->Pending("b", 100).value().size(), 1u);
  // Unknown agents queue nothing at all, also for the known ones listed.
  EXPECT_EQ(s->Enqueue({"b", "ghost"}, "resume", "", std::nullopt, 30).error().message(),
            "unknown agent \"ghost\"");
  EXPECT_EQ(s->Pending("b", 100).value().size(), 1u);
}

TEST(StoreTest, EndedOperatorPauseIsForgottenOnceTheAgentRuns) {
  ScratchDir dir;
  auto s = NewStore(dir);
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  ASSERT_TRUE(s->Enqueue({"a"}, "pause", "", 100, 10).ok());
  HeartbeatFacts paused;
  paused.Paused = true;
  ASSERT_TRUE(s->RecordHeartbeat("a", paused, 50).ok());
  ASSERT_TRUE(s->RecordHeartbeat("a", paused, 150).ok());  // ended, agent still paused
  EXPECT_EQ((*s->GetAgent("a").value()).PausedUntil, 100);
  ASSERT_TRUE(s->RecordHeartbeat("a", HeartbeatFacts{}, 160).ok());  // the report lags one beat
  ASSERT_TRUE(s->RecordHeartbeat("a", HeartbeatFacts{}, 170).ok());
  EXPECT_EQ((*s->GetAgent("a").value()).PausedUntil, 0);
}

TEST(StoreTest, NoncesAreRememberedForTheWindow) {
  ScratchDir dir;
  auto s = NewStore(dir);
  EXPECT_TRUE(s->RememberNonce("a", "n1", 100, 0).value());
  EXPECT_FALSE(s->RememberNonce("a", "n1", 101, 0).value());
  EXPECT_TRUE(s->RememberNonce("b", "n1", 101, 0).value());
  // Forgotten once older than the window.
  EXPECT_TRUE(s->RememberNonce("a", "n1", 800, 700).value());
}

TEST(StoreTest, EventsAreDeduplicatedAndFeedReputationAndFleetBans) {
  ScratchDir dir;
  auto s = NewStore(dir);
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(s->Enroll("t", Agent(id), 1).ok());
  const ReputationRule rule{2, 7};
  const int64_t now = 1000000;
  ASSERT_TRUE(s->AddFleetBan({"192.0.2.0/24", "rdp", "", 5}).ok());
  auto bans = s->IngestEvents("a", {Ban("u1", "203.0.113.0/24"), Ban("u1", "203.0.113.0/24")},
                              now, rule);
  ASSERT_TRUE(bans.ok());
  ASSERT_EQ(bans->size(), 1u);  // the fleet ban, once
  EXPECT_EQ((*bans)[0].CIDR, "192.0.2.0/24");
  EXPECT_EQ(s->ListEvents("a", 10).value().size(), 1u);
  // Sent once only.
  EXPECT_TRUE(s->IngestEvents("a", {}, now, rule).value().empty());
  // A second agent banning the same range makes it fleet reputation: the
  // third agent gets it (with the fleet ban), the two reporters do not.
  bans = s->IngestEvents("b", {Ban("u2", "203.0.113.0/24")}, now, rule);
  ASSERT_EQ(bans->size(), 1u);
  EXPECT_EQ((*bans)[0].CIDR, "192.0.2.0/24");
  bans = s->IngestEvents("c", {}, now, rule);
  ASSERT_EQ(bans->size(), 2u);
  EXPECT_EQ((*bans)[1].CIDR, "203.0.113.0/24");
  EXPECT_TRUE(s->IngestEvents("a", {}, now, rule).value().empty());
  auto rep = s->Reputation(now, rule).value();
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].Agents, 2);
  // Outside the window the range leaves the feed.
  EXPECT_TRUE(s->Reputation(now + 8 * 86400, rule).value().empty());
  // Repeats count as events, not as bans.
  wire::EventItem repeat = Ban("u3", "198.51.100.0/24");
  repeat.Repeat = true;
  ASSERT_TRUE(s->IngestEvents("c", {repeat}, now, {1, 7}).ok());
  const auto ranges = s->Reputation(now, {1, 7}).value();
  for (const auto& r : ranges) EXPECT_NE(r.CIDR, "198.51.100.0/24");
  auto agents = s->ListAgents(now - 10).value();
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].BansToday, 1);
  EXPECT_EQ(agents[2].BansToday, 0);
  ASSERT_TRUE(s->PruneEvents(now + 1).ok());
  EXPECT_TRUE(s->ListEvents("", 10).value().empty());
}

// Order of uploaded events and queued commands over many changes: the
// newest event first (within an upload, the later one), before and after
// old ones are pruned; a repeated event id inside one upload stored and
// counted once; commands delivered oldest first.
TEST(StoreTest, EventsAndCommandsKeepTheirOrderOverManyChanges) {
  ScratchDir dir;
  auto s = NewStore(dir);
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  const ReputationRule one{1, 7};
  std::vector<std::string> expected;  // newest first
  auto upload = [&](int first, int n, int64_t at) {
    std::vector<wire::EventItem> items;
    for (int i = first; i < first + n; ++i) {
      const std::string id = "e" + std::to_string(i);
      items.push_back(Ban(id, i % 2 ? "198.51.100." + std::to_string(i % 200) + "/32" : ""));
      expected.insert(expected.begin(), id);
    }
    // The upload's first event again at its end: skipped.
    items.push_back(items.front());
    ASSERT_TRUE(s->IngestEvents("a", items, at, one).ok());
  };
  upload(0, 300, 1000);
  upload(300, 300, 2000);
  auto listed = s->ListEvents("a", 1000).value();
  ASSERT_EQ(listed.size(), 600u);
  for (size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i].Item.UUID, expected[i]) << i;
  // The first upload goes; new events still come first.
  ASSERT_TRUE(s->PruneEvents(1500).ok());
  expected.resize(300);
  upload(600, 50, 3000);
  listed = s->ListEvents("", 1000).value();
  ASSERT_EQ(listed.size(), 350u);
  for (size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i].Item.UUID, expected[i]) << i;
  // Every odd event banned a /32 of its own, each reported by one agent.
  const auto reputation = s->Reputation(3000, one).value();
  EXPECT_EQ(reputation.size(), 100u);  // the odd /32s of the uploads not pruned
  for (const auto& r : reputation) EXPECT_EQ(r.Agents, 1) << r.CIDR;

  std::vector<std::string> queued;
  for (int i = 0; i < 150; ++i) {
    auto ids = s->Enqueue({"a"}, "resume", "", std::nullopt, 10 + i);
    ASSERT_TRUE(ids.ok());
    queued.push_back(ids->front());
  }
  HeartbeatFacts facts;
  facts.Acked.assign(queued.begin(), queued.begin() + 60);
  ASSERT_TRUE(s->RecordHeartbeat("a", facts, 500).ok());
  auto pending = s->Pending("a", 1000).value();
  ASSERT_EQ(pending.size(), 90u);
  for (size_t i = 0; i < pending.size(); ++i) EXPECT_EQ(pending[i].ID, queued[60 + i]) << i;
}

TEST(StoreTest, ChangesThatConcernHeldHeartbeatsLeaveWakeups) {
  ScratchDir dir;
  auto s = NewStore(dir);
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  const int64_t start = s->LastWakeup().value();
  ASSERT_TRUE(s->Enqueue({"a"}, "resume", "", 0, 10).ok());
  ASSERT_TRUE(s->SetSetting("policy", "{}", true).ok());
  ASSERT_TRUE(s->SetSetting("reputation_days", "3", false).ok());
  ASSERT_TRUE(s->SetLifecycle("a", kLifecycleSuspended).ok());
  auto w = s->WakeupsSince(start).value();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].AgentID, "a");
  EXPECT_EQ(w[1].AgentID, "*");
  EXPECT_EQ(w[2].AgentID, "a");
  EXPECT_EQ(s->WakeupsSince(w[2].Seq).value().size(), 0u);
}

TEST(StoreTest, ReopensWholeAndRefusesANewerSchema) {
  ScratchDir dir;
  {
    auto s = NewStore(dir);
    ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
    ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
    ASSERT_TRUE(s->Enqueue({"a"}, "pause", "", 10, 1).ok());
    EXPECT_EQ(s->SchemaVersion().value(), 1);
  }
  {
    auto s = NewStore(dir);
    EXPECT_EQ(s->Pending("a", 10).value().size(), 1u);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.Path("cabinet.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto again = OpenSqliteStore(dir.Path("cabinet.db"));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("schema version 99 is newer"), std::string::npos);
}

}  // namespace
}  // namespace kestrom::cabinet
