#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "events_core/address.h"
#include "testing/clock/fake_clock.h"

namespace kestrom::engine {

void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{" << d.Verdict << " " << d.CIDR << " " << d.Service << " \"" << d.Reason << "\" "
      << d.NewBan << " " << d.Attempts << " " << d.Repeat << "}";
}

namespace {

using testing::FakeClock;

events::Event Ev(const std::string& ip, int64_t ts, const std::string& service = "rdp") {
  return events::Event{ip, service, 10, ts};
}

Policy Base() {
  Policy p = DefaultPolicy();
  p.AlwaysOn.Enabled = false;
  return p;
}

TEST(EngineTest, ThresholdBanAndRepeat) {
  FakeClock clock;
  Engine e(clock.fn(), Base());
  for (int64_t t : {0, 10, 20, 30}) {
    Decision d = e.EvaluateAccess(Ev("203.0.113.7", t));
    EXPECT_EQ(d, (Decision{VerdictCount, "", "rdp", "under threshold", false, 0, false})) << t;
  }
  EXPECT_EQ(e.AttemptsTotal(), 0);
  Decision d = e.EvaluateAccess(Ev("203.0.113.7", 40));
  EXPECT_EQ(d, (Decision{VerdictBan, "203.0.113.0/24", "rdp", "bruteforce threshold", true, 5,
                         false}));
  EXPECT_EQ(e.AttemptsTotal(), 5);
  d = e.EvaluateAccess(Ev("203.0.113.99", 41));
  EXPECT_EQ(d, (Decision{VerdictAlreadyBanned, "203.0.113.0/24", "rdp", "already banned", false,
                         1, true}));
  EXPECT_EQ(e.AttemptsTotal(), 6);
  EXPECT_EQ(e.WindowCount(), 0u);  // the banning window is gone
  // An AlreadyBanned decision carries the ban's service, not the event's.
  Policy all = Base();
  all.Services = std::vector<Service>{};
  e.SetPolicy(all);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.50", 42, "mssql")).Service, "rdp");
}

// Window counting through the verdicts: with threshold A, the event whose
// window count reaches A bans (its Attempts is that count).
TEST(EngineTest, SlidingWindow) {
  struct Case {
    const char* name;
    int64_t attempts;
    std::vector<int64_t> ts;
    int64_t bans_at;  // index of the banning event, -1 for none
  };
  const Case cases[] = {
      {"t - W stays", 2, {0, 600}, 1},
      {"older than t - W leaves", 2, {0, 601}, -1},
      {"earlier than newest is counted", 2, {500, 100}, 1},
      {"pruning is relative to the event", 2, {1000, 0}, 1},
      {"equal stamps all count", 3, {5, 5, 5}, 2},
      {"inserted in order", 3, {100, 300, 200}, 2},
      {"front drops as time moves", 3, {0, 300, 601, 700}, 3},
  };
  for (const Case& c : cases) {
    Policy p = Base();
    p.Threshold = {c.attempts, 600};
    Engine e(FakeClock().fn(), p);
    for (size_t i = 0; i < c.ts.size(); ++i) {
      Decision d = e.EvaluateAccess(Ev("203.0.113.7", c.ts[i]));
      bool bans = static_cast<int64_t>(i) == c.bans_at;
      EXPECT_EQ(d.Verdict, bans ? VerdictBan : VerdictCount) << c.name << " event " << i;
      if (bans) {
        EXPECT_EQ(d.Attempts, c.attempts) << c.name;
      }
    }
  }
}

// Windows are per service and per exact address text.
TEST(EngineTest, WindowKeys) {
  Policy p = Base();
  p.Services = std::vector<Service>{};
  p.Threshold = {2, 600};
  Engine e(FakeClock().fn(), p);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.7", 0, "rdp")).Verdict, VerdictCount);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.7", 0, "mssql")).Verdict, VerdictCount);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.8", 0, "rdp")).Verdict, VerdictCount);
  EXPECT_EQ(e.EvaluateAccess(Ev("2001:db8::1", 0)).Verdict, VerdictCount);
  EXPECT_EQ(e.EvaluateAccess(Ev("2001:DB8::1", 0)).Verdict, VerdictCount);  // other text
  EXPECT_EQ(e.EvaluateAccess(Ev(" ::ffff:203.0.113.9", 0)).Verdict, VerdictCount);
  EXPECT_EQ(e.WindowCount(), 6u);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.9", 0)).Verdict, VerdictBan);  // normalised: same key
  EXPECT_EQ(e.EvaluateAccess(Ev("2001:DB8::1", 1)).Verdict, VerdictBan);
}

TEST(EngineTest, IgnoredAndAllowed) {
  Policy p = Base();
  p.Whitelist = std::vector<std::string>{"198.51.100.7"};
  p.Services = std::vector<Service>{"rdp"};
  struct Case {
    events::Event ev;
    Verdict verdict;
    const char* reason;
  };
  const Case cases[] = {
      {Ev("", 0), VerdictIgnore, "non-routable source"},
      {Ev("10.0.0.5", 0), VerdictIgnore, "non-routable source"},
      {Ev("not an address", 0), VerdictIgnore, "non-routable source"},
      {Ev("::ffff:10.0.0.5", 0), VerdictIgnore, "non-routable source"},
      {Ev("203.0.113.5", 0, "mssql"), VerdictIgnore, "service not enabled by policy"},
      {Ev("203.0.113.5", 0, "RDP"), VerdictIgnore, "service not enabled by policy"},
      {Ev("203.0.113.5", 0, ""), VerdictCount, "under threshold"},
      {Ev(" ::ffff:198.51.100.7 ", 0), VerdictAllow, "whitelisted"},
      {Ev("198.51.100.7", 0, "mssql"), VerdictIgnore, "service not enabled by policy"},
  };
  Engine e(FakeClock().fn(), p);
  for (const Case& c : cases) {
    Decision d = e.EvaluateAccess(c.ev);
    EXPECT_EQ(d.Verdict, c.verdict) << c.ev.IP << "/" << c.ev.Service;
    EXPECT_EQ(d.Reason, c.reason) << c.ev.IP << "/" << c.ev.Service;
    EXPECT_EQ(d.Service, c.ev.Service);
  }
  // With an empty services list every service is enforced.
  p.Services = std::vector<Service>{};
  e.SetPolicy(p);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.5", 0, "mssql")).Verdict, VerdictCount);
  p.Services = std::nullopt;
  e.SetPolicy(p);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.5", 0, "winrm")).Verdict, VerdictCount);
}

TEST(EngineTest, PausedIgnoresEverything) {
  Policy p = Base();
  p.Whitelist = std::vector<std::string>{"198.51.100.7"};
  Engine e(FakeClock().fn(), p);
  e.BanCIDR("203.0.113.0/24", "rdp");
  e.SetPaused(true);
  EXPECT_TRUE(e.Paused());
  for (const char* ip : {"203.0.113.9", "198.51.100.7", "10.0.0.1", "8.8.8.8"}) {
    Decision d = e.EvaluateAccess(Ev(ip, 0));
    EXPECT_EQ(d.Verdict, VerdictIgnore) << ip;
    EXPECT_EQ(d.Reason, "protection paused") << ip;
  }
  EXPECT_EQ(e.AttemptsTotal(), 0);
  e.SetPaused(false);
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.9", 0)).Verdict, VerdictAlreadyBanned);
}

TEST(EngineTest, EffectiveThreshold) {
  struct Case {
    const char* name;
    Threshold general;
    std::optional<Threshold> mssql;
    bool always_on;
    int64_t lockout;
    const char* service;
    int64_t bans_at;  // failure number that bans (all within the window)
  };
  const Case cases[] = {
      {"default", {5, 600}, std::nullopt, false, 0, "rdp", 5},
      {"zero threshold falls back", {0, 600}, std::nullopt, false, 0, "rdp", 5},
      {"zero window falls back", {3, 0}, std::nullopt, false, 0, "rdp", 5},
      {"per-service invalid", {5, 600}, Threshold{3, 0}, false, 0, "mssql", 5},
      {"per-service valid", {5, 600}, Threshold{3, 60}, false, 0, "mssql", 3},
      {"per-service other service", {5, 600}, Threshold{3, 60}, false, 0, "rdp", 5},
      {"always-on L=5", {5, 600}, std::nullopt, true, 5, "rdp", 4},
      {"always-on L=3", {5, 600}, std::nullopt, true, 3, "rdp", 2},
      {"always-on L=2", {5, 600}, std::nullopt, true, 2, "rdp", 1},
      {"always-on L=1", {5, 600}, std::nullopt, true, 1, "rdp", 1},
      {"always-on L=10 keeps A", {5, 600}, std::nullopt, true, 10, "rdp", 5},
      {"always-on L=0", {5, 600}, std::nullopt, true, 0, "rdp", 5},
      {"always-on off", {5, 600}, std::nullopt, false, 3, "rdp", 5},
  };
  for (const Case& c : cases) {
    Policy p = Base();
    p.Services = std::vector<Service>{};
    p.Threshold = c.general;
    if (c.mssql) p.PerService = std::map<Service, Threshold>{{"mssql", *c.mssql}};
    p.AlwaysOn.Enabled = c.always_on;
    Engine e(FakeClock().fn(), p);
    e.SetLockoutThreshold(c.lockout);
    EXPECT_EQ(e.AlwaysOn(), c.always_on);
    int64_t banned_at = 0;
    for (int64_t i = 1; i <= 10 && banned_at == 0; ++i) {
      if (e.EvaluateAccess(Ev("203.0.113.7", i, c.service)).Verdict == VerdictBan) banned_at = i;
    }
    EXPECT_EQ(banned_at, c.bans_at) << c.name;
  }
}

TEST(EngineTest, PerServiceWindowApplies) {
  Policy p = Base();
  p.Services = std::vector<Service>{};
  p.PerService = std::map<Service, Threshold>{{"mssql", {3, 60}}};
  Engine e(FakeClock().fn(), p);
  // Three mssql failures spread over 100 s never ban with a 60 s window.
  for (int64_t t : {0, 50, 100, 150}) {
    EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.7", t, "mssql")).Verdict, VerdictCount) << t;
  }
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.7", 160, "mssql")).Verdict, VerdictBan);
}

TEST(EngineTest, Reputation) {
  struct Case {
    bool enabled, preemptive;
    bool in_global;
    Verdict want;
  };
  const Case cases[] = {
      {true, false, false, VerdictCount}, {true, true, false, VerdictReputationBan},
      {true, true, true, VerdictReputationBan}, {false, true, false, VerdictCount},
      {false, false, true, VerdictCount},
  };
  for (const Case& c : cases) {
    Policy p = Base();
    p.Reputation = {c.enabled, c.preemptive};
    p.GlobalBlocklist.Enabled = false;  // plays no part in evaluation
    Engine e(FakeClock().fn(), p);
    if (c.in_global) {
      e.ApplyGlobalBlocklist({"203.0.113.0/24"});
    } else {
      e.ApplyReputationFeed({"203.0.113.0/24"});
    }
    Decision d = e.EvaluateAccess(Ev("203.0.113.7", 0));
    EXPECT_EQ(d.Verdict, c.want);
    if (c.want == VerdictReputationBan) {
      EXPECT_EQ(d, (Decision{VerdictReputationBan, "203.0.113.0/24", "rdp", "reputation feed",
                             true, 1, false}));
      EXPECT_EQ(e.AttemptsTotal(), 1);
      ASSERT_EQ(e.RecentBans(0).size(), 1u);
      EXPECT_EQ(e.RecentBans(0)[0].Reason, "reputation feed");
    }
  }
}

class FakeGeo : public GeoEvaluator, public countryLookup {
 public:
  std::pair<bool, std::string> Blocked(const std::string& ip) override {
    return {ip == "203.0.113.7", "country XX"};
  }
  std::string Country(const std::string& ip) override { return "XX:" + ip; }
};

TEST(EngineTest, GeoHook) {
  FakeClock clock;
  clock.Set(500);
  Engine e(clock.fn(), Base());
  e.SetGeoEvaluator(std::make_shared<FakeGeo>());
  Decision d = e.EvaluateAccess(Ev("203.0.113.7", 0));
  EXPECT_EQ(d, (Decision{VerdictBan, "203.0.113.0/24", "rdp", "geo: country XX", true, 1, false}));
  EXPECT_EQ(e.RecentBans(1)[0],
            (RecentBan{"203.0.113.0/24", "rdp", "XX:203.0.113.7", "geo: country XX", 500}));
  EXPECT_EQ(e.BanCIDR("198.51.100.0/24", "ftp"), "198.51.100.0/24");
  EXPECT_EQ(e.EvaluateAccess(Ev("198.51.100.1", 0)).Verdict, VerdictAlreadyBanned);
}

TEST(EngineTest, EscalationLevels) {
  struct Case {
    std::optional<std::vector<int64_t>> durations;
    std::vector<int64_t> want_lengths;  // duration of ban 1, 2, 3, 4 (0 = never ends)
  };
  const Case cases[] = {
      {std::vector<int64_t>{600, 3600, 86400}, {600, 3600, 86400, 86400}},
      {std::vector<int64_t>{600, 3600}, {600, 3600, 3600, 3600}},
      {std::vector<int64_t>{}, {0, 0, 0, 0}},
      {std::nullopt, {0, 0, 0, 0}},
      {std::vector<int64_t>{0}, {0, 0, 0, 0}},
      {std::vector<int64_t>{-1}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Policy p = Base();
    p.Escalation.DurationsSeconds = c.durations;
    Engine e(clock.fn(), p);
    int64_t now = 1000;
    for (size_t i = 0; i < c.want_lengths.size(); ++i) {
      clock.Set(now);
      EXPECT_EQ(e.BanCIDR("203.0.113.0/24", "rdp"), "203.0.113.0/24");
      std::vector<BanSnapshot> snaps = e.BanSnapshots();
      ASSERT_EQ(snaps.size(), 1u);
      int64_t want_end = c.want_lengths[i] == 0 ? 0 : now + c.want_lengths[i];
      EXPECT_EQ(snaps[0], (BanSnapshot{"203.0.113.0/24", "rdp", now, want_end})) << i;
      if (want_end == 0) {
        clock.Set(now + 100000000);
        EXPECT_TRUE(e.ExpireDue().empty());
        EXPECT_TRUE(e.Unban("203.0.113.0/24"));
        break;
      }
      clock.Set(want_end);
      EXPECT_EQ(e.ExpireDue(), (std::vector<std::string>{"203.0.113.0/24"}));
      now = want_end + 400;
    }
  }
}

TEST(EngineTest, ExpireDueExactSecondAndUnsweptBan) {
  FakeClock clock;
  Policy p = Base();
  p.Escalation.DurationsSeconds = std::vector<int64_t>{600, 3600};
  Engine e(clock.fn(), p);
  clock.Set(1000);
  for (int64_t t = 0; t < 5; ++t) e.EvaluateAccess(Ev("203.0.113.7", 1000 + t));
  clock.Set(1599);
  EXPECT_TRUE(e.ExpireDue().empty());
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.8", 1599)).Verdict, VerdictAlreadyBanned);
  clock.Set(1600);
  // Ended but not swept: no longer matches, but is still written out.
  EXPECT_EQ(e.BannedCIDRs("rdp"), (std::vector<std::string>{"203.0.113.0/24"}));
  Decision d;
  for (int64_t t = 0; t < 5; ++t) d = e.EvaluateAccess(Ev("203.0.113.8", 1600 + t));
  EXPECT_EQ(d.Verdict, VerdictBan);
  // The old record is unchanged: same end, no level increase.
  EXPECT_EQ(e.BanSnapshots()[0], (BanSnapshot{"203.0.113.0/24", "rdp", 1000, 1600}));
  EXPECT_EQ(e.RecentBans(0).size(), 2u);  // the entry is added even so
  EXPECT_EQ(e.ExpireDue(), (std::vector<std::string>{"203.0.113.0/24"}));
  EXPECT_TRUE(e.AllBannedCIDRs().empty());
  // The next ban uses the second duration.
  clock.Set(5000);
  e.BanCIDR("203.0.113.0/24", "rdp");
  EXPECT_EQ(e.BanSnapshots()[0].ExpiresAt, 8600);
}

TEST(EngineTest, UnbanResetsLevelAndIsExact) {
  FakeClock clock;
  Policy p = Base();
  p.Escalation.DurationsSeconds = std::vector<int64_t>{600, 3600};
  Engine e(clock.fn(), p);
  clock.Set(100);
  e.BanCIDR("203.0.113.0/24", "rdp");
  clock.Set(700);
  e.ExpireDue();
  e.BanCIDR("203.0.113.0/24", "rdp");
  EXPECT_EQ(e.BanSnapshots()[0].ExpiresAt, 700 + 3600);
  EXPECT_FALSE(e.Unban("203.0.113.7"));  // a bare address is its /32
  EXPECT_FALSE(e.Unban("bogus"));
  EXPECT_EQ(e.AllBannedCIDRs().size(), 1u);
  EXPECT_TRUE(e.Unban(" 203.0.113.0/24 "));
  EXPECT_FALSE(e.Unban("203.0.113.0/24"));
  e.BanCIDR("203.0.113.0/24", "rdp");
  EXPECT_EQ(e.BanSnapshots()[0].ExpiresAt, 700 + 600);
  // Levels belong to the exact range.
  e.BanCIDR("203.0.113.7", "rdp");
  std::vector<BanSnapshot> snaps = e.BanSnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1], (BanSnapshot{"203.0.113.7/32", "rdp", 700, 1300}));
}

TEST(EngineTest, BanCIDRAndAdoptBan) {
  Engine e(FakeClock().fn(), Base());
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"198.51.100.7", "198.51.100.7/32"},
                        Case{"198.51.100.0/22", "198.51.100.0/22"},
                        Case{"2001:db8::5", "2001:db8::5/128"}, Case{"bogus", ""},
                        Case{"203.0.113.0/255.255.255.0", ""}}) {
    EXPECT_EQ(e.BanCIDR(c.in, "ftp"), c.want) << c.in;
  }
  EXPECT_EQ(e.AllBannedCIDRs().size(), 3u);
  EXPECT_FALSE(e.AdoptBan("198.51.100.7", "ftp"));
  EXPECT_FALSE(e.AdoptBan("203.0.113.0/255.255.255.0", "rdp"));
  EXPECT_TRUE(e.AdoptBan("203.0.113.0/24", "rdp"));
  EXPECT_TRUE(e.RecentBans(0).empty());  // only evaluation bans are listed
  EXPECT_EQ(e.BannedCIDRs("rdp"), (std::vector<std::string>{"203.0.113.0/24"}));
  EXPECT_EQ(e.BannedCIDRs("").size(), 4u);
}

// Many bans of mixed widths and families, then half lifted: every address
// inside a remaining ban is found, every other one is not.
TEST(EngineTest, ContainingBanAtScale) {
  FakeClock clock;
  Engine e(clock.fn(), Base());
  std::vector<std::string> ranges;
  for (int i = 0; i < 12000; ++i) {
    std::string r = i % 3 == 0   ? "2001:db8:" + std::to_string(i / 10) + ":" + std::to_string(i % 10) + "::/64"
                    : i % 3 == 1 ? "45." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"
                                 : "77." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".9";
    ASSERT_FALSE(e.BanCIDR(r, "rdp").empty()) << r;
    ranges.push_back(r);
  }
  for (size_t i = 0; i < ranges.size(); i += 2) ASSERT_TRUE(e.Unban(HostCIDR(ranges[i])));
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string ip = i % 3 == 0 ? "2001:db8:" + std::to_string(i / 10) + ":" + std::to_string(i % 10) + "::7"
                     : i % 3 == 1 ? "45." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".200"
                                  : "77." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".9";
    Verdict want = i % 2 == 1 ? VerdictAlreadyBanned : VerdictCount;
    ASSERT_EQ(e.EvaluateAccess(Ev(ip, 0)).Verdict, want) << ip;
  }
}

// An IPv6 range shorter than /96 holds no IPv4 address, though the bits of
// an address's mapped form match it: five failures from ::2 ban ::/64, and
// an adopted ::/0 is not unusual. IPv4 attackers must still be counted.
TEST(EngineTest, ShortIPv6BanCoversNoIPv4Address) {
  FakeClock clock;
  Engine e(clock.fn(), Base());
  for (int i = 0; i < 5; ++i) e.EvaluateAccess(Ev("::2", i));
  ASSERT_EQ(e.AllBannedCIDRs(), std::vector<std::string>{"::/64"});
  ASSERT_FALSE(e.BanCIDR("::/0", "rdp").empty());
  ASSERT_FALSE(e.BanCIDR("::ffff:0:0/95", "rdp").empty());
  for (const char* ip : {"203.0.113.7", "::ffff:203.0.113.7"}) {
    EXPECT_EQ(e.EvaluateAccess(Ev(ip, 10)).Verdict, VerdictCount) << ip;
  }
  EXPECT_EQ(e.EvaluateAccess(Ev("2001:db8::1", 10)).Verdict, VerdictAlreadyBanned);
  // A range of mapped addresses does hold IPv4 addresses.
  ASSERT_FALSE(e.BanCIDR("::ffff:203.0.113.0/120", "rdp").empty());
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.7", 11)).Verdict, VerdictAlreadyBanned);
}

// The indexed ban lookup against the plain walk over every active ban with
// Net::Contains, over random bans of both families and every width
// (mapped ranges, ranges just below /96 and /0 included), lifted at random
// now and then, and random probes written in every form.
TEST(EngineTest, RandomBanLookupEqualsThePlainWalk) {
  std::mt19937 rng(1402);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto v4 = [&](bool wide) {
    uint32_t v = (45u << 24) | (wide ? (rng() & 0xFFFFFF) : (rng() & 0x3FF));
    return base::IPAddr::V4(v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  };
  auto v6 = [&]() {
    std::array<uint8_t, 16> b{};
    switch (pick(4)) {
      case 0:  // documentation range, a few subnets
        b = {0x20, 0x01, 0x0d, 0xb8};
        b[7] = static_cast<uint8_t>(pick(3));
        b[15] = static_cast<uint8_t>(rng());
        break;
      case 1:  // low addresses (::2)
        b[15] = static_cast<uint8_t>(rng());
        break;
      default: {  // mapped IPv4
        base::IPAddr a = v4(false);
        b[10] = b[11] = 0xFF;
        std::copy(a.bytes().begin(), a.bytes().begin() + 4, b.begin() + 12);
      }
    }
    return base::IPAddr::V6(b);
  };
  auto range = [&]() -> std::string {
    if (pick(10) == 0) {
      static const char* kSpecial[] = {"::/0",         "::/64",           "::/95",
                                       "::ffff:0:0/95", "::ffff:0:0/96", "0.0.0.0/0",
                                       "::/80",        "::ffff:45.0.0.0/104"};
      return kSpecial[pick(8)];
    }
    if (pick(2) == 0) return Net(v4(pick(4) == 0), 8 + static_cast<int>(pick(25))).String();
    return Net(v6(), 60 + static_cast<int>(pick(69))).String();
  };
  for (int round = 0; round < 60; ++round) {
    FakeClock clock;
    Policy p = Base();
    p.Threshold = {1000000, 600};  // evaluations never ban: only given bans
    Engine e(clock.fn(), p);
    std::vector<std::string> given;
    // Every sixth round holds hundreds of bans, so the index grows and
    // lifted bans leave holes in long probe runs.
    for (uint32_t i = 0, n = 1 + pick(round % 6 == 0 ? 800 : 40); i < n; ++i) {
      std::string r = range();
      ASSERT_FALSE(e.BanCIDR(r, "rdp").empty()) << r;
      given.push_back(r);
      if (pick(8) == 0) e.Unban(given[pick(static_cast<uint32_t>(given.size()))]);
    }
    std::vector<Net> active;
    for (const std::string& key : e.AllBannedCIDRs()) active.push_back(*parseNet(key));
    for (int probe = 0; probe < 300; ++probe) {
      std::string text;
      switch (pick(3)) {
        case 0: text = v4(pick(4) == 0).String(); break;
        case 1: text = v6().String(); break;
        default: {  // an IPv4 address in its mapped text form
          std::string a = v4(false).String();
          text = "::ffff:" + a;
        }
      }
      std::optional<base::IPAddr> addr = base::IPAddr::Parse(events::NormalizeIP(text));
      ASSERT_TRUE(addr) << text;
      const Net* holder = nullptr;
      for (const Net& n : active) {
        if (n.Contains(*addr)) holder = &n;
      }
      Decision d = e.EvaluateAccess(Ev(text, probe));
      if (d.Verdict == VerdictIgnore) continue;  // not routable (::1, ::)
      ASSERT_EQ(d.Verdict == VerdictAlreadyBanned, holder != nullptr)
          << text << " round " << round << " ban " << (holder ? holder->String() : d.CIDR);
      if (holder != nullptr) {
        EXPECT_TRUE(parseNet(d.CIDR)->Contains(*addr)) << text << " in " << d.CIDR;
      }
    }
  }
}

TEST(EngineTest, SingleIPBanWidth) {
  for (bool single : {false, true}) {
    Policy p = Base();
    p.SingleIPBan = single;
    Engine e(FakeClock().fn(), p);
    Decision d;
    for (int64_t t = 0; t < 5; ++t) d = e.EvaluateAccess(Ev("2001:db8:1:2::5", t));
    EXPECT_EQ(d.CIDR, single ? "2001:db8:1:2::5/128" : "2001:db8:1:2::/64");
    // Another address of the /64 is inside the ban only for a subnet ban.
    EXPECT_EQ(e.EvaluateAccess(Ev("2001:db8:1:2::6", 9)).Verdict,
              single ? VerdictCount : VerdictAlreadyBanned);
  }
}

TEST(EngineTest, BannedCIDRsSubtractsAllowList) {
  Policy p = Base();
  p.Whitelist = std::vector<std::string>{"203.0.113.7"};
  Engine e(FakeClock().fn(), p);
  e.BanCIDR("203.0.113.0/24", "rdp");
  e.BanCIDR("198.51.100.0/24", "mssql");
  EXPECT_EQ(e.BannedCIDRs("rdp"),
            (std::vector<std::string>{"203.0.113.0/30", "203.0.113.128/25", "203.0.113.16/28",
                                      "203.0.113.32/27", "203.0.113.4/31", "203.0.113.6/32",
                                      "203.0.113.64/26", "203.0.113.8/29"}));
  EXPECT_EQ(e.BannedCIDRs("mssql"), (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_EQ(e.BannedCIDRs("ftp"), std::vector<std::string>{});
  std::vector<std::string> all = e.AllBannedCIDRs();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/24"}));
}

std::vector<std::string> Texts(const std::vector<Net>& nets) {
  std::vector<std::string> out;
  for (const Net& n : nets) out.push_back(n.String());
  std::sort(out.begin(), out.end());
  return out;
}

// The block set of a service: bans less the allow-list and the live
// sessions inside them, with the cuts named; the policy's switch and an
// allow-listed session make no cut.
TEST(EngineTest, BlockSetCutsLiveSessionsBesideTheAllowList) {
  Policy p = Base();
  p.Whitelist = std::vector<std::string>{"198.51.100.3"};
  Engine e(FakeClock().fn(), p);
  e.BanCIDR("203.0.113.0/24", "rdp");
  e.BanCIDR("203.0.113.64/26", "mssql");  // the ban book is keyed by range alone
  e.BanCIDR("198.51.100.0/30", "rdp");
  auto ip = [](const char* s) { return *base::IPAddr::Parse(s); };
  EXPECT_TRUE(e.SetLiveSessions({ip("::ffff:203.0.113.77"), ip("198.51.100.3"), ip("192.0.2.1"),
                                 ip("203.0.113.77")}));
  EXPECT_FALSE(e.SetLiveSessions({ip("192.0.2.1"), ip("198.51.100.3"), ip("203.0.113.77")}));
  EXPECT_EQ(e.LiveSessions().size(), 3u);

  ServiceBlockSet rdp = e.BlockSet("rdp");
  EXPECT_EQ(rdp.live_cuts, (std::vector<std::pair<std::string, std::string>>{
                               {"203.0.113.0/24", "203.0.113.77"}}));
  EXPECT_EQ(Texts(rdp.nets),
            (std::vector<std::string>{"198.51.100.0/31", "198.51.100.2/32", "203.0.113.0/26",
                                      "203.0.113.128/25", "203.0.113.64/29", "203.0.113.72/30",
                                      "203.0.113.76/32", "203.0.113.78/31", "203.0.113.80/28",
                                      "203.0.113.96/27"}));
  EXPECT_EQ(e.BlockSet("mssql").live_cuts.size(), 1u);
  EXPECT_TRUE(e.BlockSet("ftp").nets.empty());

  p.BanLiveSessions = true;
  e.SetPolicy(p);
  rdp = e.BlockSet("rdp");
  EXPECT_TRUE(rdp.live_cuts.empty());
  EXPECT_EQ(Texts(rdp.nets),
            (std::vector<std::string>{"198.51.100.0/31", "198.51.100.2/32", "203.0.113.0/24"}));
  EXPECT_TRUE(e.BlockSet("mssql").live_cuts.empty());
}

TEST(EngineTest, GrantsStaticAndLocalAllowEntries) {
  FakeClock clock;
  clock.Set(10000);
  Policy p = Base();
  p.Whitelist = std::vector<std::string>{"198.51.100.7", "bogus"};
  Engine e(clock.fn(), p);
  EXPECT_EQ(e.AllowCIDRs(), (std::vector<std::string>{"198.51.100.7/32"}));

  EXPECT_EQ(e.AddGrant("203.0.113.9", 0), "203.0.113.9/32");
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.9", 0)).Verdict, VerdictAllow);
  EXPECT_TRUE(e.RemoveGrant("203.0.113.9"));
  EXPECT_EQ(e.EvaluateAccess(Ev("203.0.113.9", 0)).Verdict, VerdictCount);
  EXPECT_FALSE(e.RemoveGrant("203.0.113.9"));
  EXPECT_EQ(e.AddGrant("no address", 0), "");
  EXPECT_FALSE(e.RemoveGrant("no address"));

  // Granted and in the policy: stays allowed after the grant ends.
  e.AddGrant("198.51.100.7", 0);
  EXPECT_TRUE(e.RemoveGrant("198.51.100.7/32"));
  EXPECT_TRUE(e.IsWhitelisted("198.51.100.7"));
  // Granted and added locally: no longer allowed after the grant ends.
  EXPECT_EQ(e.AddWhitelist("192.0.2.0/24"), "192.0.2.0/24");
  e.AddGrant("192.0.2.0/24", 0);
  EXPECT_TRUE(e.RemoveGrant("192.0.2.0/24"));
  EXPECT_FALSE(e.IsWhitelisted("192.0.2.1"));

  // A grant that expired an hour ago allows until the next SetPolicy; an
  // unexpired one and one without expiry survive it; AddWhitelist entries
  // do not.
  e.AddGrant("203.0.113.1", 10000 - 3600);
  e.AddGrant("203.0.113.2", 10000 + 3600);
  e.AddGrant("203.0.113.3", 0);
  e.AddGrant("203.0.113.4", 10000);  // expiry == now lapses
  e.AddWhitelist("192.0.2.77");
  EXPECT_TRUE(e.IsWhitelisted("203.0.113.1"));
  Policy q = Base();
  q.Whitelist = std::vector<std::string>{"100.100.100.100"};
  e.SetPolicy(q);
  EXPECT_EQ(e.AllowCIDRs(),
            (std::vector<std::string>{"100.100.100.100/32", "203.0.113.2/32", "203.0.113.3/32"}));
  EXPECT_FALSE(e.RemoveGrant("203.0.113.1"));
  EXPECT_TRUE(e.RemoveGrant("203.0.113.2"));
}

TEST(EngineTest, FeedsAndGlobalBlockFirewallCIDRs) {
  Policy p = Base();
  p.Whitelist = std::vector<std::string>{"203.0.113.7"};
  Engine e(FakeClock().fn(), p);
  e.ApplyGlobalBlocklist({"203.0.113.0/24"});
  EXPECT_FALSE(e.GlobalBlockFirewallCIDRs().has_value());
  p.GlobalBlocklist.Enabled = true;
  e.SetPolicy(p);
  EXPECT_EQ(e.GlobalBlockFirewallCIDRs()->size(), 8u);
  EXPECT_EQ(e.GlobalBlockFirewallCIDRs()->front(), "203.0.113.0/30");
  e.ApplyGlobalBlocklist({});
  ASSERT_TRUE(e.GlobalBlockFirewallCIDRs().has_value());
  EXPECT_TRUE(e.GlobalBlockFirewallCIDRs()->empty());

  p.Reputation = {true, true};
  e.SetPolicy(p);
  e.ApplyReputationFeed({"198.51.100.0/24", "2001:db8::/32", "garbage"});
  EXPECT_EQ(e.EvaluateAccess(Ev("2001:db8::1", 0)).Verdict, VerdictReputationBan);
  e.ApplyReputationFeed({});
  EXPECT_EQ(e.EvaluateAccess(Ev("198.51.100.1", 0)).Verdict, VerdictCount);
}

TEST(EngineTest, Statistics) {
  FakeClock clock;
  const int64_t h100 = 100 * 3600 + 1800;
  clock.Set(h100);
  Engine e(clock.fn(), Base());
  e.SeedAttemptBuckets({{75, 7}, {76, 6}, {77, 1}, {100, 2}, {50, 9}});
  // Bucket 75 is already too old to be seeded at hour 100.
  EXPECT_EQ(e.AttemptBucketsSnapshot(),
            (std::map<int64_t, int64_t>{{76, 6}, {77, 1}, {100, 2}}));
  e.SeedAttemptBuckets({{100, 4}});
  EXPECT_EQ(e.AttemptBucketsSnapshot().at(100), 6);

  std::vector<int64_t> hourly = e.HourlyAttempts();
  ASSERT_EQ(hourly.size(), 24u);
  EXPECT_EQ(hourly.front(), 1);  // bucket 77
  EXPECT_EQ(hourly.back(), 6);   // bucket 100
  EXPECT_EQ(e.AttemptsLast24h(), 6 + 1 + 6);  // bucket 76 counts here

  // A ban records 5 into the current hour and prunes below hour 76.
  Engine f(clock.fn(), Base());
  f.SeedAttemptBuckets({{76, 1}});
  for (int64_t t = 0; t < 5; ++t) f.EvaluateAccess(Ev("203.0.113.7", t));
  EXPECT_EQ(f.AttemptBucketsSnapshot(), (std::map<int64_t, int64_t>{{76, 1}, {100, 5}}));
  EXPECT_EQ(f.AttemptsTotal(), 5);

  f.SeedAttempts(3);
  EXPECT_EQ(f.AttemptsTotal(), 5);
  f.SeedAttempts(10);
  EXPECT_EQ(f.AttemptsTotal(), 10);

  EXPECT_EQ(f.BannedLast24h(), 1);
  EXPECT_EQ(f.BannedSince(h100), 1);
  EXPECT_EQ(f.BannedSince(h100 + 1), 0);
  clock.Set(h100 + 86400);
  EXPECT_EQ(f.BannedLast24h(), 1);
  clock.Set(h100 + 86401);
  EXPECT_EQ(f.BannedLast24h(), 0);
}

TEST(EngineTest, RecordAttemptsPrunesOldBuckets) {
  FakeClock clock;
  clock.Set(100 * 3600);
  Engine e(clock.fn(), Base());
  e.SeedAttemptBuckets({{76, 1}, {99, 1}});
  clock.Set(101 * 3600);  // now bucket 76 is stale
  EXPECT_EQ(e.AttemptBucketsSnapshot().count(76), 1u);  // only removed by recording
  e.ApplyReputationFeed({"203.0.113.0/24"});
  Policy p = Base();
  p.Reputation = {true, true};
  e.SetPolicy(p);
  e.EvaluateAccess(Ev("203.0.113.1", 0));
  EXPECT_EQ(e.AttemptBucketsSnapshot(), (std::map<int64_t, int64_t>{{99, 1}, {101, 1}}));
}

TEST(EngineTest, RecentBansKeeps25) {
  FakeClock clock;
  Policy p = Base();
  p.Threshold = {1, 600};
  Engine e(clock.fn(), p);
  for (int i = 0; i < 30; ++i) {
    clock.Set(1000 + i);
    e.EvaluateAccess(Ev("203.0.113." + std::to_string(i), 0));  // same /24: banned once
    e.EvaluateAccess(Ev("198.51." + std::to_string(i) + ".1", 0));
  }
  std::vector<RecentBan> all = e.RecentBans(0);
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front().CIDR, "198.51.29.0/24");
  EXPECT_EQ(all.front().BannedAt, 1029);
  EXPECT_EQ(all.back().CIDR, "198.51.5.0/24");
  std::vector<RecentBan> some = e.RecentBans(15);
  ASSERT_EQ(some.size(), 15u);
  EXPECT_EQ(some.back().CIDR, "198.51.15.0/24");
  EXPECT_EQ(e.RecentBans(-3).size(), 25u);
  EXPECT_EQ(e.RecentBans(100).size(), 25u);
}

TEST(EngineTest, PolicyAccessors) {
  Policy p = Base();
  p.Version = 9;
  p.Mode = "Strict";
  Engine e(FakeClock().fn(), p);
  EXPECT_EQ(e.PolicyVersion(), 9);
  EXPECT_FALSE(e.StrictMode());
  Policy copy = e.CurrentPolicy();
  copy.Mode = "strict";
  EXPECT_FALSE(e.StrictMode());  // a copy changes nothing
  e.SetPolicy(copy);
  EXPECT_TRUE(e.StrictMode());
  e.SetLockoutThreshold(4);
  EXPECT_EQ(e.LockoutThreshold(), 4);
  // The zero policy: 5 in 600 s, every service, bans for ever.
  Engine z(FakeClock().fn(), Policy{});
  Decision d;
  for (int64_t t = 0; t < 5; ++t) d = z.EvaluateAccess(Ev("203.0.113.7", t, "winrm"));
  EXPECT_EQ(d.Verdict, VerdictBan);
  EXPECT_EQ(z.BanSnapshots()[0].ExpiresAt, 0);
  EXPECT_FALSE(z.StrictMode());
}

// Pruning idle windows changes no decision: two engines see the same
// stream, one prunes after every event, and every decision matches.
TEST(EngineTest, PruningChangesNoDecision) {
  FakeClock clock;
  Policy p = Base();
  p.Services = std::vector<Service>{};
  p.Threshold = {4, 300};
  p.PerService = std::map<Service, Threshold>{{"mssql", {3, 900}}};
  Engine plain(clock.fn(), p);
  Engine pruned(clock.fn(), p);
  std::mt19937 rng(5);
  int64_t now = 1'000'000;
  size_t dropped = 0;
  for (int i = 0; i < 20000; ++i) {
    now += rng() % 40;
    clock.Set(now);
    std::string ip = "203.0." + std::to_string(rng() % 8) + "." + std::to_string(rng() % 16);
    const char* service = rng() % 3 == 0 ? "mssql" : "rdp";
    events::Event ev{ip, service, 3, now};
    ASSERT_EQ(plain.EvaluateAccess(ev), pruned.EvaluateAccess(ev)) << i;
    if (i % 7 == 0) {
      dropped += pruned.PruneIdleWindows();
      plain.ExpireDue();
      pruned.ExpireDue();
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(pruned.WindowCount(), plain.WindowCount());
}

TEST(EngineTest, PruningUsesLongestWindow) {
  FakeClock clock;
  Policy p = Base();
  p.Threshold = {5, 600};
  p.PerService = std::map<Service, Threshold>{{"mssql", {5, 3600}}};
  Engine e(clock.fn(), p);
  e.EvaluateAccess(Ev("203.0.113.7", 1000));
  e.EvaluateAccess(Ev("2001:DB8::1", 1000));  // non-canonical text: kept by text
  clock.Set(1000 + 3600);
  EXPECT_EQ(e.PruneIdleWindows(), 0u);  // newest == now - longest stays
  clock.Set(1000 + 3601);
  EXPECT_EQ(e.PruneIdleWindows(), 2u);
  EXPECT_EQ(e.WindowCount(), 0u);
}

TEST(EngineTest, ConcurrentUseStaysConsistent) {
  FakeClock clock;
  clock.Set(1000);
  Policy p = Base();
  p.Reputation = {true, true};
  p.Escalation.DurationsSeconds = std::vector<int64_t>{60};
  Engine e(clock.fn(), p);
  std::atomic<int64_t> bans{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        std::string ip = "198.51." + std::to_string((i * 7 + w) % 50) + "." + std::to_string(i % 5);
        Decision d = e.EvaluateAccess(events::Event{ip, "rdp", 10, 1000 + i});
        if (d.NewBan) bans.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      e.ApplyReputationFeed({"198.51." + std::to_string(i % 50) + ".0/24"});
      e.AddGrant("198.51.1.1", 0);
      e.RemoveGrant("198.51.1.1");
      e.Unban("198.51." + std::to_string(i % 50) + ".0/24");
      clock.Set(1000 + i);
      e.ExpireDue();
      e.PruneIdleWindows();
      (void)e.BannedCIDRs("rdp");
      (void)e.HourlyAttempts();
      e.SetPolicy(p);
    }
  });
  threads.clear();
  // Every recorded attempt came from a decision; the total matches the
  // buckets (all in the same hour).
  int64_t in_buckets = 0;
  for (const auto& [h, n] : e.AttemptBucketsSnapshot()) in_buckets += n;
  EXPECT_EQ(in_buckets, e.AttemptsTotal());
  EXPECT_GT(bans.load(), 0);
  EXPECT_LE(e.RecentBans(0).size(), 25u);
  for (const std::string& cidr : e.AllBannedCIDRs()) EXPECT_EQ(HostCIDR(cidr), cidr);
}

}  // namespace
}  // namespace kestrom::engine
