// Both stores, the embedded one and PostgreSQL, through one suite: tokens
// and claims, enrollment with restored bans, the command queue, nonces,
// event de-duplication with reputation and fleet bans, wake-ups, schema
// version and migrations, and atomic changes under concurrent callers.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "cabinet/cabinet_fixture.h"
#include "cabinet/store/pg_fixture.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {
namespace {

using testing::PgCluster;
using testing::ScratchDir;

// One back end per instance of the suite; every test gets an empty store.
class StoreTest : public testing::BackendTest {
 protected:
  // Opens the test's store (again): a new connection or file handle on the
  // same data.
  base::Result<std::shared_ptr<Store>> TryOpen(bool migrate = true) {
    return Postgres() ? OpenPostgresStore(url_, migrate)
                      : OpenSqliteStore(dir_.Path("cabinet.db"), migrate);
  }
  std::shared_ptr<Store> Open() {
    auto s = TryOpen();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s.value() : nullptr;
  }

  // Runs SQL behind the store's back.
  void Raw(const std::string& sql) {
    (void)testing::SqlBehindTheStore(Postgres() ? url_ : "", dir_.Path("cabinet.db"), sql);
  }
  void ForceSchemaVersion(int64_t v) {
    Raw(Postgres() ? base::Sprintf("UPDATE cabinet_schema SET version = %d", v)
                   : base::Sprintf("PRAGMA user_version=%d", v));
  }

};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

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

TEST_P(StoreTest, TokensAreSpentAndExpire) {
  auto s = Open();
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

// A machine fingerprint alone never revokes: a second enrollment of a
// known machine (a cloned server) gets an agent of its own and names the
// one already there; only an enrollment naming the agent it replaces (the
// caller proved its key) revokes it and restores its bans.
TEST_P(StoreTest, ReenrollingAMachineRevokesOnlyTheAgentItReplaces) {
  auto s = Open();
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("old", "fp1"), 1).ok());
  ASSERT_TRUE(s->IngestEvents("old", {Ban("e1", "203.0.113.0/24"), Ban("e2", "198.51.100.0/24")},
                              10, {})
                  .ok());
  auto clone = s->Enroll("t", Agent("clone", "fp1"), 20);
  ASSERT_TRUE(clone.ok());
  EXPECT_TRUE(clone->RestoreBans.empty());
  EXPECT_EQ(clone->SameMachine, (std::vector<std::string>{"old"}));
  EXPECT_EQ((*s->GetAgent("old").value()).Lifecycle, kLifecycleActive);
  EXPECT_EQ((*s->GetAgent("clone").value()).Lifecycle, kLifecycleActive);

  // Naming an agent of another machine, an unknown one or a revoked one
  // replaces nothing and enrolls nothing.
  ASSERT_TRUE(s->Enroll("t", Agent("elsewhere", "fp2"), 25).ok());
  ASSERT_TRUE(s->SetLifecycle("elsewhere", kLifecycleRevoked).ok());
  for (const char* target : {"old", "nobody", "elsewhere"}) {
    const std::string fp = std::string(target) == "old" ? "fp2" : "fp1";
    auto r = s->Enroll("t", Agent(std::string("bad-") + target, fp), 26, target);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().message(), "the replaced agent does not match");
    EXPECT_FALSE(s->GetAgent(std::string("bad-") + target).value().has_value());
  }
  EXPECT_EQ((*s->GetAgent("old").value()).Lifecycle, kLifecycleActive);

  auto replaced = s->Enroll("t", Agent("new", "fp1"), 30, "old");
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(replaced->RestoreBans, (std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/24"}));
  EXPECT_EQ(replaced->SameMachine, (std::vector<std::string>{"clone"}));
  EXPECT_EQ((*s->GetAgent("old").value()).Lifecycle, kLifecycleRevoked);
  EXPECT_EQ((*s->GetAgent("new").value()).Lifecycle, kLifecycleActive);
  EXPECT_EQ((*s->GetAgent("clone").value()).Lifecycle, kLifecycleActive);
  // Another machine restores nothing and meets nobody.
  auto other = s->Enroll("t", Agent("other", "fp3"), 40).value();
  EXPECT_TRUE(other.RestoreBans.empty());
  EXPECT_TRUE(other.SameMachine.empty());
}

TEST_P(StoreTest, CommandsRideUntilAcknowledgedInOrder) {
  auto s = Open();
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
  // Pruning drops acknowledged commands older than its limit; a pending
  // one stays, however old, and so does one acknowledged later.
  auto late = s->Enqueue({"a"}, "resume", "", std::nullopt, 12);
  ASSERT_TRUE(late.ok());
  facts.Acked = {late.value()[0]};
  ASSERT_TRUE(s->RecordHeartbeat("a", facts, 40).ok());
  ASSERT_TRUE(s->PruneEvents(30).ok());
  std::vector<std::string> kept;
  const auto listed = s->Commands("a", 100);
  ASSERT_TRUE(listed.ok());
  for (const auto& c : listed.value()) kept.push_back(c.ID);
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = {second.value()[0], late.value()[0]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  EXPECT_EQ(s->Pending("a", 100).value().size(), 1u);
  EXPECT_EQ(s->Pending("b", 100).value().size(), 1u);
}

TEST_P(StoreTest, EndedOperatorPauseIsForgottenOnceTheAgentRuns) {
  auto s = Open();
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

TEST_P(StoreTest, NoncesAreRememberedForTheWindow) {
  auto s = Open();
  EXPECT_TRUE(s->RememberNonce("a", "n1", 100, 0).value());
  EXPECT_FALSE(s->RememberNonce("a", "n1", 101, 0).value());
  EXPECT_TRUE(s->RememberNonce("b", "n1", 101, 0).value());
  // Forgotten once older than the window.
  EXPECT_TRUE(s->RememberNonce("a", "n1", 800, 700).value());
}

TEST_P(StoreTest, EventsAreDeduplicatedAndFeedReputationAndFleetBans) {
  auto s = Open();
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
TEST_P(StoreTest, EventsAndCommandsKeepTheirOrderOverManyChanges) {
  auto s = Open();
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

TEST_P(StoreTest, ChangesThatConcernHeldHeartbeatsLeaveWakeups) {
  auto s = Open();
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

TEST_P(StoreTest, ReopensWholeAndRefusesANewerSchema) {
  {
    auto s = Open();
    ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
    ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
    ASSERT_TRUE(s->Enqueue({"a"}, "pause", "", 10, 1).ok());
    EXPECT_EQ(s->SchemaVersion().value(), kStoreSchemaVersion);
  }
  {
    auto s = Open();
    EXPECT_EQ(s->Pending("a", 10).value().size(), 1u);
  }
  ForceSchemaVersion(99);
  for (bool migrate : {true, false}) {
    auto again = TryOpen(migrate);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("schema version 99 is newer than this cabinet knows"),
              std::string::npos)
        << again.error().message();
  }
}

TEST_P(StoreTest, WithoutMigrationAnEmptyStoreStaysAtVersionZero) {
  {
    auto s = TryOpen(false);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s.value()->SchemaVersion().value(), 0);
  }
  auto s = Open();
  EXPECT_EQ(s->SchemaVersion().value(), kStoreSchemaVersion);
}

// A store a version-1 cabinet left (before the attempt counters) is
// brought up to date at the next open, its data kept; without migration it
// stays as it is.
TEST_P(StoreTest, AnOlderSchemaIsMigratedAtOpenAndKeepsItsData) {
  {
    auto s = Open();
    ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
    ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  }
  Raw("DROP TABLE attempts; DROP TABLE event_hours; DROP TABLE event_hours_fleet");
  Raw("DROP TABLE release_chunks");
  Raw("ALTER TABLE agents DROP COLUMN protection");
  if (Postgres()) {
    Raw("DROP FUNCTION cabinet_event_hours_add CASCADE; "
        "DROP FUNCTION cabinet_event_hours_remove CASCADE");
  } else {
    Raw("DROP INDEX commands_seq");
  }
  ForceSchemaVersion(1);
  {
    auto old = TryOpen(false);
    ASSERT_TRUE(old.ok()) << old.error().message();
    EXPECT_EQ(old.value()->SchemaVersion().value(), 1);
    EXPECT_FALSE(old.value()->CountAttempt("k", 1).ok());
  }
  auto s = Open();
  EXPECT_EQ(s->SchemaVersion().value(), kStoreSchemaVersion);
  EXPECT_EQ(s->CountAttempt("k", 1).value(), 1);
  EXPECT_TRUE(s->GetAgent("a").value().has_value());
}

// Attempt counters are shared by every node and kept per period.
TEST_P(StoreTest, AttemptsAreCountedAcrossNodesPerPeriod) {
  auto a = Open();
  auto b = Open();
  EXPECT_EQ(a->CountAttempt("enroll 192.0.2.1", 10).value(), 1);
  EXPECT_EQ(b->CountAttempt("enroll 192.0.2.1", 10).value(), 2);
  EXPECT_EQ(a->CountAttempt("enroll 192.0.2.2", 10).value(), 1);
  EXPECT_EQ(b->CountAttempt("enroll 192.0.2.1", 11).value(), 1);
  EXPECT_EQ(a->CountAttempt("enroll 192.0.2.1", 10).value(), 3);
}

// An upload larger than one statement's worth of rows is stored whole,
// each event id once (also when an id repeats inside the upload), and each
// banned range counts once for the agent.
TEST_P(StoreTest, ALargeUploadIsStoredWholeAndOnce) {
  auto s = Open();
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  std::vector<wire::EventItem> events;
  for (int i = 0; i < 1201; ++i) {
    events.push_back(Ban("e" + std::to_string(i), "198.51." + std::to_string(i % 3) + ".0/24"));
  }
  events.push_back(Ban("e0", "192.0.2.0/24"));  // a repeated id: the first one stands
  ASSERT_TRUE(s->IngestEvents("a", events, 1000000, {1, 7}).ok());
  EXPECT_EQ(s->ListEvents("a", 5000).value().size(), 1201u);
  EXPECT_EQ(s->ListAgents(0).value()[0].BansToday, 1201);
  const auto rep = s->Reputation(1000000, {1, 7}).value();
  ASSERT_EQ(rep.size(), 3u);
  for (const auto& r : rep) EXPECT_EQ(r.Agents, 1) << r.CIDR;
  // The same upload again adds nothing.
  ASSERT_TRUE(s->IngestEvents("a", events, 1000001, {1, 7}).ok());
  EXPECT_EQ(s->ListEvents("", 5000).value().size(), 1201u);
}

// Nodes starting together: every one of them opens the store, each
// migration step runs once (a second run would fail on its CREATE TABLE),
// and the schema ends at this program's version.
TEST_P(StoreTest, NodesMigratingAtOnceApplyEachStepOnce) {
  constexpr int kNodes = 4;
  std::vector<std::string> errors(kNodes);
  {
    std::vector<std::jthread> nodes;
    for (int i = 0; i < kNodes; ++i) {
      nodes.emplace_back([&, i] {
        auto s = TryOpen();
        if (!s.ok()) errors[i] = s.error().message();
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Open()->SchemaVersion().value(), kStoreSchemaVersion);
}

// Invariant: however enrollments interleave, across connections (nodes),
// a token with N uses enrolls exactly N agents, and a claim yields exactly
// its uses in tokens.
TEST_P(StoreTest, ConcurrentEnrollmentsSpendATokenExactlyItsUses) {
  auto first = Open();
  ASSERT_TRUE(first->CreateToken({"three", 3, 0, 0, ""}).ok());
  ASSERT_TRUE(first->CreateClaim({"claim", 2, 0, 0, ""}).ok());
  constexpr int kCallers = 8;
  std::atomic<int> enrolled{0}, redeemed{0}, other_errors{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto s = i % 2 == 0 ? first : Open();  // some share a store, some are other nodes
        if (s == nullptr) return;
        auto r = s->Enroll("three", Agent("a" + std::to_string(i)), 10);
        if (r.ok()) {
          ++enrolled;
        } else if (r.error().message() != "token used up") {
          ++other_errors;
        }
        base::Error e = s->RedeemClaim("claim", {"t" + std::to_string(i), 1, 0, 0, ""}, 10);
        if (e.ok()) {
          ++redeemed;
        } else if (e.message() != "claim used up") {
          ++other_errors;
        }
      });
    }
  }
  EXPECT_EQ(enrolled.load(), 3);
  EXPECT_EQ(redeemed.load(), 2);
  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_EQ(first->ListAgents(0).value().size(), 3u);
}

// Invariant: a nonce is accepted exactly once, whichever node sees it.
TEST_P(StoreTest, AReplayedNonceIsRefusedOnEveryNode) {
  std::vector<std::shared_ptr<Store>> nodes = {Open(), Open(), Open()};
  std::atomic<int> fresh{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&, i] {
        auto r = nodes[i % nodes.size()]->RememberNonce("a", "same", 100, 0);
        if (r.ok() && r.value()) ++fresh;
      });
    }
  }
  EXPECT_EQ(fresh.load(), 1);
}

// Every value reaches SQL as data: quotes, statement separators and
// comment marks are stored and returned as given.
TEST_P(StoreTest, HostileTextIsStoredAsData) {
  auto s = Open();
  const std::string nasty[] = {"'; DROP TABLE agents; --", "\"$1\" ?", "a\\'b", "ü\u00e9 \t\n",
                               std::string(100000, 'x')};
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  for (size_t i = 0; i < std::size(nasty); ++i) {
    AgentRecord a = Agent("id" + std::to_string(i));
    a.Hostname = nasty[i];
    ASSERT_TRUE(s->Enroll("t", a, 1).ok());
    ASSERT_TRUE(s->SetSetting("k" + std::to_string(i), nasty[i], false).ok());
    EXPECT_EQ((*s->GetAgent(a.ID).value()).Hostname, nasty[i]);
    EXPECT_EQ(*s->GetSetting("k" + std::to_string(i)).value(), nasty[i]);
  }
  EXPECT_FALSE(s->GetAgent(nasty[0]).value().has_value());
  EXPECT_EQ(s->ListAgents(0).value().size(), std::size(nasty));
}

// A published build's bytes are kept whole by the store, in as many
// pieces as they take, every byte value included; a published version is
// never replaced, and a build no version names (withdrawn) is dropped.
TEST_P(StoreTest, PublishedBuildsAreKeptWholeAndNeverReplaced) {
  auto s = Open();
  std::string big(2 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  const std::string sizes[] = {"M", std::string(1 << 20, 'Z'), big};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string sha = base::Sprintf("%064d", i + 1);
    ASSERT_TRUE(s->PublishRelease({"1.0." + std::to_string(i), sha, 0, "", 10}, sizes[i]).ok());
    auto back = Open()->ReleaseBytes(sha);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(back->value().size(), sizes[i].size());
    EXPECT_TRUE(back->value() == sizes[i]) << "build " << i;
  }
  auto list = s->ListReleases().value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(list[2].Path, "");
  // 1.0.0 cannot be published again, with other bytes: it stays as it was.
  const std::string other = std::string(64, 'e');
  base::Error again = s->PublishRelease({"1.0.0", other, 0, "", 11}, "MZ2");
  EXPECT_EQ(again.message(), "release exists");
  EXPECT_EQ(s->ReleaseBytes(base::Sprintf("%064d", 1)).value().value_or(""), "M");
  EXPECT_FALSE(s->ReleaseBytes(other).value().has_value());
  EXPECT_EQ(s->ListReleases().value().size(), 3u);
  EXPECT_FALSE(s->ReleaseBytes(std::string(64, 'f')).value().has_value());
  // Withdrawn, its bytes go; a second version naming the same build keeps them.
  ASSERT_TRUE(s->PublishRelease({"1.0.9", base::Sprintf("%064d", 2), 0, "", 12}, sizes[1]).ok());
  EXPECT_TRUE(s->WithdrawRelease("1.0.0", 0).value());
  EXPECT_FALSE(s->ReleaseBytes(base::Sprintf("%064d", 1)).value().has_value());
  EXPECT_TRUE(s->WithdrawRelease("1.0.1", 0).value());
  EXPECT_TRUE(s->ReleaseBytes(base::Sprintf("%064d", 2)).value().has_value());
  EXPECT_FALSE(s->WithdrawRelease("1.0.1", 0).value()) << "already withdrawn";
  EXPECT_EQ(s->ListReleases().value().size(), 2u);
  // A build recorded with a file keeps no bytes in the store.
  ASSERT_TRUE(s->AddRelease({"0.9", std::string(64, 'a'), 3, dir_.Path("x.exe"), 1}).ok());
  EXPECT_FALSE(s->ReleaseBytes(std::string(64, 'a')).value().has_value());
  // A piece lost behind the store's back is reported, never glossed over.
  Raw(base::Sprintf("DELETE FROM release_chunks WHERE sha256 = '%064d' AND n = 1", 3));
  auto cut = s->ReleaseBytes(base::Sprintf("%064d", 3));
  EXPECT_FALSE(cut.ok());
}

// A release an update command names cannot be withdrawn while the
// command waits, nor within the grace after its acknowledgement (the
// agent may still be fetching the build); then it can, bytes and all.
TEST_P(StoreTest, AReleaseBeingFetchedIsNotWithdrawn) {
  auto s = Open();
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  const std::string sha(64, 'c');
  ASSERT_TRUE(s->PublishRelease({"2.0.0", sha, 0, "", 5}, "MZ build").ok());
  auto queued = s->Enqueue({"a"}, "update_agent",
                           R"({"version":"2.0.0","url":"https://x/releases/)" + sha + R"(/kestrom.exe","sha256":")" + sha + R"("})",
                           std::nullopt, 10);
  ASSERT_TRUE(queued.ok());
  // Another build's command does not hold this one.
  ASSERT_TRUE(s->Enqueue({"a"}, "update_agent", R"({"sha256":")" + std::string(64, 'd') + R"("})", std::nullopt, 10).ok());
  EXPECT_EQ(s->WithdrawRelease("2.0.0", 0).error().message(), "release in use");
  HeartbeatFacts facts;
  facts.Acked = {queued.value()[0]};
  ASSERT_TRUE(s->RecordHeartbeat("a", facts, 100).ok());
  EXPECT_EQ(s->WithdrawRelease("2.0.0", 100).error().message(), "release in use") << "acknowledged within the grace";
  EXPECT_TRUE(s->ReleaseBytes(sha).value().has_value());
  auto acked_at = s->Commands("a", 10).value();
  int64_t at = 0;
  for (const auto& c : acked_at) at = std::max(at, c.AckedAt);
  ASSERT_GT(at, 0);
  EXPECT_TRUE(s->WithdrawRelease("2.0.0", at + 1).value());
  EXPECT_FALSE(s->ReleaseBytes(sha).value().has_value());
  EXPECT_TRUE(s->ListReleases().value().empty());
}

// Enrollment tokens and claims are listed with their kind and revoked by
// the first digits of their digest, never by a shorter or a wild prefix.
TEST_P(StoreTest, TokensAreListedAndRevokedById) {
  auto s = Open();
  const std::string a(64, 'a'), b = std::string(63, 'b') + "1";
  ASSERT_TRUE(s->CreateToken({a, 2, 0, 1, "rack"}).ok());
  ASSERT_TRUE(s->CreateClaim({b, -1, 99, 2, "msi"}).ok());
  auto list = s->ListTokens().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Hash, a);
  EXPECT_FALSE(list[0].Claim);
  EXPECT_EQ(list[0].Label, "rack");
  EXPECT_TRUE(list[1].Claim);
  EXPECT_EQ(list[1].ExpiresAt, 99);
  for (const std::string& bad : {std::string("aaaa"), std::string("%%%%%%%%%%%%"), std::string("aaaaaaaaaaa_"), a}) {
    EXPECT_FALSE(s->RevokeToken(bad).value()) << bad;
  }
  EXPECT_TRUE(s->RevokeToken(a.substr(0, kTokenIdLength)).value());
  EXPECT_EQ(s->Enroll(a, Agent("x"), 1).error().message(), "unknown token");
  EXPECT_EQ(s->ListTokens().value().size(), 1u);
}

// An upload's text reaches the database as data whatever it holds: array
// punctuation, quotes, backslashes, the word NULL, long values. Each
// event comes back as sent.
TEST_P(StoreTest, HostileEventTextIsStoredAsData) {
  auto s = Open();
  const std::string nasty[] = {"NULL", "{a,b}", "\"q\"", "a\\\\b\\", "x\",\"y", "'; DROP TABLE events; --",
                               "", " ", "ü\u00e9\t\n}", std::string(20000, '{')};
  std::vector<wire::EventItem> events;
  for (size_t i = 0; i < std::size(nasty); ++i) {
    events.push_back({nasty[i] + "#" + std::to_string(i), nasty[i], "", nasty[i], nasty[i],
                      static_cast<int64_t>(i), static_cast<int64_t>(i), i % 2 == 0});
  }
  ASSERT_TRUE(s->IngestEvents("a\"}", events, 5, {3, 7}).ok());
  const auto got = s->ListEvents("a\"}", 100).value();
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = got[events.size() - 1 - i].Item;  // newest first
    EXPECT_EQ(e.UUID, events[i].UUID);
    EXPECT_EQ(e.IP, events[i].IP);
    EXPECT_EQ(e.Service, events[i].Service);
    EXPECT_EQ(e.Reason, events[i].Reason);
    EXPECT_EQ(e.TSUnix, events[i].TSUnix);
    EXPECT_EQ(e.Repeat, events[i].Repeat);
  }
}

}  // namespace
}  // namespace kestrom::cabinet

namespace kestrom::cabinet {
namespace {

// Three rogue agents reporting the whole internet make no consensus: the
// reports wider than an agent bans never enter it, revoked and suspended
// agents never count, and the operator can drop a consensus range or
// block-list it for good.
TEST_P(StoreTest, ConsensusCountsOnlyActiveAgentsAndTheOperatorsHold) {
  auto s = Open();
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  for (const char* id : {"r1", "r2", "r3", "victim", "h1", "h2"}) {
    ASSERT_TRUE(s->Enroll("t", Agent(id), 1).ok());
  }
  const ReputationRule rule{3, 7};
  const int64_t now = 1000000;
  int n = 0;
  auto report = [&](const std::string& agent, const std::string& cidr) {
    auto r = s->IngestEvents(agent, {Ban("u" + std::to_string(n++), cidr)}, now, rule);
    EXPECT_TRUE(r.ok()) << r.error().message();
  };
  // Reports stored before the cabinet refused wide ones, as rogues made
  // them: never part of the consensus.
  for (const char* rogue : {"r1", "r2", "r3"}) {
    report(rogue, "0.0.0.0/0");
    report(rogue, "::/0");
    report(rogue, "10.0.0.0/8");
    report(rogue, "198.51.100.0/24");
  }
  auto cidrs = [&](const std::vector<wire::CIDRBan>& bans) {
    std::vector<std::string> out;
    for (const auto& b : bans) out.push_back(b.CIDR);
    return out;
  };
  auto reputation = [&]() {
    std::vector<std::string> out;
    const auto ranges = s->Reputation(now, rule).value();
    for (const auto& r : ranges) out.push_back(r.CIDR);
    return out;
  };
  EXPECT_EQ(reputation(), (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_EQ(cidrs(s->IngestEvents("victim", {}, now, rule).value()),
            (std::vector<std::string>{"198.51.100.0/24"}));

  // One rogue revoked, one suspended: two active reporters are not three.
  report("h1", "203.0.113.0/24");
  report("r1", "203.0.113.0/24");
  report("r2", "203.0.113.0/24");
  ASSERT_TRUE(s->SetLifecycle("r1", kLifecycleRevoked).ok());
  ASSERT_TRUE(s->SetLifecycle("r2", kLifecycleSuspended).ok());
  EXPECT_TRUE(reputation().empty());
  const auto sent = s->IngestEvents("h2", {}, now, rule).value();
  for (const auto& b : sent) EXPECT_NE(b.CIDR, "203.0.113.0/24");
  report("h2", "203.0.113.0/24");
  report("r3", "203.0.113.0/24");
  EXPECT_EQ(reputation(), (std::vector<std::string>{"203.0.113.0/24"}));

  // Dropped: gone until agents report it again.
  EXPECT_TRUE(s->DropConsensus("203.0.113.0/24").value());
  EXPECT_FALSE(s->DropConsensus("203.0.113.0/24").value());
  EXPECT_TRUE(reputation().empty());
  // Blocked: however many agents report it again.
  ASSERT_TRUE(s->BlockConsensus({"203.0.113.0/24", "", "a shared proxy", now}).ok());
  for (const char* id : {"h1", "h2", "r3", "victim"}) report(id, "203.0.113.0/24");
  EXPECT_TRUE(reputation().empty());
  auto blocks = s->ListConsensusBlocks().value();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].CIDR, "203.0.113.0/24");
  EXPECT_EQ(blocks[0].Note, "a shared proxy");
  EXPECT_TRUE(s->UnblockConsensus("203.0.113.0/24").value());
  EXPECT_FALSE(s->UnblockConsensus("203.0.113.0/24").value());
  EXPECT_TRUE(s->ListConsensusBlocks().value().empty());
  // Unblocked, the reports made since count again.
  EXPECT_EQ(reputation(), (std::vector<std::string>{"203.0.113.0/24"}));
}

// The operator's fleet bans and blocklist reach every agent: none may be
// wider than /8 or /32.
TEST_P(StoreTest, FleetRangesWiderThanTheAgentsTakeAreRefused) {
  auto s = Open();
  for (const char* wide : {"0.0.0.0/0", "::/0", "10.0.0.0/7", "2001:db8::/31", "::ffff:0.0.0.0/96"}) {
    base::Error ban = s->AddFleetBan({wide, "rdp", "", 1});
    EXPECT_NE(ban.message().find("at most /8 (IPv4) or /32 (IPv6)"), std::string::npos) << wide;
    EXPECT_FALSE(s->AddBlock({wide, "", "", 1}).ok()) << wide;
  }
  EXPECT_TRUE(s->ListFleetBans().value().empty());
  EXPECT_TRUE(s->ListBlocks().value().empty());
  EXPECT_TRUE(s->AddFleetBan({"10.0.0.0/8", "rdp", "", 1}).ok());
  EXPECT_TRUE(s->AddBlock({"2001:db8::/32", "", "", 1}).ok());
}

// Events are an agent's own: another agent's event with the same id is
// stored, counted and feeds the consensus; the same agent's repeat is not.
TEST_P(StoreTest, EventIdsArePerAgent) {
  auto s = Open();
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  for (const char* id : {"a", "b"}) ASSERT_TRUE(s->Enroll("t", Agent(id), 1).ok());
  ASSERT_TRUE(s->IngestEvents("a", {Ban("same", "203.0.113.0/24")}, 100, {2, 7}).ok());
  ASSERT_TRUE(s->IngestEvents("b", {Ban("same", "203.0.113.0/24")}, 100, {2, 7}).ok());
  ASSERT_TRUE(s->IngestEvents("b", {Ban("same", "198.51.100.0/24")}, 100, {2, 7}).ok());
  EXPECT_EQ(s->ListEvents("a", 10).value().size(), 1u);
  auto b = s->ListEvents("b", 10).value();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Item.CIDR, "203.0.113.0/24");
  auto rep = s->Reputation(100, {2, 7}).value();
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].Agents, 2);
}

// A store made when event ids were global is migrated with every event,
// in its order, and then takes another agent's event with a known id.
TEST_P(StoreTest, MigratingToPerAgentEventIdsKeepsTheEvents) {
  {
    auto s = Open();
    ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
    for (const char* id : {"a", "b"}) ASSERT_TRUE(s->Enroll("t", Agent(id), 1).ok());
    for (int i = 0; i < 30; ++i) {
      const std::string agent = i % 3 == 0 ? "b" : "a";
      ASSERT_TRUE(s->IngestEvents(agent, {Ban("m" + std::to_string(i), "203.0.113.0/24")}, 100 + i,
                                  {})
                      .ok());
    }
  }
  const auto before = Open()->ListEvents("", 100).value();
  if (Postgres()) {
    Raw("ALTER TABLE events DROP CONSTRAINT events_pkey; ALTER TABLE events ADD PRIMARY KEY (uuid); "
        "DROP TABLE consensus_blocks; DROP TABLE event_budget");
  } else {
    Raw("CREATE TABLE old_events (uuid TEXT PRIMARY KEY, agent_id TEXT NOT NULL, ip TEXT NOT NULL, "
        "cidr TEXT NOT NULL, service TEXT NOT NULL, reason TEXT NOT NULL, ts INTEGER NOT NULL, "
        "attempts INTEGER NOT NULL, repeat INTEGER NOT NULL, received_at INTEGER NOT NULL, "
        "seq INTEGER NOT NULL); "
        "INSERT INTO old_events (rowid, uuid, agent_id, ip, cidr, service, reason, ts, attempts, "
        "repeat, received_at, seq) SELECT rowid, uuid, agent_id, ip, cidr, service, reason, ts, "
        "attempts, repeat, received_at, seq FROM events; DROP TABLE events; "
        "ALTER TABLE old_events RENAME TO events; "
        "CREATE INDEX events_agent ON events (agent_id, received_at); "
        "CREATE INDEX events_received ON events (received_at); "
        "DROP TABLE consensus_blocks; DROP TABLE event_budget");
  }
  ForceSchemaVersion(6);
  auto s = Open();
  EXPECT_EQ(s->SchemaVersion().value(), kStoreSchemaVersion);
  const auto after = s->ListEvents("", 100).value();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].AgentID, before[i].AgentID) << i;
    EXPECT_EQ(after[i].Item.UUID, before[i].Item.UUID) << i;
    EXPECT_EQ(after[i].ReceivedAt, before[i].ReceivedAt) << i;
  }
  ASSERT_TRUE(s->IngestEvents("a", {Ban("m0", "192.0.2.0/24")}, 600, {}).ok());
  auto a = s->ListEvents("a", 100).value();
  ASSERT_EQ(a.size(), 21u);
  EXPECT_EQ(a[0].Item.UUID, "m0");
  EXPECT_EQ(a[0].ReceivedAt, 600);
  // The new tables came with the step.
  EXPECT_TRUE(s->ListConsensusBlocks().ok());
  EXPECT_TRUE(s->ChargeEvents("a", 1, 600, {}).value());
}

// The event budget: an hour's and a day's allowance per agent, refused
// whole (nothing counted) when an upload would pass either.
TEST_P(StoreTest, EventBudgetIsPerAgentPerHourAndDay) {
  auto s = Open();
  const EventBudget budget{100, 250};
  const int64_t t0 = 36000 * 100;  // the start of an hour
  EXPECT_TRUE(s->ChargeEvents("a", 60, t0, budget).value());
  EXPECT_FALSE(s->ChargeEvents("a", 41, t0 + 10, budget).value());
  EXPECT_TRUE(s->ChargeEvents("a", 40, t0 + 3599, budget).value());
  EXPECT_FALSE(s->ChargeEvents("a", 1, t0 + 3599, budget).value());
  // Another agent has its own.
  EXPECT_TRUE(s->ChargeEvents("b", 100, t0, budget).value());
  // The next hour has a fresh hour's allowance, but the day's is shared.
  EXPECT_TRUE(s->ChargeEvents("a", 100, t0 + 3600, budget).value());
  EXPECT_FALSE(s->ChargeEvents("a", 51, t0 + 7200, budget).value());
  EXPECT_TRUE(s->ChargeEvents("a", 50, t0 + 7200, budget).value());
  EXPECT_FALSE(s->ChargeEvents("a", 1, t0 + 7200, budget).value());
  // A day after the first hour, its count has gone.
  EXPECT_TRUE(s->ChargeEvents("a", 100, t0 + 86400, budget).value());
  // Nothing larger than the allowance ever passes.
  EXPECT_FALSE(s->ChargeEvents("c", 101, t0, budget).value());
}

// Concurrent uploads of one agent on several nodes never pass its budget
// together: the check and the count are one step.
TEST_P(StoreTest, EventBudgetHoldsUnderConcurrentCharges) {
  constexpr int kNodes = 4, kTries = 25;
  std::vector<std::shared_ptr<Store>> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(Open());
  std::atomic<int64_t> granted{0};
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < kNodes; ++n) {
      threads.emplace_back([&, n] {
        for (int i = 0; i < kTries; ++i) {
          auto r = nodes[static_cast<size_t>(n)]->ChargeEvents("a", 7, 7200, {100, 1000});
          ASSERT_TRUE(r.ok()) << r.error().message();
          if (r.value()) granted += 7;
        }
      });
    }
  }
  EXPECT_EQ(granted.load(), 98);  // 14 charges of 7 fit in 100
}

// Reactivation after a suspension says active once, as an ended operator
// pause does, so the pause the suspension caused on the agent ends; an
// agent that was never suspended keeps its own pause.
TEST_P(StoreTest, ReactivationEndsThePauseOfTheSuspension) {
  auto s = Open();
  ASSERT_TRUE(s->CreateToken({"t", -1, 0, 0, ""}).ok());
  ASSERT_TRUE(s->Enroll("t", Agent("a"), 1).ok());
  ASSERT_TRUE(s->SetLifecycle("a", kLifecycleSuspended).ok());
  EXPECT_EQ(s->GetAgent("a").value()->PausedUntil, 0);
  ASSERT_TRUE(s->SetLifecycle("a", kLifecycleActive).ok());
  const int64_t ended = s->GetAgent("a").value()->PausedUntil;
  EXPECT_GT(ended, 0);
  EXPECT_LE(ended, 100);
  // Once the agent runs again the mark is forgotten.
  HeartbeatFacts running;
  ASSERT_TRUE(s->RecordHeartbeat("a", running, 100).ok());
  EXPECT_EQ(s->GetAgent("a").value()->PausedUntil, 0);
  // Active to active is no reactivation.
  ASSERT_TRUE(s->SetLifecycle("a", kLifecycleActive).ok());
  EXPECT_EQ(s->GetAgent("a").value()->PausedUntil, 0);
  // An operator pause in force stays in force.
  ASSERT_TRUE(s->Enqueue({"a"}, "pause", "", 5000, 100).ok());
  ASSERT_TRUE(s->SetLifecycle("a", kLifecycleSuspended).ok());
  ASSERT_TRUE(s->SetLifecycle("a", kLifecycleActive).ok());
  EXPECT_EQ(s->GetAgent("a").value()->PausedUntil, 5000);
}

}  // namespace
}  // namespace kestrom::cabinet

namespace kestrom::cabinet {
namespace {

// Two nodes storing uploads of one agent that share their event ids, each
// listing them in the opposite order (an agent retrying on another node
// while the first upload is still being stored): every upload is stored,
// none fails on a deadlock, and each id is stored once.
TEST_P(StoreTest, UploadsSharingIdsInOppositeOrdersNeverDeadlock) {
  constexpr int kRounds = 12, kEvents = 400;
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<wire::EventItem> up, down;
    for (int i = 0; i < kEvents; ++i) {
      wire::EventItem e{base::Sprintf("r%d-%04d", round, i), "203.0.113.9",
                        base::Sprintf("10.%d.%d.0/24", round, i % 200), "rdp", "t", 7200 + i, 1,
                        false};
      up.push_back(e);
    }
    down.assign(up.rbegin(), up.rend());
    std::barrier start(2);
    auto run = [&](Store& s, const std::vector<wire::EventItem>& batch) {
      start.arrive_and_wait();
      auto r = s.IngestEvents("agent", batch, 7200 + round, {2, 7});
      if (!r.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        if (first_error.empty()) first_error = r.error().message();
        ++failures;
      }
    };
    {
      std::jthread t1([&] { run(*a, up); });
      std::jthread t2([&] { run(*b, down); });
    }
  }
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(a->ListEvents("agent", kRounds * kEvents * 2).value().size(),
            static_cast<size_t>(kRounds * kEvents));
  if (Postgres()) {
    // Not one deadlock to retry, either: the rows are locked in one order.
    // (The server's count may lag a deadlock, never show one that did not
    // happen.)
    EXPECT_EQ(testing::SqlBehindTheStore(
                  url_, "", "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"),
              "0");
  }
}

}  // namespace
}  // namespace kestrom::cabinet
