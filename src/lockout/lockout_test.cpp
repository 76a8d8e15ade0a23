#include "lockout/lockout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>

#include "testing/eventlog/fake_event_log.h"
#include "testing/scratch_dir.h"
#include "testing/log/captured_log.h"

namespace kestrom::lockout {
namespace {

TEST(LockoutParseTest, NetAccounts) {
  struct Case {
    const char* name;
    std::string text;
    Policy want;
  } cases[] = {
      {"english output",
       "Force user logoff how long after time expires?:       Never\r\n"
       "Minimum password age (days):                          0\r\n"
       "Lockout threshold:                                    5\r\n"
       "Lockout duration (minutes):                           30\r\n"
       "Lockout observation window (minutes):                 30\r\n"
       "Computer role:                                        SERVER\r\n"
       "The command completed successfully.\r\n",
       {5, 30, 30}},
      {"never", "Lockout threshold:   Never\n", {0, 0, 0}},
      {"any case", "LOCKOUT THRESHOLD: 10\nlockout duration: 15\n", {10, 15, 0}},
      {"a later non-number keeps the earlier value",
       "Lockout threshold: 7\nLockout threshold: Never\n", {7, 0, 0}},
      {"german labels are not recognised", "Sperrschwelle:  5\nSperrdauer (Minuten):  30\n",
       {0, 0, 0}},
      {"empty", "", {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseNetAccounts(c.text), c.want) << c.name;
}

TEST(LockoutParseTest, LocalGroupMembers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"members with a domain",
       "Alias name     administrators\r\nComment        Administrators have complete access\r\n\r\n"
       "Members\r\n\r\n-------------------------------------------------------------------------\r\n"
       "Administrator\r\nCONTOSO\\Domain Admins\r\n\r\nThe command completed successfully.\r\n"
       "ignored\r\n",
       {"Administrator", "Domain Admins"}},
      {"no dashed line", "Administrator\nThe command completed successfully.\n", {}},
      {"failed command text", "System error 1376 has occurred.\n", {}},
      {"nested domain prefix", "----\nA\\B\\carol\n", {"carol"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLocalGroupMembers(c.text), c.want) << c.name;
}

TEST(LockoutParseTest, DedupeAccounts) {
  EXPECT_EQ(dedupeAccounts({"Administrator", " admin ", "Administrator", "ADMIN", "", "  "}),
            (std::vector<std::string>{"Administrator", "admin"}));
  EXPECT_EQ(dedupeAccounts({"bob", "Alice", "\xd0\x90\xd0\xb4\xd0\xbc", "\xd0\xb0\xd0\xb4\xd0\xbc"}),
            (std::vector<std::string>{"Alice", "bob", "\xd0\x90\xd0\xb4\xd0\xbc"}));
}

// A platform whose lockouts are pushed by the test.
class FakePlatform : public Platform {
 public:
  Policy policy{5, 30, 30};
  std::vector<std::string> admins{"Administrator"};
  std::vector<std::string> unlocked;
  base::Error unlock_error;
  base::Error watch_error;
  std::shared_ptr<AccountChannel> channel = std::make_shared<AccountChannel>(0);
  int detect_calls = 0;

  Policy DetectPolicy() override {
    ++detect_calls;
    return policy;
  }
  std::vector<std::string> ProtectedAccounts(const std::vector<std::string>& configured) override {
    std::vector<std::string> all = admins;
    all.insert(all.end(), configured.begin(), configured.end());
    return dedupeAccounts(all);
  }
  base::Error Unlock(const std::string& account) override {
    unlocked.push_back(account);
    return unlock_error;
  }
  base::Result<std::shared_ptr<AccountChannel>> Watch(const base::Context&) override {
    if (!watch_error.ok()) return watch_error;
    return channel;
  }
  // Accounts in Administrators through nested groups; "error" fails.
  std::vector<std::string> nested;
  std::vector<std::string> membership_asked;
  base::Result<bool> IsAdministrator(const std::string& account) override {
    membership_asked.push_back(account);
    if (account == "unreachable") return base::Error::New("NetUserGetLocalGroups: the domain is unreachable");
    return std::find(nested.begin(), nested.end(), account) != nested.end();
  }
};

// A domain administrator reaches the local Administrators group through
// "Domain Admins": the group's member list names the group, not the
// account, so the membership is asked when the lockout arrives.
TEST(WatcherTest, MemberThroughNestedGroupsIsUnlocked) {
  auto plat = std::make_shared<FakePlatform>();
  plat->admins = {"Administrator", "Domain Admins"};
  plat->nested = {"jdoe"};
  testing::CapturedLog log;
  Config cfg;
  cfg.Logf = log.logf();
  auto k = Watcher::NewWithPlatform(cfg, plat);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread run([&, ctx = ctx] { (void)k->Run(ctx); });
  for (const char* account : {" jdoe ", "guest", "unreachable", "Administrator"}) {
    ASSERT_TRUE(plat->channel->Send(ctx, account));
  }
  EXPECT_TRUE(log.WaitForLines(5));
  plat->channel->Close();
  run.join();
  cancel();
  EXPECT_EQ(plat->unlocked, (std::vector<std::string>{" jdoe ", "Administrator"}));
  EXPECT_EQ(plat->membership_asked, (std::vector<std::string>{"jdoe", "guest", "unreachable"}))
      << "asked only for accounts not in the list";
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "always-on: auto-unlocked protected account \" jdoe \" after lockout (4740)",
                "always-on: account \"guest\" locked out (4740) but not protected; leaving locked",
                "always-on: cannot read the group memberships of \"unreachable\": "
                "NetUserGetLocalGroups: the domain is unreachable",
                "always-on: account \"unreachable\" locked out (4740) but not protected; leaving "
                "locked",
                "always-on: auto-unlocked protected account \"Administrator\" after lockout (4740)",
            }));
}

TEST(WatcherTest, DetectsOnceAndMatchesWithoutCase) {
  auto plat = std::make_shared<FakePlatform>();
  Config cfg;
  cfg.ProtectedAccounts = {" admin ", "Administrator", "ADMIN"};
  auto k = Watcher::NewWithPlatform(cfg, plat);
  EXPECT_EQ(k->DetectedThreshold(), 5);
  EXPECT_EQ(k->ProtectedAccounts(), (std::vector<std::string>{"Administrator", "admin"}));
  plat->policy.Threshold = 9;
  EXPECT_EQ(k->DetectedThreshold(), 5);
  EXPECT_EQ(plat->detect_calls, 1);
  struct Case {
    const char* account;
    bool want;
  } cases[] = {{"administrator", true}, {" ADMINISTRATOR\t", true}, {"Admin", true},
               {"adm", false},          {"", false},                {"   ", false}};
  for (const Case& c : cases) EXPECT_EQ(k->isProtected(c.account), c.want) << c.account;
}

TEST(WatcherTest, RunUnlocksProtectedAndFollowsTheEnabledFlag) {
  auto plat = std::make_shared<FakePlatform>();
  testing::CapturedLog log;
  std::atomic<bool> enabled{true};
  Config cfg;
  cfg.ProtectedAccounts = {"O'Brien"};
  cfg.Enabled = [&] { return enabled.load(); };
  cfg.Logf = log.logf();
  auto k = Watcher::NewWithPlatform(cfg, plat);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Error result = base::Error::New("not run");
  std::thread run([&, ctx = ctx] { result = k->Run(ctx); });

  // Each step waits for the previous lockout's log line, so the test's
  // changes never race with the Run task.
  ASSERT_TRUE(plat->channel->Send(ctx, "administrator"));
  ASSERT_TRUE(plat->channel->Send(ctx, "guest"));
  EXPECT_TRUE(log.WaitForLines(2));
  plat->unlock_error = base::Error::New("unlock \"O'Brien\": access denied");
  ASSERT_TRUE(plat->channel->Send(ctx, "O'Brien"));
  EXPECT_TRUE(log.WaitForLines(3));
  enabled = false;
  ASSERT_TRUE(plat->channel->Send(ctx, "Administrator"));
  EXPECT_TRUE(log.WaitForLines(4));
  enabled = true;
  plat->unlock_error = base::Error();
  ASSERT_TRUE(plat->channel->Send(ctx, "Administrator"));
  plat->channel->Close();
  run.join();
  cancel();

  EXPECT_TRUE(result.ok()) << "a closed queue ends Run without error";
  EXPECT_EQ(plat->unlocked, (std::vector<std::string>{"administrator", "O'Brien", "Administrator"}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "always-on: auto-unlocked protected account \"administrator\" after lockout (4740)",
                "always-on: account \"guest\" locked out (4740) but not protected; leaving locked",
                "always-on: failed to auto-unlock protected account \"O'Brien\": unlock "
                "\"O'Brien\": access denied",
                "always-on: account \"Administrator\" locked out (4740) but Always-On is off; "
                "leaving locked",
                "always-on: auto-unlocked protected account \"Administrator\" after lockout (4740)",
            }));
}

TEST(WatcherTest, RunEndsWithTheContextOrTheSubscriptionError) {
  auto plat = std::make_shared<FakePlatform>();
  auto k = Watcher::NewWithPlatform({}, plat);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(k->Run(ctx).Is(base::Canceled()));
  plat->watch_error = base::Error::New("EvtSubscribe Security: not implemented");
  EXPECT_EQ(k->Run(base::Context()).message(), "EvtSubscribe Security: not implemented");
}

TEST(StartAlwaysOnTest, AppliesThresholdHandsOverAndLogs) {
  auto plat = std::make_shared<FakePlatform>();
  testing::CapturedLog log;
  std::atomic<bool> enabled{true};
  std::vector<std::string> applied;
  int64_t handed_threshold = -1;
  std::vector<std::string> handed_accounts;
  AlwaysOnHost host;
  host.current = [&] {
    return AlwaysOnHost::Settings{enabled.load(), {"svc-backup"}};
  };
  host.apply = [&](bool on, int64_t t) { applied.push_back(base::Sprintf("%v %d", on, t)); };
  host.control_handler = [&](int64_t t, const std::vector<std::string>& a) {
    handed_threshold = t;
    handed_accounts = a;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    auto on = startAlwaysOn(ctx, host, log.logf(), plat);
    EXPECT_EQ(applied, std::vector<std::string>{"true 5"});
    EXPECT_EQ(handed_threshold, 5);
    EXPECT_EQ(handed_accounts, (std::vector<std::string>{"Administrator", "svc-backup"}));
    enabled = false;  // read live for each lockout
    ASSERT_TRUE(plat->channel->Send(ctx, "svc-backup"));
    EXPECT_TRUE(log.WaitForLines(2));
    cancel();
  }
  EXPECT_TRUE(plat->unlocked.empty());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "always-on: enabled=true detected-lockout-threshold=5 protected-accounts=2",
                "always-on: account \"svc-backup\" locked out (4740) but Always-On is off; "
                "leaving locked"}));
}

TEST(StartAlwaysOnTest, SubscriptionFailureIsLoggedAndTheClampStillApplies) {
  auto plat = std::make_shared<FakePlatform>();
  plat->watch_error = base::Error::New("EvtSubscribe Security: not implemented");
  testing::CapturedLog log;
  std::vector<int64_t> applied;
  AlwaysOnHost host;
  host.current = [] { return AlwaysOnHost::Settings{true, {}}; };
  host.apply = [&](bool, int64_t t) { applied.push_back(t); };
  auto on = startAlwaysOn(base::Context(), host, log.logf(), plat);
  EXPECT_TRUE(log.WaitForLines(2));
  on.reset();
  EXPECT_EQ(applied, std::vector<int64_t>{5});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                           "always-on: enabled=true detected-lockout-threshold=5 protected-accounts=1",
                           "always-on: kestrom stopped: EvtSubscribe Security: not implemented"}));
}

// SystemPlatform's watch over the scripted event log.
TEST(WinPlatformTest, WatchReadsTargetUserNameOf4740) {
  auto log = std::make_shared<testing::FakeEventLog>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    SystemPlatform plat(log);
    auto ch = plat.Watch(ctx);
    ASSERT_TRUE(ch.ok());
    auto rec = [](const std::string& data) {
      return "<Event><System><EventID>4740</EventID></System><EventData>" + data +
             "<Data Name='TargetDomainName'>WIN-SRV01</Data></EventData></Event>";
    };
    log->Push(rec("<Data Name='TargetUserName'> Administrator </Data>"));
    log->Push(rec(""));                                        // no name: ignored
    log->Push(rec("<Data Name='TargetUserName'>   </Data>"));  // blank: ignored
    log->Push(rec("<Data Name=\"TargetUserName\">\xd0\x90\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd</Data>"));
    auto [rctx, rcancel] = base::WithTimeout(ctx, base::Duration(5000));
    EXPECT_EQ((*ch)->Recv(rctx).value_or("<none>"), "Administrator");
    EXPECT_EQ((*ch)->Recv(rctx).value_or("<none>"), "\xd0\x90\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd");
    rcancel();
    cancel();
  }
  log->With([](auto& s) {
    EXPECT_EQ(s.subscriptions, std::vector<std::string>{"Security|*[System[(EventID=4740)]]"});
    EXPECT_EQ(s.batch_sizes.front(), 32u);
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(s.open.empty());
  });
}

// A lockout subscription that goes bad (a log rollover, an Event Log
// restart) is made again after the last lockout read: the lockouts of the
// break are still seen, each once, and the queue stays open.
TEST(WinPlatformTest, WatchSubscribesAgainAfterABrokenSubscription) {
  ::kestrom::testing::ScratchDir scratch("lockout-watch");
  const std::string records = platform::FileChannelPath(scratch.path(), "Security");
  const std::string faults = platform::FileChannelPath(scratch.path(), "Security", ".fault");
  auto lockout = [](const std::string& user, int id) {
    return "<Event><System><EventID>4740</EventID><EventRecordID>" + std::to_string(id) +
           "</EventRecordID></System><EventData><Data Name='TargetUserName'>" + user +
           "</Data></EventData></Event>\n";
  };
  auto append = [&](const std::string& text) {
    std::ofstream(records, std::ios::binary | std::ios::app) << text;
  };
  testing::CapturedLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    using namespace std::chrono_literals;
    SystemPlatform plat(platform::FileEventLog(scratch.path()), log.logf(),
                        events::RetryPolicy{1ms, 4ms, 0});
    auto ch = plat.Watch(ctx);
    ASSERT_TRUE(ch.ok());
    auto [rctx, rcancel] = base::WithTimeout(ctx, base::Duration(60000));
    append(lockout("alice", 40));
    EXPECT_EQ((*ch)->Recv(rctx).value_or("<none>"), "alice");
    std::ofstream(faults, std::ios::binary) << "1726";
    append(lockout("bob", 41));
    EXPECT_EQ((*ch)->Recv(rctx).value_or("<none>"), "bob");
    append(lockout("carol", 42));
    EXPECT_EQ((*ch)->Recv(rctx).value_or("<none>"), "carol");
    EXPECT_FALSE((*ch)->closed());
    EXPECT_TRUE(log.Contains(
        "event reader lockout stopped: fetch records: EvtNext: the subscription is broken (code "
        "1726)"));
    EXPECT_TRUE(log.Contains("always-on: lockout watch subscribed again"));
    rcancel();
    cancel();
  }
}

TEST(WinPlatformTest, SubscribeFailureIsReturned) {
  auto log = std::make_shared<testing::FakeEventLog>();
  log->FailSubscribe(base::Error::New("EvtSubscribe Security: not implemented"));
  SystemPlatform plat(log);
  auto ch = plat.Watch(base::Context());
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().message(), "EvtSubscribe Security: not implemented");
}

}  // namespace
}  // namespace kestrom::lockout
