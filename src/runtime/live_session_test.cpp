// The live-session guard with an injected session list: the addresses of
// active Remote Desktop sessions are cut out of the rules of a ban that
// contains them, while the ban stays in the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "base/util.h"
#include "runtime/protector.h"
#include "runtime/runtime_fixture.h"

namespace kestrom::runtime {
namespace {

using Strings = std::vector<std::string>;

// The /24 of 203.0.113.10 without 203.0.113.77, as the firewall gets it.
const Strings kSlashTwentyFourWithoutAdmin = {
    "203.0.113.0/26",  "203.0.113.64/29", "203.0.113.72/30", "203.0.113.76/32",
    "203.0.113.78/31", "203.0.113.80/28", "203.0.113.96/27", "203.0.113.128/25"};

class LiveSessionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Install();
  }
  void Install() {
    protector_->SetLiveSessions([this]() -> base::Result<LiveSessions> {
      ++queries_;
      std::lock_guard<std::mutex> lock(mu_);
      if (!fail_.empty()) return base::Error::New(fail_);
      return sessions_;
    });
  }
  void Sessions(Strings addresses, Strings problems = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_ = LiveSessions{std::move(addresses), std::move(problems)};
    fail_.clear();
  }
  void FailQuery(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = message;
  }
  Strings RDPRules() {
    Strings rules = applier_->Rules("block", "rdp", 3389);
    std::sort(rules.begin(), rules.end());
    return rules;
  }
  static Strings Sorted(Strings s) {
    std::sort(s.begin(), s.end());
    return s;
  }
  Strings KeptLines() {
    Strings out;
    for (const std::string& line : Lines()) {
      if (base::HasPrefix(line, "live session from ")) out.push_back(line);
    }
    return out;
  }

  std::mutex mu_;
  LiveSessions sessions_;
  std::string fail_;
  std::atomic<int> queries_{0};
};

TEST_F(LiveSessionTest, AdminInsideABannedSubnetIsCutOutAndTheBanStays) {
  Sessions({"203.0.113.77", "198.51.100.1"});
  Fail("203.0.113.10", 8);  // the ban, then repeats
  EXPECT_EQ(RDPRules(), Sorted(kSlashTwentyFourWithoutAdmin));
  EXPECT_EQ(engine_->BannedCIDRs("rdp"), Strings{"203.0.113.0/24"});
  EXPECT_EQ(Lines(), (Strings{"banned 203.0.113.0/24 (rdp) reason=bruteforce threshold",
                              "live session from 203.0.113.77 kept out of ban 203.0.113.0/24"}));
  // Another ban's write keeps the cut but does not log it again.
  Fail("192.0.2.5", 5);
  EXPECT_EQ(KeptLines(), Strings{"live session from 203.0.113.77 kept out of ban 203.0.113.0/24"});
  Strings want = kSlashTwentyFourWithoutAdmin;
  want.push_back("192.0.2.0/24");
  EXPECT_EQ(RDPRules(), Sorted(want));
  // The admin's own failures are repeats inside the ban: counted, not unbanned.
  EXPECT_EQ(engine_->EvaluateAccess(Failure("203.0.113.77")).Verdict, engine::VerdictAlreadyBanned);
}

TEST_F(LiveSessionTest, IPv6SessionInsideA64) {
  Sessions({"2001:db8:0:1::abcd"});
  Fail("2001:db8:0:1::5", 5);
  Strings rules = RDPRules();
  EXPECT_EQ(rules.size(), 64u);
  EXPECT_EQ(std::count(rules.begin(), rules.end(), "2001:db8:0:1::abcd/128"), 0);
  EXPECT_EQ(KeptLines(), Strings{"live session from 2001:db8:0:1::abcd kept out of ban 2001:db8:0:1::/64"});
}

TEST_F(LiveSessionTest, SessionEndingDuringABanBlocksTheWholeRangeAtTheNextRefresh) {
  Sessions({"203.0.113.77"});
  Fail("203.0.113.10", 5);
  EXPECT_EQ(RDPRules(), Sorted(kSlashTwentyFourWithoutAdmin));

  // Nothing changed: the refresh writes nothing.
  applier_->ClearWrites();
  protector_->RefreshLiveSessions(base::Context());
  Settle();
  EXPECT_TRUE(applier_->Writes().empty());

  Sessions({});
  protector_->RefreshLiveSessions(base::Context());
  Settle();
  EXPECT_EQ(RDPRules(), Strings{"203.0.113.0/24"});
  // Only the service whose cut changed is rewritten.
  auto writes = applier_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].category, "rdp");

  // The admin connects again: cut out again, and said so again.
  Sessions({"203.0.113.77"});
  protector_->RefreshLiveSessions(base::Context());
  Settle();
  EXPECT_EQ(RDPRules(), Sorted(kSlashTwentyFourWithoutAdmin));
  EXPECT_EQ(KeptLines().size(), 2u);
}

TEST_F(LiveSessionTest, SwitchedOffByThePolicy) {
  engine::Policy policy = engine::DefaultPolicy();
  policy.BanLiveSessions = true;
  Build(policy);
  Install();
  Sessions({"203.0.113.77"});
  Fail("203.0.113.10", 5);
  EXPECT_EQ(RDPRules(), Strings{"203.0.113.0/24"});
  EXPECT_TRUE(KeptLines().empty());
  EXPECT_EQ(queries_.load(), 0) << "switched off, the sessions are not even asked";

  // Switched on by a new policy: the rules follow at once.
  engine_->SetPolicy(engine::DefaultPolicy());
  protector_->ApplyPolicyEffects(base::Context());
  Settle();
  EXPECT_EQ(RDPRules(), Sorted(kSlashTwentyFourWithoutAdmin));
  EXPECT_EQ(KeptLines().size(), 1u);
}

TEST_F(LiveSessionTest, WithoutAQueryNothingIsCut) {
  Build(engine::DefaultPolicy());  // no SetLiveSessions
  Fail("203.0.113.10", 5);
  EXPECT_EQ(RDPRules(), Strings{"203.0.113.0/24"});
}

TEST_F(LiveSessionTest, AllowListedSessionNeedsNoCut) {
  engine::Policy policy = engine::DefaultPolicy();
  policy.Whitelist = Strings{"203.0.113.77"};
  Build(policy);
  Install();
  Sessions({"203.0.113.77"});
  Fail("203.0.113.10", 5);
  EXPECT_EQ(RDPRules(), Sorted(kSlashTwentyFourWithoutAdmin));
  EXPECT_TRUE(KeptLines().empty());
}

TEST_F(LiveSessionTest, FailuresAreLoggedOncePerKindAndKeepTheLastKnownSessions) {
  Sessions({"203.0.113.77"});
  protector_->RefreshLiveSessions(base::Context());
  FailQuery("enumerate sessions: access denied");
  protector_->RefreshLiveSessions(base::Context());
  protector_->RefreshLiveSessions(base::Context());
  Fail("203.0.113.10", 5);  // asks again, fails again
  EXPECT_EQ(RDPRules(), Sorted(kSlashTwentyFourWithoutAdmin)) << "the last known session stays out";

  Sessions({"203.0.113.77", "not an address", "also not"}, {"unknown address family 6"});
  for (int i = 0; i < 3; ++i) protector_->RefreshLiveSessions(base::Context());
  Fail("198.51.100.10", 5);
  Strings failures;
  for (const std::string& line : Lines()) {
    if (base::HasPrefix(line, "live sessions: ")) failures.push_back(line);
  }
  EXPECT_EQ(failures, (Strings{"live sessions: query failed: enumerate sessions: access denied",
                               "live sessions: unknown address family 6",
                               "live sessions: a session's client address is not an IP address"}));
  EXPECT_EQ(RDPRules().size(), kSlashTwentyFourWithoutAdmin.size() + 1);
}

TEST_F(LiveSessionTest, PausedWritesNothingAndReactivateKeepsTheCut) {
  Sessions({"203.0.113.77"});
  Fail("203.0.113.10", 5);
  protector_->Deactivate(base::Context());
  Sessions({});
  protector_->RefreshLiveSessions(base::Context());
  Settle();
  EXPECT_TRUE(RDPRules().empty());
  Sessions({"203.0.113.77"});
  protector_->Reactivate(base::Context());
  Settle();
  EXPECT_EQ(RDPRules(), Sorted(kSlashTwentyFourWithoutAdmin));
}

// A session that ends is noticed first by an unrelated ban's write: every
// other service whose rules spared it is still rewritten at the next
// refresh.
TEST_F(LiveSessionTest, EndedSessionNoticedByAnotherWriteStillReachesEveryService) {
  Sessions({"203.0.113.77"});
  protector_->ApplyServerCIDRBan(base::Context(), "203.0.113.0/24", "rdp");
  protector_->ApplyServerCIDRBan(base::Context(), "203.0.113.64/26", "mssql");
  const int64_t mssql_port = 1002;
  auto mssql = [&] { return Sorted(applier_->Rules("block", "mssql", mssql_port)); };
  const Strings mssql_cut = {"203.0.113.64/29", "203.0.113.72/30", "203.0.113.76/32",
                             "203.0.113.78/31", "203.0.113.80/28", "203.0.113.96/27"};
  ASSERT_EQ(mssql(), mssql_cut);

  Sessions({});
  Fail("192.0.2.5", 5);  // an rdp ban asks the sessions and rewrites rdp only
  EXPECT_EQ(mssql(), mssql_cut);
  for (int tick = 0; tick < 2; ++tick) protector_->RefreshLiveSessions(base::Context());
  Settle();
  EXPECT_EQ(mssql(), Strings{"203.0.113.64/26"});
  EXPECT_EQ(RDPRules(), (Strings{"192.0.2.0/24", "203.0.113.0/24"}));
}

}  // namespace
}  // namespace kestrom::runtime
