#include "runtime/protector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/util.h"
#include "runtime/runtime_fixture.h"

namespace kestrom::runtime {
namespace {

using Strings = std::vector<std::string>;

class FailingSource : public events::Source {
 public:
  base::Result<std::shared_ptr<events::EventChannel>> Events(const base::Context&) override {
    return base::Error::New("subscribe: access denied");
  }
  std::string Name() const override { return "mssql"; }
};

TEST_F(RuntimeTest, SixFailuresBanTheSubnetOnce) {
  auto source = std::make_shared<events::SyntheticSource>(
      "rdp", std::vector<events::Event>(6, Failure("203.0.113.10")));
  protector_->AddSource(source);
  base::Error err = protector_->Run(base::Context());
  EXPECT_TRUE(err.ok()) << err.message();
  Settle();
  EXPECT_EQ(Lines(), Strings{"banned 203.0.113.0/24 (rdp) reason=bruteforce threshold"});
  EXPECT_EQ(applier_->Rules("block", "rdp", 3389), Strings{"203.0.113.0/24"});
  EXPECT_EQ(applier_->Writes().size(), 1u);  // the repeat touches nothing
}

TEST_F(RuntimeTest, ReporterGetsBanAndMergedRepeat) {
  Build(engine::DefaultPolicy(), /*with_reporter=*/true);
  Fail("203.0.113.10", 6);
  std::vector<Reported> want = {
      {"203.0.113.10", "203.0.113.0/24", "rdp", "bruteforce threshold", kStart, 5, false},
      {"", "203.0.113.0/24", "rdp", "already banned", kStart, 1, true},
  };
  EXPECT_EQ(reporter_->reports(), want);
}

TEST_F(RuntimeTest, FailingSourceIsSkippedOthersRun) {
  protector_->AddSource(std::make_shared<FailingSource>());
  protector_->AddSource(std::make_shared<events::SyntheticSource>(
      "rdp", std::vector<events::Event>(5, Failure("198.51.100.9"))));
  EXPECT_TRUE(protector_->Run(base::Context()).ok());
  Settle();
  EXPECT_EQ(Lines(), (Strings{"source mssql failed to start: subscribe: access denied",
                              "banned 198.51.100.0/24 (rdp) reason=bruteforce threshold"}));
}

TEST_F(RuntimeTest, RunReturnsTheContextError) {
  // A source that never closes: Run ends only with its context.
  class Endless : public events::Source {
   public:
    base::Result<std::shared_ptr<events::EventChannel>> Events(const base::Context&) override {
      return ch;
    }
    std::string Name() const override { return "endless"; }
    std::shared_ptr<events::EventChannel> ch = std::make_shared<events::EventChannel>();
  };
  protector_->AddSource(std::make_shared<Endless>());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  EXPECT_TRUE(protector_->Run(ctx).Is(base::DeadlineExceeded()));
  cancel();
}

// A live source whose queue closes while the service runs (its reader died)
// is logged; a replayed list running out is not.
TEST_F(RuntimeTest, SourceEndingEarlyIsLogged) {
  class Dying : public events::Source {
   public:
    base::Result<std::shared_ptr<events::EventChannel>> Events(const base::Context&) override {
      auto ch = std::make_shared<events::EventChannel>();
      ch->Close();
      return ch;
    }
    std::string Name() const override { return "rdp"; }
  };
  protector_->AddSource(std::make_shared<Dying>());
  protector_->AddSource(std::make_shared<events::SyntheticSource>("replay", std::vector<events::Event>{}));
  EXPECT_TRUE(protector_->Run(base::Context()).ok());
  EXPECT_EQ(Lines(), Strings{"event source rdp ended"});
}

TEST_F(RuntimeTest, ExpireBansRewritesEveryServiceOnlyWhenSomethingIsDue) {
  engine::Policy policy = engine::DefaultPolicy();
  policy.Escalation.DurationsSeconds = std::vector<int64_t>{600};
  Build(policy);
  Fail("203.0.113.10", 5);
  Fail("198.51.100.10", 5);
  applier_->ClearWrites();
  ClearLines();

  protector_->ExpireBans(base::Context());
  EXPECT_TRUE(applier_->Writes().empty());
  EXPECT_TRUE(Lines().empty());

  clock_.Set(kStart + 600);
  protector_->ExpireBans(base::Context());
  EXPECT_EQ(Lines(), Strings{"expired 2 bans"});
  auto writes = applier_->Writes();
  ASSERT_EQ(writes.size(), 5u);
  Strings categories;
  for (const auto& w : writes) {
    categories.push_back(w.category);
    EXPECT_TRUE(w.addresses.empty());
  }
  // Each service's rules have their own writer, so the writes complete in
  // any order; each service is written once.
  std::vector<std::string> known = events::KnownServices();
  std::sort(categories.begin(), categories.end());
  std::sort(known.begin(), known.end());
  EXPECT_EQ(categories, known);
}

TEST_F(RuntimeTest, PauseGenerationCountsEverySwitch) {
  uint64_t start = protector_->PauseGen();
  protector_->SetActive(base::Context(), true);  // already active: nothing
  EXPECT_EQ(protector_->PauseGen(), start);
  protector_->Deactivate(base::Context());
  protector_->Deactivate(base::Context());
  EXPECT_EQ(protector_->PauseGen(), start + 2);
  protector_->SetActive(base::Context(), false);  // already paused
  EXPECT_EQ(protector_->PauseGen(), start + 2);
  protector_->SetActive(base::Context(), true);
  EXPECT_EQ(protector_->PauseGen(), start + 3);
  EXPECT_FALSE(engine_->Paused());
}

TEST_F(RuntimeTest, PausedFirewallStaysEmptyUntilReactivate) {
  engine::Policy policy = engine::DefaultPolicy();
  policy.GlobalBlocklist.Enabled = true;
  Build(policy);
  Fail("203.0.113.10", 5);
  protector_->Deactivate(base::Context());
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);

  // Engine changes while paused: none of them reaches the firewall.
  protector_->ApplyServerCIDRBan(base::Context(), "198.51.100.0/24", "ftp");
  engine_->ApplyGlobalBlocklist({"192.0.2.0/24"});
  protector_->SyncGlobalBlock(base::Context());
  EXPECT_TRUE(protector_->ApplyCommand(base::Context(), nullptr, nullptr, nullptr, "1", "unban",
                                       R"({"cidr":"203.0.113.0/24"})"));
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  EXPECT_TRUE(engine_->Paused());

  protector_->Reactivate(base::Context());
  EXPECT_TRUE(applier_->Rules("block", "rdp", 3389).empty());  // unbanned meanwhile
  EXPECT_EQ(applier_->Rules("block", "ftp", 1001), Strings{"198.51.100.0/24"});
  EXPECT_EQ(applier_->Rules("block", "blocklist", 3389), Strings{"192.0.2.0/24"});
}

TEST_F(RuntimeTest, AdoptFirewallBans) {
  applier_->Preset("block", "rdp", 3389, {"203.0.113.0/24", "198.51.100.7"});
  applier_->Preset("block", "mssql", 1002, {"192.0.2.0/24"});
  protector_->AdoptFirewallBans(base::Context());
  EXPECT_EQ(Lines(),
            (Strings{"adopted 2 existing rdp firewall block(s) left by a previous agent",
                     "adopted 1 existing mssql firewall block(s) left by a previous agent"}));
  EXPECT_EQ(engine_->AllBannedCIDRs().size(), 3u);
  EXPECT_TRUE(applier_->Writes().empty());  // adoption writes nothing

  ClearLines();
  applier_->FailWith("exit status 1");
  protector_->AdoptFirewallBans(base::Context());
  ASSERT_EQ(Lines().size(), 5u);
  EXPECT_EQ(Lines()[0], "adopt: reading existing rdp firewall rules failed: exit status 1");
}

TEST_F(RuntimeTest, ServerRangeBan) {
  protector_->ApplyServerCIDRBan(base::Context(), "not a range", "rdp");
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(applier_->Writes().empty());
  protector_->ApplyServerCIDRBan(base::Context(), "198.51.100.77/24", "rdp");
  EXPECT_EQ(Lines(), Strings{"applied server CIDR ban 198.51.100.0/24 (rdp)"});
  EXPECT_EQ(applier_->Rules("block", "rdp", 3389), Strings{"198.51.100.0/24"});
}

TEST_F(RuntimeTest, GlobalBlockFollowsThePolicySwitch) {
  engine_->ApplyGlobalBlocklist({"192.0.2.0/24", "198.51.100.0/24"});
  protector_->SyncGlobalBlock(base::Context());  // off: rules removed, nothing logged
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);

  engine::Policy policy = engine::DefaultPolicy();
  policy.GlobalBlocklist.Enabled = true;
  engine_->SetPolicy(policy);
  protector_->SyncGlobalBlock(base::Context());
  EXPECT_EQ(Lines(), Strings{"global blocklist applied to firewall: 2 CIDRs"});
  EXPECT_EQ(applier_->Rules("block", "blocklist", 3389).size(), 2u);

  ClearLines();
  applier_->FailWith("boom");
  protector_->SyncGlobalBlock(base::Context());
  EXPECT_EQ(Lines(), Strings{"apply global blocklist failed: boom"});
}

TEST_F(RuntimeTest, FirewallFailureIsLoggedAndBanKept) {
  applier_->FailWith("exit status 1");
  Fail("203.0.113.10", 5);
  // The ban's write is queued, not waited for: its failure is logged when
  // the write completes, after the ban.
  EXPECT_EQ(Lines(), (Strings{"banned 203.0.113.0/24 (rdp) reason=bruteforce threshold",
                              "apply firewall bans for rdp failed: exit status 1"}));
  EXPECT_EQ(engine_->AllBannedCIDRs(), Strings{"203.0.113.0/24"});
}

// Many threads ban while another lifts bans: every write of the "rdp"
// rules is serialised and the newest list wins, so the rules end equal to
// the engine's set.
TEST_F(RuntimeTest, ConcurrentWritersEndWithTheEngineSet) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        std::string ip = "198.51." + std::to_string(t) + "." + std::to_string(i);
        if (i % 2 == 0) {
          protector_->ApplyServerCIDRBan(base::Context(), ip, "rdp");
        } else {
          for (int k = 0; k < 5; ++k) protector_->handle(base::Context(), Failure(ip));
        }
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 25; ++i) {
      protector_->ApplyCommand(base::Context(), nullptr, nullptr, nullptr, "1", "unban",
                               R"({"cidr":"198.51.0.)" + std::to_string(i) + R"(/32"})");
    }
  });
  for (auto& t : threads) t.join();
  Settle();
  Strings want = engine_->BannedCIDRs("rdp");
  Strings got = applier_->Rules("block", "rdp", 3389);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(want.empty());
}

// A write held in the middle while bans keep coming and protection is
// paused: once Deactivate returns, no rule is left, on any port.
TEST_F(RuntimeTest, DeactivateLeavesNothingWhateverWasInFlight) {
  fw_->SetPorts("rdp", {3389, 3390});
  applier_->Hold();
  Fail("203.0.113.10", 4);
  protector_->handle(base::Context(), Failure("203.0.113.10"));  // the ban: held
  applier_->WaitHeld();
  for (int k = 0; k < 5; ++k) protector_->handle(base::Context(), Failure("198.51.100.10"));
  std::thread pause([this] { protector_->Deactivate(base::Context()); });
  // The clear is queued behind the held write before it is released.
  while (protector_->PauseGen() == 0) std::this_thread::yield();
  while (!engine_->Paused()) std::this_thread::yield();
  applier_->Release();
  pause.join();
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  Settle();
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
}

// A ban's write is not bound by the context of the event that made it: a
// replay whose deadline passes still gets its ban written whole.
TEST_F(RuntimeTest, BanWriteOutlivesTheCallersContext) {
  applier_->Hold();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  for (int k = 0; k < 5; ++k) protector_->handle(ctx, Failure("203.0.113.10"));
  applier_->WaitHeld();
  cancel();
  applier_->Release();
  Settle();
  EXPECT_EQ(applier_->Rules("block", "rdp", 3389), Strings{"203.0.113.0/24"});
}

// A resume that arrives while the pause's clear is still running: the
// clear never deletes what the resume wrote, on any service.
TEST_F(RuntimeTest, ResumeDuringAnInFlightClearEndsWithEveryRule) {
  protector_->ApplyServerCIDRBan(base::Context(), "203.0.113.0/24", "rdp");
  protector_->ApplyServerCIDRBan(base::Context(), "198.51.100.0/24", "mssql");
  applier_->Hold();
  std::thread pause([this] { protector_->Deactivate(base::Context()); });
  applier_->WaitHeld();  // the clear's first rule set, held
  std::thread resume([this] { protector_->Reactivate(base::Context()); });
  while (engine_->Paused()) std::this_thread::yield();  // the resume has switched
  applier_->Release();
  pause.join();
  resume.join();
  Settle();
  EXPECT_FALSE(engine_->Paused());
  EXPECT_EQ(applier_->Rules("block", "rdp", 3389), Strings{"203.0.113.0/24"});
  EXPECT_EQ(applier_->Rules("block", "mssql", 1002), Strings{"198.51.100.0/24"});
}

// A write that failed is retried by itself until the rules match, though
// nothing else would write them again (no expiry, no session change, only
// repeats); the failure and the recovery are logged once each.
TEST_F(RuntimeTest, FailedWriteIsRetriedUntilTheRulesMatch) {
  applier_->FailWith("exit status 1");
  Fail("203.0.113.10", 5);
  protector_->ExpireBans(base::Context());
  protector_->RefreshLiveSessions(base::Context());
  Fail("203.0.113.10", 20);  // repeats: no write
  protector_->ApplyServerCIDRBan(base::Context(), "198.51.100.0/24", "rdp");  // fails again
  EXPECT_TRUE(applier_->Rules("block", "rdp", 3389).empty());
  applier_->FailWith("");
  ASSERT_TRUE(log_.WaitForLine("firewall bans for rdp written after "));
  Settle();
  EXPECT_EQ(applier_->Rules("block", "rdp", 3389),
            (Strings{"198.51.100.0/24", "203.0.113.0/24"}));
  Strings failures, recoveries;
  for (const std::string& line : Lines()) {
    if (base::HasPrefix(line, "apply firewall bans for rdp failed")) failures.push_back(line);
    if (base::HasPrefix(line, "firewall bans for rdp written after")) recoveries.push_back(line);
  }
  EXPECT_EQ(failures, Strings{"apply firewall bans for rdp failed: exit status 1"});
  EXPECT_EQ(recoveries.size(), 1u);
}

}  // namespace
}  // namespace kestrom::runtime
