#include "engine/policy.h"

#include <gtest/gtest.h>

namespace kestrom::engine {
namespace {

TEST(PolicyTest, DefaultPolicyJson) {
  const char* want = R"({
  "version": 1,
  "mode": "soft",
  "threshold": {
    "attempts": 5,
    "window_seconds": 600
  },
  "escalation": {
    "durations_seconds": [
      0
    ]
  },
  "whitelist": null,
  "services": [
    "rdp"
  ],
  "reputation": {
    "enabled": false,
    "preemptive_block": false
  },
  "global_blocklist": {
    "enabled": false
  },
  "always_on": {
    "enabled": true
  }
})";
  EXPECT_EQ(EncodePolicy(DefaultPolicy()), want);
}

TEST(PolicyTest, DefaultPolicyListsAreFresh) {
  Policy a = DefaultPolicy();
  a.Services->push_back("mssql");
  a.Escalation.DurationsSeconds->push_back(60);
  Policy b = DefaultPolicy();
  EXPECT_EQ(b.Services, (std::vector<Service>{"rdp"}));
  EXPECT_EQ(b.Escalation.DurationsSeconds, (std::vector<int64_t>{0}));
}

TEST(PolicyTest, EmptyObjectDecodesToZeroPolicy) {
  base::Result<Policy> p = DecodePolicy("{}");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p.value(), Policy{});
  EXPECT_EQ(EncodePolicyCompact(p.value()),
            R"({"version":0,"mode":"","threshold":{"attempts":0,"window_seconds":0},)"
            R"("escalation":{"durations_seconds":null},"whitelist":null,"services":null,)"
            R"("reputation":{"enabled":false,"preemptive_block":false},)"
            R"("global_blocklist":{"enabled":false},"always_on":{"enabled":false}})");
}

TEST(PolicyTest, OptionalKeysAndEmptyLists) {
  Policy p;
  p.Whitelist = std::vector<std::string>{};
  p.Services = std::vector<Service>{};
  p.Escalation.DurationsSeconds = std::vector<int64_t>{};
  p.SingleIPBan = true;
  p.AlwaysOn.ProtectedAccounts = std::vector<std::string>{};  // empty: left out
  p.PerService = std::map<Service, Threshold>{};               // empty: left out
  EXPECT_EQ(EncodePolicyCompact(p),
            R"({"version":0,"mode":"","threshold":{"attempts":0,"window_seconds":0},)"
            R"("escalation":{"durations_seconds":[]},"whitelist":[],"services":[],)"
            R"("reputation":{"enabled":false,"preemptive_block":false},)"
            R"("global_blocklist":{"enabled":false},"single_ip_ban":true,)"
            R"("always_on":{"enabled":false}})");

  p.AlwaysOn.ProtectedAccounts = std::vector<std::string>{"admin"};
  p.PerService = std::map<Service, Threshold>{{"rdp", {3, 60}}, {"mssql", {4, 0}}};
  std::string text = EncodePolicyCompact(p);
  EXPECT_NE(text.find(R"("always_on":{"enabled":false,"protected_accounts":["admin"]},)"
                      R"("per_service":{"mssql":{"attempts":4,"window_seconds":0},)"
                      R"("rdp":{"attempts":3,"window_seconds":60}}})"),
            std::string::npos)
      << text;
}

TEST(PolicyTest, RoundTrip) {
  Policy p = DefaultPolicy();
  p.Version = 42;
  p.Mode = kModeStrict;
  p.Whitelist = std::vector<std::string>{" 198.51.100.7 ", "10.0.0.0/8"};
  p.Reputation = {true, true};
  p.GlobalBlocklist.Enabled = true;
  p.SingleIPBan = true;
  p.AlwaysOn.ProtectedAccounts = std::vector<std::string>{"admin", "ops"};
  p.PerService = std::map<Service, Threshold>{{"mssql", {3, 60}}};
  base::Result<Policy> back = DecodePolicy(EncodePolicy(p));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), p);
}

// The live-session guard's switch: absent (and so every policy written
// before it) means the guard is on; only switching it off shows in the JSON.
TEST(PolicyTest, LiveSessionSwitchIsWrittenOnlyWhenTheGuardIsOff) {
  Policy p = DefaultPolicy();
  EXPECT_FALSE(p.BanLiveSessions);
  const std::string before = EncodePolicyCompact(p);
  EXPECT_EQ(before.find("ban_live_sessions"), std::string::npos) << before;
  EXPECT_FALSE(DecodePolicy(before).value().BanLiveSessions);
  p.BanLiveSessions = true;
  const std::string off = EncodePolicyCompact(p);
  EXPECT_EQ(off.substr(off.size() - 26), R"(,"ban_live_sessions":true})") << off;
  EXPECT_EQ(DecodePolicy(off).value(), p);
  EXPECT_FALSE(DecodePolicy(R"({"ban_live_sessions":"yes"})").ok());
}

// Where block sets go: absent means rules for both kinds; only what was set
// shows in the JSON; any text but "filters" means rules.
TEST(PolicyTest, BlockSetTargetsAreWrittenOnlyWhenSet) {
  Policy p = DefaultPolicy();
  const std::string before = EncodePolicyCompact(p);
  EXPECT_EQ(before.find("block_sets"), std::string::npos) << before;
  EXPECT_FALSE(BlockSetInFilters(p, false));
  EXPECT_FALSE(BlockSetInFilters(p, true));
  p.BlockSets.Blocklist = kTargetFilters;
  const std::string set = EncodePolicyCompact(p);
  EXPECT_EQ(set.substr(set.size() - 38), R"(,"block_sets":{"blocklist":"filters"}})") << set;
  EXPECT_EQ(DecodePolicy(set).value(), p);
  EXPECT_TRUE(BlockSetInFilters(p, true));
  EXPECT_FALSE(BlockSetInFilters(p, false));
  struct Case {
    const char* json;
    bool bans_in_filters;
  } cases[] = {
      {R"({"block_sets":{"bans":"filters"}})", true},
      {R"({"block_sets":{"bans":"FILTERS"}})", false},
      {R"({"block_sets":{"bans":"rules"}})", false},
      {R"({"block_sets":{"bans":"filters ","blocklist":"x"}})", false},
      {R"({"block_sets":{}})", false},
  };
  for (const Case& c : cases) {
    base::Result<Policy> r = DecodePolicy(c.json);
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(BlockSetInFilters(*r, false), c.bans_in_filters) << c.json;
  }
  EXPECT_FALSE(DecodePolicy(R"({"block_sets":{"bans":1}})").ok());
  EXPECT_FALSE(DecodePolicy(R"({"block_sets":"filters"})").ok());
}

TEST(PolicyTest, ReadingIsLenient) {
  base::Result<Policy> p = DecodePolicy(
      R"({"version":7,"unknown":{"x":1},"Mode":"strict","per_service":{},)"
      R"("escalation":{"durations_seconds":[600,3600]}})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p.value().Version, 7);
  EXPECT_EQ(p.value().Mode, "strict");
  ASSERT_TRUE(p.value().PerService.has_value());  // present but empty
  EXPECT_TRUE(p.value().PerService->empty());
  EXPECT_EQ(p.value().Escalation.DurationsSeconds, (std::vector<int64_t>{600, 3600}));
}

TEST(PolicyTest, BadInputIsAnError) {
  for (const char* text : {"", "[1]", "{", R"({"version":"x"})", R"({"threshold":[]})",
                           R"({"services":"rdp"})"}) {
    EXPECT_FALSE(DecodePolicy(text).ok()) << text;
  }
  EXPECT_TRUE(DecodePolicy("null").ok());
}

}  // namespace
}  // namespace kestrom::engine
