// Both panel stores, the embedded one and PostgreSQL, through one suite:
// operators, sessions with expiry and log-out-everywhere, API tokens, login
// failure counters, the audit log, forgotten agents, the fleet views over
// events stored through Store, and two nodes sharing one database.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cabinet/cabinet_fixture.h"
#include "cabinet/store/panel_store.h"
#include "cabinet/store/pg_fixture.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {
namespace {

using testing::PgCluster;
using testing::ScratchDir;

// Runs one suite against the SQLite and the PostgreSQL panel store, with the back end as the test
// parameter. SetUp opens the main store and then the panel store on the same data; tests upload
// events through the first and read them back through the second. Further handles from Open and
// OpenStore play other nodes, and Query reaches the data directly. The per-hour counts are checked
// in two ways: CountMismatches recounts the stored events in SQL, and a property test compares
// charts and day counts with a model in memory.
class PanelStoreTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so it has to be looked for
    // here.
    if (HasFatalFailure()) return;
    // Opened before the panel store, so that the events tables the fleet views read are there.
    auto s = Postgres() ? OpenPostgresStore(url_, true)
                        : OpenSqliteStore(dir_.Path("cabinet.db"), true);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = s.value();
    panel_ = Open();
    ASSERT_NE(panel_, nullptr);
  }

  // A panel store on the test's data: for PostgreSQL, what another node
  // sharing the database opens.
  std::shared_ptr<PanelStore> Open() {
    // The migrate argument is left at its default, true, so this also makes the panel's tables on
    // fresh data.
    auto p = Postgres() ? OpenPostgresPanelStore(url_)
                        : OpenSqlitePanelStore(dir_.Path("cabinet.db"));
    // ASSERT needs a void function, so a failure is recorded here and the caller checks for null.
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? p.value() : nullptr;
  }

  // Another store on the test's data (a second node, or a second
  // connection to the file).
  std::shared_ptr<Store> OpenStore() {
    // Opens with migration on, which the test of an older store relies on.
    auto s = Postgres() ? OpenPostgresStore(url_, true) : OpenSqliteStore(dir_.Path("cabinet.db"), true);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s.value() : nullptr;
  }

  // Runs SQL behind the stores' backs; the first column of the first row.
  std::string Query(const std::string& sql) {
    return testing::SqlBehindTheStore(Postgres() ? url_ : "", dir_.Path("cabinet.db"), sql);
  }

  // The (hour, agent) rows of the per-hour counts, and the fleet's hours,
  // that differ from counting the stored events themselves, either way
  // round.
  int64_t CountMismatches() {
    // Times are held within 4e18 either way, so that rounding to the hour cannot overflow near the
    // 64-bit limits. SQLite's MIN and MAX of two arguments are LEAST and GREATEST in PostgreSQL.
    const std::string clamp_ts = Postgres()
                                     ? "LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000)"
                                     : "MIN(MAX(ts, -4000000000000000000), 4000000000000000000)";
    // Attempts count from 0 to 1000000000: -5 counts as 0, and INT64_MAX as 1000000000.
    const std::string clamp_a = Postgres() ? "LEAST(GREATEST(attempts, 0), 1000000000)"
                                           : "MIN(MAX(attempts, 0), 1000000000)";
    // Rounds down to the hour for negative times too. For c = -1 the remainder becomes (-1 + 3600)
    // % 3600 = 3599 and the hour -3600, where plain c - c % 3600 would give 0.
    const std::string counted =
        "SELECT c - ((c % 3600) + 3600) % 3600 AS h, agent_id, COUNT(*) AS n, SUM(" + clamp_a +
        ") AS a, SUM(CASE WHEN repeat = 0 THEN 1 ELSE 0 END) AS b FROM (SELECT agent_id, attempts, "
        "repeat, " + clamp_ts + " AS c FROM events) e GROUP BY 1, 2";
    const std::string kept = "SELECT hour, agent_id, events, attempts, bans FROM event_hours";
    // EXCEPT works one way, so the difference is taken in both directions. A row with a wrong
    // number shows up twice, once from each side.
    const std::string only_counted =
        "SELECT COUNT(*) FROM (SELECT * FROM (" + counted + ") c EXCEPT SELECT * FROM (" + kept +
        ") k) d";
    const std::string only_kept = "SELECT COUNT(*) FROM (SELECT * FROM (" + kept +
                                  ") k EXCEPT SELECT * FROM (" + counted + ") c) d";
    const std::string fleet_counted =
        "SELECT h, SUM(n), SUM(a), SUM(b) FROM (" + counted + ") c GROUP BY h";
    // Summed by hour, so it does not matter how many rows hold an hour's totals. Hours that add up
    // to nothing are dropped, as the recount has no row for them.
    const std::string fleet_kept =
        "SELECT hour, SUM(events), SUM(attempts), SUM(bans) FROM event_hours_fleet GROUP BY hour "
        "HAVING SUM(events) != 0 OR SUM(attempts) != 0 OR SUM(bans) != 0";
    const std::string fleet_only_counted = "SELECT COUNT(*) FROM (SELECT * FROM (" + fleet_counted +
                                           ") c EXCEPT SELECT * FROM (" + fleet_kept + ") k) d";
    const std::string fleet_only_kept = "SELECT COUNT(*) FROM (SELECT * FROM (" + fleet_kept +
                                        ") k EXCEPT SELECT * FROM (" + fleet_counted + ") c) d";
    // Adds the four differences in one query; 0 means that the kept counts and the events agree.
    return std::strtoll(Query("SELECT (" + only_counted + ") + (" + only_kept + ") + (" +
                              fleet_only_counted + ") + (" + fleet_only_kept + ")")
                            .c_str(),
                        nullptr, 10);
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<PanelStore> panel_;
};

// The parameter itself is the suffix of the test's name, so a failure shows its back end.
INSTANTIATE_TEST_SUITE_P(Backends, PanelStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

TEST_P(PanelStoreTest, OperatorsAreUniqueByNameAndSeenByEveryNode) {
  EXPECT_EQ(panel_->PanelSchemaVersion().value(), kPanelSchemaVersion);
  ASSERT_TRUE(panel_->CreateOperator({"zoe", kRoleViewer, "$argon2id$z", 10}).ok());
  ASSERT_TRUE(panel_->CreateOperator({"Adam", kRoleAdmin, "$argon2id$a", 11}).ok());
  auto dup = panel_->CreateOperator({"zoe", kRoleAdmin, "other", 12});
  EXPECT_EQ(dup.message(), "operator exists");

  auto other = Open();  // a second node (or handle) on the same data
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->PanelSchemaVersion().value(), kPanelSchemaVersion);
  EXPECT_EQ(other->CountOperators().value(), 2);
  auto zoe = other->GetOperator("zoe").value();
  ASSERT_TRUE(zoe.has_value());
  EXPECT_EQ(zoe->Role, kRoleViewer);  // the refused duplicate changed nothing
  EXPECT_EQ(zoe->PasswordHash, "$argon2id$z");
  EXPECT_EQ(zoe->CreatedAt, 10);
  EXPECT_FALSE(other->GetOperator("Zoe").value().has_value());
  auto list = other->ListOperators().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Adam");  // byte order: capitals first
  EXPECT_EQ(list[1].Name, "zoe");
}

TEST_P(PanelStoreTest, SessionsExpireAndLogOutEverywhereEndsSessionsAndTokensOfOneOperator) {
  // Ends at 200, after the 150 at which the next two sessions are made, so their sweep of expired
  // sessions leaves it in place.
  ASSERT_TRUE(panel_->CreateSession({"s-old", "ann", "c1", 100, 200}).ok());
  ASSERT_TRUE(panel_->CreateSession({"s-ann", "ann", "c2", 150, 1000}).ok());
  ASSERT_TRUE(panel_->CreateSession({"s-bob", "bob", "c3", 150, 1000}).ok());
  ASSERT_TRUE(panel_->CreateApiToken({"t1", "h1", "ann", "ci", 150}).ok());
  ASSERT_TRUE(panel_->CreateApiToken({"t2", "h2", "bob", "ci", 150}).ok());

  auto got = panel_->GetSession("s-old", 199).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Operator, "ann");
  EXPECT_EQ(got->CSRF, "c1");
  EXPECT_EQ(got->ExpiresAt, 200);
  EXPECT_FALSE(panel_->GetSession("s-old", 200).value().has_value());  // expiry is exclusive
  EXPECT_FALSE(panel_->GetSession("nope", 0).value().has_value());

  // A new session clears the expired ones for good.
  ASSERT_TRUE(panel_->CreateSession({"s-new", "ann", "c4", 300, 1000}).ok());
  // Asked as of 150, when s-old had not expired yet, so finding nothing proves that the row is
  // gone and not merely filtered out.
  EXPECT_FALSE(panel_->GetSession("s-old", 150).value().has_value());

  ASSERT_TRUE(panel_->DeleteSession("s-new").ok());
  EXPECT_FALSE(panel_->GetSession("s-new", 301).value().has_value());

  auto other = Open();
  ASSERT_NE(other, nullptr);
  // Done through the second handle and checked through the first, so the change must have reached
  // the shared data.
  ASSERT_TRUE(other->DeleteSessionsOf("ann").ok());
  EXPECT_FALSE(panel_->GetSession("s-ann", 301).value().has_value());
  EXPECT_FALSE(panel_->GetApiToken("h1").value().has_value());
  // Bob's session and token show that the deletes are limited to the named operator.
  EXPECT_TRUE(panel_->GetSession("s-bob", 301).value().has_value());
  EXPECT_TRUE(panel_->GetApiToken("h2").value().has_value());
}

TEST_P(PanelStoreTest, ApiTokensAreFoundByDigestListedPerOperatorAndRemovedOnlyByTheirOwner) {
  // Inserted as b, a, c, so the order expected below cannot come from insertion.
  ASSERT_TRUE(panel_->CreateApiToken({"b", "hb", "ann", "second", 20}).ok());
  ASSERT_TRUE(panel_->CreateApiToken({"a", "ha", "ann", "first", 10}).ok());
  ASSERT_TRUE(panel_->CreateApiToken({"c", "hc", "ann", "same time", 20}).ok());
  ASSERT_TRUE(panel_->CreateApiToken({"x", "hx", "bob", "", 5}).ok());
  // A digest or id already taken is refused.
  EXPECT_FALSE(panel_->CreateApiToken({"d", "ha", "bob", "", 30}).ok());
  // Here the id is taken and the digest is new; the line above has it the other way round.
  EXPECT_FALSE(panel_->CreateApiToken({"a", "hd", "bob", "", 30}).ok());

  auto t = panel_->GetApiToken("hb").value();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ID, "b");
  EXPECT_EQ(t->Operator, "ann");
  EXPECT_EQ(t->Label, "second");
  EXPECT_EQ(t->CreatedAt, 20);

  auto list = panel_->ListApiTokens("ann").value();
  ASSERT_EQ(list.size(), 3u);
  // Token a is the oldest, at 10; b and c share 20 and are ordered by id.
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[1].ID, "b");
  EXPECT_EQ(list[2].ID, "c");

  // The refusal is a false value, not an error. Token a must survive it, since ann removes it
  // below.
  EXPECT_FALSE(panel_->DeleteApiToken("bob", "a").value());  // not bob's
  EXPECT_FALSE(panel_->DeleteApiToken("ann", "zz").value());
  EXPECT_TRUE(panel_->DeleteApiToken("ann", "a").value());
  EXPECT_FALSE(panel_->GetApiToken("ha").value().has_value());
  EXPECT_EQ(panel_->ListApiTokens("ann").value().size(), 2u);
}

TEST_P(PanelStoreTest, LoginFailuresCountPerKeyWithinTheWindowAndAgeOut) {
  // The arguments are the key, the time of this failure and the start of the window; the count
  // includes this failure.
  EXPECT_EQ(panel_->AddLoginFailure("account:ann", 1000, 900).value(), 1);
  EXPECT_EQ(panel_->AddLoginFailure("account:ann", 1010, 900).value(), 2);
  // The key is compared as a whole, colons and all, and has a count of its own.
  EXPECT_EQ(panel_->AddLoginFailure("address:::1", 1010, 900).value(), 1);
  // Only failures since the window's start count.
  EXPECT_EQ(panel_->AddLoginFailure("account:ann", 1020, 1005).value(), 2);
  // The failure at 1000 was outside the last window but is still stored, so since 0 finds all
  // three.
  EXPECT_EQ(panel_->LoginFailures("account:ann", 0).value(), 3);
  EXPECT_EQ(panel_->LoginFailures("account:bob", 0).value(), 0);

  ASSERT_TRUE(panel_->ClearLoginFailures("account:ann").ok());
  EXPECT_EQ(panel_->LoginFailures("account:ann", 0).value(), 0);
  // Clearing ann's key leaves the other one alone.
  EXPECT_EQ(panel_->LoginFailures("address:::1", 0).value(), 1);

  // A failure more than a day old is dropped when the next one arrives.
  EXPECT_EQ(panel_->AddLoginFailure("account:bob", 1010 + 86401, 0).value(), 1);
  // The failure above came at 87411, so the cut-off was 87411 - 86400 = 1011. This row, at 1010,
  // went although the new failure had another key.
  EXPECT_EQ(panel_->LoginFailures("address:::1", 0).value(), 0);
}

// A login attempt is checked and counted in one step: while any rule's
// key is past its free failures and its newest failure is younger than the
// delay, the attempt is held and nothing is recorded; otherwise one failure
// is recorded for every key, and a success forgives exactly one.
TEST_P(PanelStoreTest, LoginAttemptsAreCheckedAndCountedTogether) {
  const std::vector<LoginRule> rules = {{"login:ann@192.0.2.1", 2}, {"address:192.0.2.1", 3}};
  auto delay = [](int64_t over) { return int64_t{10} << over; };  // 10, 20, 40 ...
  EXPECT_EQ(panel_->BeginLogin(rules, 1000, 0, delay).value(), 0);
  EXPECT_EQ(panel_->BeginLogin(rules, 1001, 0, delay).value(), 0);
  // Two failures of the pair: the third attempt waits 10 s from the last.
  EXPECT_EQ(panel_->BeginLogin(rules, 1005, 0, delay).value(), 6);
  EXPECT_EQ(panel_->LoginFailures("login:ann@192.0.2.1", 0).value(), 2) << "a held attempt is not counted";
  EXPECT_EQ(panel_->BeginLogin(rules, 1011, 0, delay).value(), 0);
  // Now the address is past its free three as well: the longer wait wins.
  EXPECT_EQ(panel_->BeginLogin(rules, 1012, 0, delay).value(), 19);
  // A success forgives one failure of a key; an unknown time forgives none.
  ASSERT_TRUE(panel_->ForgiveLoginFailure("address:192.0.2.1", 1011).ok());
  ASSERT_TRUE(panel_->ForgiveLoginFailure("address:192.0.2.1", 4242).ok());
  EXPECT_EQ(panel_->LoginFailures("address:192.0.2.1", 0).value(), 2);
  // Failures before the window count for nothing.
  EXPECT_EQ(panel_->BeginLogin(rules, 5000, 4000, delay).value(), 0);
  // Other keys are never held by these.
  EXPECT_EQ(panel_->BeginLogin({{"login:bob@192.0.2.9", 2}}, 1012, 0, delay).value(), 0);
}

// Invariant: however attempts from several nodes (connections) interleave,
// of guesses at one key within one delay exactly `free` are let through,
// and the key's count is exactly that many. Rounds of random sizes, nodes
// and keys shared between rounds.
TEST_P(PanelStoreTest, AttemptsFromEveryNodePassTheLimitNoMoreThanItAllows) {
  constexpr int kNodes = 4;
  std::vector<std::shared_ptr<PanelStore>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(Open());
    ASSERT_NE(nodes.back(), nullptr);
  }
  std::mt19937 rng(38);
  auto delay = [](int64_t) { return int64_t{1000}; };
  for (int round = 0; round < 6; ++round) {
    const int64_t free = 1 + static_cast<int64_t>(rng() % 5);
    const int guesses = 8 + static_cast<int>(rng() % 24);
    const std::string key = "login:ann@round" + std::to_string(round);
    // Every guess also counts against one shared key with room for all.
    const std::vector<LoginRule> rules = {{key, free}, {"address:shared" + std::to_string(round), 1000}};
    std::atomic<int> next{0}, through{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kNodes * 2; ++t) {
      threads.emplace_back([&, t] {
        PanelStore& node = *nodes[static_cast<size_t>(t % kNodes)];
        while (next.fetch_add(1) < guesses) {
          auto wait = node.BeginLogin(rules, 10000 + round, 0, delay);
          if (!wait.ok()) {
            failed++;
          } else if (wait.value() == 0) {
            through++;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(through.load(), free) << "round " << round;
    EXPECT_EQ(panel_->LoginFailures(key, 0).value(), free);
    EXPECT_EQ(panel_->LoginFailures("address:shared" + std::to_string(round), 0).value(), free);
  }
}

// Accounts can be disabled, re-roled, given a new password and deleted
// (with their sessions and tokens); sessions can end but one; tokens carry
// their end.
TEST_P(PanelStoreTest, AccountsHaveALifecycle) {
  ASSERT_TRUE(panel_->CreateOperator({"ann", kRoleAdmin, "h1", 1}).ok());
  ASSERT_TRUE(panel_->CreateOperator({"bob", kRoleViewer, "h2", 2}).ok());
  EXPECT_TRUE(panel_->SetOperatorDisabled("ann", true).value());
  EXPECT_TRUE(panel_->GetOperator("ann").value()->Disabled);
  EXPECT_FALSE(panel_->GetOperator("bob").value()->Disabled);
  EXPECT_TRUE(panel_->SetOperatorDisabled("ann", false).value());
  EXPECT_FALSE(Open()->GetOperator("ann").value()->Disabled);
  EXPECT_TRUE(panel_->SetOperatorRole("bob", kRoleAdmin).value());
  EXPECT_TRUE(panel_->SetOperatorPassword("bob", "h3").value());
  auto bob = Open()->GetOperator("bob").value();
  EXPECT_EQ(bob->Role, kRoleAdmin);
  EXPECT_EQ(bob->PasswordHash, "h3");
  for (auto f : {&PanelStore::SetOperatorRole, &PanelStore::SetOperatorPassword}) {
    EXPECT_FALSE(((*panel_).*f)("nobody", "x").value());
  }
  EXPECT_FALSE(panel_->SetOperatorDisabled("nobody", true).value());

  for (const char* h : {"s1", "s2", "s3"}) ASSERT_TRUE(panel_->CreateSession({h, "ann", "c", 1, 100}).ok());
  ASSERT_TRUE(panel_->CreateSession({"s4", "bob", "c", 1, 100}).ok());
  ASSERT_TRUE(panel_->CreateApiToken({"t1", "th1", "ann", "", 1, 50}).ok());
  ASSERT_TRUE(panel_->CreateApiToken({"t2", "th2", "bob", "", 1, 0}).ok());
  EXPECT_EQ(panel_->GetApiToken("th1").value()->ExpiresAt, 50);
  ASSERT_EQ(panel_->ListAllApiTokens().value().size(), 2u);
  ASSERT_TRUE(panel_->EndSessions("ann", "s2", false).ok());
  EXPECT_FALSE(panel_->GetSession("s1", 2).value().has_value());
  EXPECT_TRUE(panel_->GetSession("s2", 2).value().has_value());
  EXPECT_TRUE(panel_->GetApiToken("th1").value().has_value());
  ASSERT_TRUE(panel_->EndSessions("ann", "", true).ok());
  EXPECT_FALSE(panel_->GetSession("s2", 2).value().has_value());
  EXPECT_FALSE(panel_->GetApiToken("th1").value().has_value());
  // Any operator's token by id (an administrator's revocation).
  EXPECT_TRUE(panel_->DeleteApiToken("", "t2").value());
  ASSERT_TRUE(panel_->CreateApiToken({"t3", "th3", "bob", "", 1, 0}).ok());
  EXPECT_TRUE(panel_->DeleteOperator("bob").value());
  EXPECT_FALSE(panel_->DeleteOperator("bob").value());
  EXPECT_FALSE(panel_->GetSession("s4", 2).value().has_value());
  EXPECT_FALSE(panel_->GetApiToken("th3").value().has_value());
  EXPECT_EQ(panel_->CountOperators().value(), 1);
}

TEST_P(PanelStoreTest, TheAuditLogIsNewestFirstAndTheForgottenListIsKeptOnce) {
  // Seq is passed as 0 for each record; the growing numbers checked below are the store's own.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(panel_->AddAudit({0, 100 + i, "ann", "act" + std::to_string(i), "d"}).ok());
  }
  // Of act0 to act4, stored at times 100 to 104, a limit of 3 leaves act4, act3 and act2.
  auto audit = panel_->ListAudit(3).value();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].Action, "act4");
  EXPECT_EQ(audit[2].Action, "act2");
  EXPECT_GT(audit[0].Seq, audit[1].Seq);
  EXPECT_EQ(audit[0].At, 104);
  // A limit above the log's length returns what there is.
  EXPECT_EQ(panel_->ListAudit(100).value().size(), 5u);

  ASSERT_TRUE(panel_->ForgetAgent("b-agent", 1).ok());
  ASSERT_TRUE(panel_->ForgetAgent("a-agent", 2).ok());
  ASSERT_TRUE(panel_->ForgetAgent("b-agent", 3).ok());  // again: still once
  // Forgotten as b, a, b, yet listed once each and sorted by id.
  EXPECT_EQ(panel_->ForgottenAgents().value(), (std::vector<std::string>{"a-agent", "b-agent"}));
  ASSERT_TRUE(panel_->UnforgetAgent("b-agent").ok());
  // Taking back an agent that was never forgotten is no error.
  ASSERT_TRUE(panel_->UnforgetAgent("never").ok());
  EXPECT_EQ(panel_->ForgottenAgents().value(), (std::vector<std::string>{"a-agent"}));
}

// Text that would change a statement built by pasting is kept as data.
TEST_P(PanelStoreTest, HostileTextIsStoredAndMatchedVerbatim) {
  // Covers a lone quote, a statement break, double quotes with a backslash, LIKE wildcards, text
  // beyond ASCII and a long name.
  const std::string names[] = {"o'brien", "x'); DROP TABLE panel_operators; --", "\"q\"\\",
                               "%_*", "名前", std::string(1000, 'n')};
  for (const auto& n : names) {
    // The text goes into two columns, so both the lookup and the stored value are tested. The
    // failure message is cut to 40 bytes because one name is 1000 long.
    ASSERT_TRUE(panel_->CreateOperator({n, kRoleViewer, n, 1}).ok()) << n.substr(0, 40);
  }
  EXPECT_EQ(panel_->CountOperators().value(), static_cast<int64_t>(std::size(names)));
  for (const auto& n : names) {
    auto got = panel_->GetOperator(n).value();
    ASSERT_TRUE(got.has_value()) << n.substr(0, 40);
    EXPECT_EQ(got->PasswordHash, n);
  }
  // As a LIKE pattern the first would match rows, and pasted into the SQL the second would match
  // them all; as plain values they match nothing.
  EXPECT_FALSE(panel_->GetOperator("%").value().has_value());
  EXPECT_FALSE(panel_->GetOperator("' OR '1'='1").value().has_value());
  ASSERT_TRUE(panel_->AddAudit({0, 1, "o'brien", "x'); --", std::string(100000, 'd')}).ok());
  // Checks that a detail of 100000 bytes comes back uncut.
  EXPECT_EQ(panel_->ListAudit(1).value().at(0).Detail.size(), 100000u);
}

// Builds an event with a fixed service and reason. A repeat leaves the second field empty, where
// other events carry an address.
wire::EventItem Event(const std::string& uuid, const std::string& cidr, int64_t ts,
                      int64_t attempts, bool repeat) {
  return {uuid, repeat ? "" : "203.0.113.10", cidr, "rdp", "threshold", ts, attempts, repeat};
}

TEST_P(PanelStoreTest, FleetViewsCountTheEventsStoredThroughTheStore) {
  // The default rule will do here, as nothing below looks at reputation.
  const ReputationRule rule;
  ASSERT_TRUE(store_
                  ->IngestEvents("a1",
                                 {Event("e1", "203.0.113.0/24", 1000, 5, false),
                                  Event("e2", "203.0.113.0/24", 1030, 3, true),
                                  Event("e3", "198.51.100.0/24", 1130, 7, false),
                                  Event("e0", "192.0.2.0/24", 500, 50, false)},
                                 2000, rule)
                  .ok());
  ASSERT_TRUE(store_
                  ->IngestEvents("a2",
                                 {Event("f1", "203.0.113.0/24", 1010, 2, false),
                                  Event("f2", "198.51.100.0/24", 1200, 8, false),
                                  Event("f3", "", 1200, 4, false)},
                                 2000, rule)
                  .ok());

  // Event e0, at 500, falls outside. For a1 that leaves 5 + 3 + 7 = 15 attempts and 2 bans, since
  // e2 is a repeat; a2 has 2 + 8 + 4 = 14 and 3 bans.
  auto counts = panel_->CountsSince(1000).value();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts["a1"].Bans, 2);
  EXPECT_EQ(counts["a1"].Attempts, 15);
  EXPECT_EQ(counts["a2"].Bans, 3);
  EXPECT_EQ(counts["a2"].Attempts, 14);

  // Buckets of 100 s from 1000 (the start rounds down to a bucket's edge).
  auto chart = panel_->Chart("", 1050, 1250, 100).value();
  // The start rounds down from 1050 to 1000, and (1250 - 1000) / 100 + 1 = 3.
  ASSERT_EQ(chart.size(), 3u);
  EXPECT_EQ(chart[0].Start, 1000);
  // Events e1, e2 and f1 give 5 + 3 + 2, with e1 and f1 as the bans. The one at 1000 counts
  // although since was 1050, because buckets are counted whole.
  EXPECT_EQ(chart[0].Attempts, 10);
  EXPECT_EQ(chart[0].Bans, 2);
  EXPECT_EQ(chart[1].Start, 1100);
  EXPECT_EQ(chart[1].Attempts, 7);
  EXPECT_EQ(chart[2].Start, 1200);
  // Events f2 and f3, both at 1200, give 8 + 4. An event without a range still counts in the
  // chart.
  EXPECT_EQ(chart[2].Attempts, 12);
  EXPECT_EQ(chart[2].Bans, 2);
  auto one = panel_->Chart("a2", 1000, 1299, 100).value();
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0].Attempts, 2);
  EXPECT_EQ(one[1].Attempts, 0);  // an empty bucket is kept
  EXPECT_EQ(one[2].Attempts, 12);
  // An unknown agent gives a chart of zeros, not an error; the quote in its name must stay data.
  EXPECT_TRUE(panel_->Chart("a'--", 1000, 1299, 100).value()[0].Attempts == 0);
  // Three spans that ChartSpan::Make refuses: an end before the start, 1000001 buckets where 10000
  // is the most, and a bucket of no length.
  EXPECT_FALSE(panel_->Chart("", 1000, 999, 100).ok());
  EXPECT_FALSE(panel_->Chart("", 0, 1000000, 1).ok());
  EXPECT_FALSE(panel_->Chart("", 0, 10, 0).ok());

  auto top = panel_->TopRanges(1000, 10).value();
  ASSERT_EQ(top.size(), 2u);  // events without a range are left out
  // This range has 7 + 8 = 15 attempts from two agents; the other has 5 + 3 + 2 = 10, the repeat
  // included.
  EXPECT_EQ(top[0].CIDR, "198.51.100.0/24");
  EXPECT_EQ(top[0].Attempts, 15);
  EXPECT_EQ(top[0].Agents, 2);
  EXPECT_EQ(top[1].CIDR, "203.0.113.0/24");
  EXPECT_EQ(top[1].Attempts, 10);
  // From time 0 the 50 attempts of e0 count as well and put its range first.
  EXPECT_EQ(panel_->TopRanges(0, 1).value().at(0).CIDR, "192.0.2.0/24");
}

// Invariants: of many nodes creating one name at once exactly one wins; of
// login failures recorded at once each sees all before it (the counts
// returned are 1..N, each once), so racing never passes the limit.
TEST_P(PanelStoreTest, ConcurrentNodesCreateAnOperatorOnceAndLoseNoFailure) {
  constexpr int kNodes = 4;
  constexpr int kRounds = 10;
  std::vector<std::shared_ptr<PanelStore>> nodes;
  // Each thread gets a handle of its own, so the race is between connections and not for one
  // store's mutex.
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(Open());
    ASSERT_NE(nodes.back(), nullptr);
  }
  std::atomic<int> wins{0}, exists{0}, other{0};
  std::mutex mu;
  std::vector<int64_t> counts;
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "op" + std::to_string(round);
        // The four nodes try the same names op0 to op9, so each name has one winner and three
        // refusals: 10 wins and 30 times "operator exists".
        base::Error err = nodes[static_cast<size_t>(i)]->CreateOperator(
            {name, kRoleAdmin, "h" + std::to_string(i), round});
        if (err.ok()) {
          ++wins;
        } else if (err.message() == "operator exists") {
          ++exists;
        } else {
          ++other;
          ADD_FAILURE() << err.message();
        }
        // One key, one time and a window from 0, so each call should return the number of failures
        // recorded so far.
        auto n = nodes[static_cast<size_t>(i)]->AddLoginFailure("address:x", 100, 0);
        if (!n.ok()) {
          ++other;
          ADD_FAILURE() << n.error().message();
          continue;
        }
        // Guards just the vector and is taken after the store calls, so it does not put them in
        // turn.
        std::lock_guard<std::mutex> lock(mu);
        counts.push_back(n.value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(wins.load(), kRounds);
  EXPECT_EQ(exists.load(), kRounds * (kNodes - 1));
  EXPECT_EQ(panel_->CountOperators().value(), kRounds);
  EXPECT_EQ(panel_->LoginFailures("address:x", 0).value(), kNodes * kRounds);
  // The threads append in no fixed order; once sorted, 40 results must read 1 to 40. A lost
  // failure or one counted twice would leave a repeat or a gap.
  std::sort(counts.begin(), counts.end());
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int64_t>(i + 1));
}

// Nodes starting at once on an empty database make the panel's tables once.
TEST_P(PanelStoreTest, NodesOpeningAFreshDatabaseAtOnceAllSucceed) {
  std::string where = dir_.Path("fresh.db");
  if (Postgres()) {
    where = PgCluster::Get().NewDatabase();
    ASSERT_FALSE(where.empty()) << PgCluster::Get().last_admin_error();
  }
  constexpr int kNodes = 4;
  std::vector<std::shared_ptr<PanelStore>> nodes(kNodes);
  std::vector<std::string> errors(kNodes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i) {
    threads.emplace_back([&, i] {
      auto p = Postgres() ? OpenPostgresPanelStore(where) : OpenSqlitePanelStore(where);
      if (p.ok()) {
        nodes[static_cast<size_t>(i)] = p.value();
      } else {
        errors[static_cast<size_t>(i)] = p.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_NE(nodes[static_cast<size_t>(i)], nullptr) << errors[static_cast<size_t>(i)];
    EXPECT_EQ(nodes[static_cast<size_t>(i)]->PanelSchemaVersion().value(), kPanelSchemaVersion);
  }
  ASSERT_TRUE(nodes[0]->CreateOperator({"ann", kRoleAdmin, "h", 1}).ok());
  EXPECT_EQ(nodes[kNodes - 1]->CountOperators().value(), 1);
}

// A model of the stored events for the per-hour counts' property tests.
struct StoredEvent {
  std::string agent;
  // Pruning goes by received, the time of the upload, and not by ts, the time the agent claims.
  int64_t ts = 0, attempts = 0, received = 0;
  bool repeat = false;
};

// The same clamping and rounding as the SQL in CountMismatches: 7300 gives 7200, and -1 gives
// -3600.
int64_t ModelHour(int64_t ts) {
  const int64_t c = std::clamp<int64_t>(ts, -4'000'000'000'000'000'000, 4'000'000'000'000'000'000);
  return c - ((c % 3600) + 3600) % 3600;
}

// Invariant: over random uploads (ids repeated within and across uploads,
// times and attempts as hostile as an agent may send) and random pruning,
// the per-hour counts equal counting the stored events, and the charts and
// day counts read from them equal counting a model of what was stored.
TEST_P(PanelStoreTest, HourlyCountsEqualCountingTheEventsThroughUploadsAndPruning) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  constexpr int64_t kBase = 1'800'000'000 - 1'800'000'000 % 3600;
  constexpr int64_t kHours = 30;
  const std::string agents[] = {"a1", "a2", "a'3"};
  std::map<std::string, StoredEvent> model;  // by agent and event id
  int64_t now = kBase;
  for (int round = 0; round < 40; ++round) {
    now += 60;
    if (pick(6) == 0) {
      const int64_t before = now - pick(40) * 60;
      ASSERT_TRUE(store_->PruneEvents(before).ok());
      std::erase_if(model, [&](const auto& kv) { return kv.second.received < before; });
    } else {
      const std::string agent = agents[pick(3)];
      std::vector<wire::EventItem> batch;
      const int64_t n = pick(60);
      for (int64_t i = 0; i < n; ++i) {
        wire::EventItem e;
        e.UUID = "ev" + std::to_string(pick(400));
        e.CIDR = pick(2) == 0 ? "198.51.100." + std::to_string(pick(4) * 64) + "/26" : "";
        e.Service = "rdp";
        e.Reason = "threshold";
        e.TSUnix = kBase + pick(kHours * 3600);
        e.Attempts = pick(20);
        e.Repeat = pick(3) == 0;
        switch (pick(25)) {
          case 0: e.TSUnix = INT64_MIN; break;
          case 1: e.TSUnix = INT64_MAX; break;
          case 2: e.TSUnix = -1; break;
          case 3: e.Attempts = INT64_MAX; break;
          case 4: e.Attempts = -5; break;
          default: break;
        }
        batch.push_back(e);
        // The first event of an id the agent has not stored yet is the
        // one stored; another agent's ids are its own.
        const std::string key = agent + "\n" + e.UUID;
        if (!model.contains(key)) model[key] = {agent, e.TSUnix, e.Attempts, now, e.Repeat};
      }
      ASSERT_TRUE(store_->IngestEvents(agent, batch, now, {3, 7}).ok());
    }
    ASSERT_EQ(CountMismatches(), 0) << "round " << round;

    const int64_t until = kBase + kHours * 3600 - 1;
    for (const std::string& only : {std::string(), agents[2]}) {
      std::vector<ChartBucket> want(static_cast<size_t>(kHours));
      for (const auto& [id, e] : model) {
        if (!only.empty() && e.agent != only) continue;
        const int64_t h = ModelHour(e.ts);
        if (h < kBase || h > until) continue;
        auto& b = want[static_cast<size_t>((h - kBase) / 3600)];
        b.Attempts += std::clamp<int64_t>(e.attempts, 0, 1'000'000'000);
        b.Bans += e.repeat ? 0 : 1;
      }
      auto got = panel_->Chart(only, kBase, until, 3600);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got.value()[i].Start, kBase + static_cast<int64_t>(i) * 3600);
        ASSERT_EQ(got.value()[i].Attempts, want[i].Attempts) << "round " << round << " hour " << i;
        ASSERT_EQ(got.value()[i].Bans, want[i].Bans) << "round " << round << " hour " << i;
      }
    }
    std::map<std::string, AgentDayCounts> day;
    for (const auto& [id, e] : model) {
      if (e.ts < kBase) continue;
      auto& d = day[e.agent];
      d.Attempts += std::clamp<int64_t>(e.attempts, 0, 1'000'000'000);
      d.Bans += e.repeat ? 0 : 1;
    }
    auto counts = panel_->CountsSince(kBase);
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    ASSERT_EQ(counts->size(), day.size()) << "round " << round;
    for (const auto& [agent, d] : day) {
      ASSERT_EQ(counts->at(agent).Attempts, d.Attempts) << agent;
      ASSERT_EQ(counts->at(agent).Bans, d.Bans) << agent;
    }
  }
}

// Invariant: nodes uploading overlapping events and pruning at once, in
// any interleaving, leave per-hour counts equal to counting the events that
// stayed; no upload or prune fails.
TEST_P(PanelStoreTest, HourlyCountsStayExactUnderConcurrentUploadsAndPruning) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kNodes = 3;
  constexpr int kRounds = 15;
  std::vector<std::shared_ptr<Store>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(OpenStore());
    ASSERT_NE(nodes.back(), nullptr);
  }
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  auto fail = [&](const base::Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (first_error.empty()) first_error = e.message();
    ++failures;
  };
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < kNodes; ++n) {
      threads.emplace_back([&, n] {
        std::mt19937_64 rng(seed + static_cast<unsigned>(n));
        for (int round = 0; round < kRounds; ++round) {
          const int64_t now = 10'000 + round * 60;
          if (n == 0 && round % 4 == 3) {
            if (base::Error e = nodes[0]->PruneEvents(now - 120); !e.ok()) fail(e);
            continue;
          }
          std::vector<wire::EventItem> batch;
          for (int i = 0; i < 40; ++i) {
            // The same ids and hours from every node: uploads collide.
            batch.push_back({"ev" + std::to_string(rng() % 300), "203.0.113.9", "", "rdp", "t",
                             static_cast<int64_t>(rng() % (6 * 3600)), static_cast<int64_t>(rng() % 9),
                             rng() % 2 == 0});
          }
          auto r = nodes[static_cast<size_t>(n)]->IngestEvents("a" + std::to_string(rng() % 2), batch,
                                                              now, {3, 7});
          if (!r.ok()) fail(r.error());
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(CountMismatches(), 0);
  EXPECT_NE(Query("SELECT COUNT(*) FROM event_hours"), "0");
  if (Postgres()) {
    // Uploads and prunes lock the rows they share in one order: not one
    // deadlock, retried or not. (The server's count may lag one, never
    // show one that did not happen.)
    EXPECT_EQ(Query("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"), "0");
  }
}

// A store made before the per-hour counts gets them, from the events it
// holds, when it is migrated.
TEST_P(PanelStoreTest, MigratingAnOlderStoreCountsItsEvents) {
  std::vector<wire::EventItem> batch;
  for (int i = 0; i < 50; ++i) {
    batch.push_back({"m" + std::to_string(i), "203.0.113.9", "", "rdp", "t", 7200 + i * 300, i % 4,
                     i % 3 == 0});
  }
  ASSERT_TRUE(store_->IngestEvents("a1", batch, 100, {3, 7}).ok());
  const auto before = panel_->Chart("", 7200, 7200 + 5 * 3600, 3600).value();
  store_.reset();
  Query(Postgres() ? "DROP TABLE event_hours, event_hours_fleet, release_chunks; "
                     "ALTER TABLE agents DROP COLUMN protection; "
                     "DROP FUNCTION cabinet_event_hours_add CASCADE; "
                     "DROP FUNCTION cabinet_event_hours_remove CASCADE; "
                     "UPDATE cabinet_schema SET version = 3"
                   : "DROP TABLE event_hours; DROP TABLE event_hours_fleet; DROP TABLE release_chunks; "
                     "ALTER TABLE agents DROP COLUMN protection; "
                     "CREATE INDEX events_seq ON events (seq); "
                     "PRAGMA user_version=3");
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->SchemaVersion().value(), kStoreSchemaVersion);
  EXPECT_EQ(CountMismatches(), 0);
  const auto after = panel_->Chart("", 7200, 7200 + 5 * 3600, 3600).value();
  ASSERT_EQ(after.size(), before.size());
  int64_t bans = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Attempts, before[i].Attempts);
    EXPECT_EQ(after[i].Bans, before[i].Bans);
    bans += after[i].Bans;
  }
  EXPECT_EQ(bans, 33);
  if (Postgres()) {
    // A node of the release before, sharing the database while nodes are
    // upgraded one at a time, stores events without knowing of the counts:
    // the database counts them all the same.
    Query("INSERT INTO events (uuid, agent_id, ip, cidr, service, reason, ts, attempts, repeat, "
          "received_at) VALUES ('old1', 'a9', '', '', 'rdp', 't', 7300, 5, 0, 100), "
          "('old2', 'a1', '', '', 'rdp', 't', 7400, 1, 1, 100)");
    EXPECT_EQ(CountMismatches(), 0);
    EXPECT_EQ(panel_->Chart("a9", 7200, 7200, 3600).value().at(0).Attempts, 5);
  }
}

// Buckets are counted whole, the last one too, whichever way the chart is
// read (per-hour counts for whole hours, the events for other buckets).
TEST_P(PanelStoreTest, TheLastBucketIsCountedWholeByEitherReading) {
  ASSERT_TRUE(store_
                  ->IngestEvents("a1",
                                 {Event("w1", "", 3600, 1, false), Event("w2", "", 7199, 2, false),
                                  Event("w3", "", 7200, 4, false)},
                                 100, {3, 7})
                  .ok());
  // One bucket, from 3600 up to but not including 7200. Event w2 at 7199 counts though it is later
  // than until, and w3 at 7200 does not: 1 + 2 = 3.
  const auto hourly = panel_->Chart("", 3600, 3700, 3600).value();
  ASSERT_EQ(hourly.size(), 1u);
  EXPECT_EQ(hourly[0].Attempts, 3);
  // Half hours are not whole hours, so this reads the events. (5500 - 3600) / 1800 + 1 = 2
  // buckets, the second again ending at 7200 and holding w2.
  const auto halves = panel_->Chart("", 3600, 5500, 1800).value();
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].Attempts, 1);
  EXPECT_EQ(halves[1].Attempts, 2);
  // This bucket starts 1807 seconds before INT64_MAX, so its end at 3600 seconds would overflow
  // and is held at INT64_MAX.
  const auto far = panel_->Chart("", INT64_MAX - 10, INT64_MAX, 3600).value();
  EXPECT_EQ(far.size(), 1u);
}

TEST_P(PanelStoreTest, ANewerPanelSchemaIsRefused) {
  if (Postgres()) {
    PGconn* c = PQconnectdb(url_.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    // Changes the version row directly, as a later program would have left it.
    PGresult* r = PQexec(c, "UPDATE panel_schema SET version = 99");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
    PQclear(r);
    PQfinish(c);
    auto p = OpenPostgresPanelStore(url_);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find("newer"), std::string::npos) << p.error().message();
    // The error must not repeat the word "password", as it could by quoting connection details.
    EXPECT_EQ(p.error().message().find("password"), std::string::npos);
  } else {
    // Closes the test's panel store before the file is changed through a plain connection.
    panel_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Path("cabinet.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE panel_schema SET version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Migration is on by default here, yet the version must be refused and not set back to 1.
    auto p = OpenSqlitePanelStore(dir_.Path("cabinet.db"));
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find("newer"), std::string::npos) << p.error().message();
  }
}

}  // namespace
}  // namespace kestrom::cabinet
