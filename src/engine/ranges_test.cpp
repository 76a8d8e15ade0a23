#include "engine/ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kestrom::engine {
namespace {

Net N(std::string_view s) {
  std::optional<Net> n = parseNet(s);
  EXPECT_TRUE(n.has_value()) << s;
  return n.value_or(Net());
}

TEST(RangesTest, HostAndSubnetCIDR) {
  struct Case {
    const char* in;
    const char* host;
    const char* subnet;
    const char* base;
  };
  const Case cases[] = {
      {" 198.51.100.7 ", "198.51.100.7/32", "198.51.100.0/24", "198.51.100.7"},
      {"2001:db8::1", "2001:db8::1/128", "2001:db8::/64", "2001:db8::1"},
      {"198.51.100.7/24", "198.51.100.0/24", "198.51.100.0/24", "198.51.100.0"},
      {"203.0.113.77", "203.0.113.77/32", "203.0.113.0/24", "203.0.113.77"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6/128", "2001:db8:1:2::/64",
       "2001:db8:1:2:3:4:5:6"},
      {"::ffff:203.0.113.77", "203.0.113.77/32", "203.0.113.0/24", "203.0.113.77"},
      {"198.51.0.0/16", "198.51.0.0/16", "198.51.0.0/16", "198.51.0.0"},
      {"2001:DB8:0:0:1::/64", "2001:db8::/64", "2001:db8::/64", "2001:db8::"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", "0.0.0.0"},
      {"2001:db8::/0", "::/0", "::/0", "::"},
      {"\t10.1.2.3/8\n", "10.0.0.0/8", "10.0.0.0/8", "10.0.0.0"},
      // Not an address or range.
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"example.com", "", "", ""},
      {"203.0.113.0/255.255.255.0", "", "", ""},
      {"203.0.113.0/33", "", "", ""},
      {"2001:db8::/129", "", "", ""},
      {"203.0.113.0/", "", "", ""},
      {"203.0.113.0/+8", "", "", ""},
      {"203.0.113.0/0x8", "", "", ""},
      {"203.0.113.0/24/24", "", "", ""},
      {"/24", "", "", ""},
      {"fe80::1%eth0", "", "", ""},
      {"fe80::1%eth0/64", "", "", ""},
      {"203.0.113.07", "", "", ""},
      {"1.2.3", "", "", ""},
      {"1.2.3.4.5", "", "", ""},
      {"256.1.1.1", "", "", ""},
      {"1::2::3", "", "", ""},
      {"12345::", "", "", ""},
      {"203.0.113.7 /32", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostCIDR(c.in), c.host) << c.in;
    EXPECT_EQ(SubnetCIDR(c.in), c.subnet) << c.in;
    EXPECT_EQ(banBaseIP(c.in), c.base) << c.in;
  }
}

TEST(RangesTest, ContainsOverlapSplit) {
  EXPECT_TRUE(netContains(N("203.0.113.0/24"), N("203.0.113.128/25")));
  EXPECT_TRUE(netContains(N("203.0.113.0/24"), N("203.0.113.0/24")));
  EXPECT_FALSE(netContains(N("203.0.113.128/25"), N("203.0.113.0/24")));
  EXPECT_FALSE(netContains(N("0.0.0.0/0"), N("2001:db8::/64")));
  EXPECT_FALSE(netContains(N("::/0"), N("203.0.113.0/24")));
  EXPECT_TRUE(netsOverlap(N("203.0.113.128/25"), N("203.0.113.0/24")));
  EXPECT_TRUE(netsOverlap(N("203.0.113.0/24"), N("203.0.113.7")));
  EXPECT_FALSE(netsOverlap(N("203.0.113.0/25"), N("203.0.113.128/25")));
  EXPECT_FALSE(netsOverlap(N("2001:db8::/32"), N("203.0.113.0/24")));

  auto halves = splitNet(N("203.0.113.0/24"));
  ASSERT_TRUE(halves);
  EXPECT_EQ(halves->first.String(), "203.0.113.0/25");
  EXPECT_EQ(halves->second.String(), "203.0.113.128/25");
  halves = splitNet(N("::/0"));
  ASSERT_TRUE(halves);
  EXPECT_EQ(halves->second.String(), "8000::/1");
  EXPECT_FALSE(splitNet(N("203.0.113.7")));
  EXPECT_FALSE(splitNet(N("2001:db8::1")));
}

TEST(RangesTest, SubtractWhitelist) {
  struct Case {
    std::vector<const char*> ranges;
    std::vector<const char*> allow;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"203.0.113.0/24"},
       {"203.0.113.7"},
       {"203.0.113.0/30", "203.0.113.128/25", "203.0.113.16/28", "203.0.113.32/27",
        "203.0.113.4/31", "203.0.113.6/32", "203.0.113.64/26", "203.0.113.8/29"}},
      {{"203.0.113.0/25"}, {"203.0.113.0/24"}, {}},                   // wholly allowed
      {{"198.51.100.0/24"}, {"203.0.113.0/24"}, {"198.51.100.0/24"}},  // untouched
      {{"2001:db8::/64"}, {"0.0.0.0/0"}, {"2001:db8::/64"}},          // other family
      {{"203.0.113.0/24", "203.0.113.0/24", "198.51.100.7"},
       {},
       {"198.51.100.7/32", "203.0.113.0/24"}},  // repeats dropped, byte order
      {{"203.0.113.0/24"}, {"203.0.113.0/25", "203.0.113.128/26"}, {"203.0.113.192/26"}},
  };
  for (const Case& c : cases) {
    std::vector<Net> ranges, allow;
    for (const char* r : c.ranges) ranges.push_back(N(r));
    for (const char* a : c.allow) allow.push_back(N(a));
    EXPECT_EQ(subtractWhitelist(ranges, allow), c.want);
  }
}

std::vector<Net> SpreadHosts(uint32_t base, int count, uint32_t step) {
  std::vector<Net> out;
  for (int i = 0; i < count; ++i) {
    uint32_t v = base + static_cast<uint32_t>(i) * step;
    out.push_back(N(std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                    std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255)));
  }
  return out;
}

TEST(RangesTest, SubtractWhitelistKeepsFragmentedRanges) {
  const uint32_t base = (198u << 24) | (51u << 16);
  // One allowed address every 327 needs far more than 256 pieces; the range
  // must still be blocked everywhere but at the allowed addresses, or a
  // banned range would pass the firewall whole.
  const std::vector<Net> allow = SpreadHosts(base, 200, 327);
  std::vector<Net> pieces = subtractWhitelistNets({N("198.51.0.0/16")}, allow);
  EXPECT_GT(pieces.size(), 256u);
  uint64_t covered = 0;
  for (const Net& p : pieces) {
    covered += uint64_t{1} << (32 - p.bits());
    for (const Net& a : allow) EXPECT_FALSE(p.Contains(a.addr())) << p.String();
  }
  EXPECT_EQ(covered, 65536u - 200u);
  // One every 3276: 232 pieces.
  EXPECT_EQ(subtractWhitelist({N("198.51.0.0/16")}, SpreadHosts(base, 20, 3276)).size(), 232u);
  // The other ranges are untouched.
  std::vector<std::string> texts =
      subtractWhitelist({N("198.51.0.0/16"), N("203.0.113.0/24")}, allow);
  EXPECT_EQ(texts.size(), pieces.size() + 1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "203.0.113.0/24"), texts.end());
}

TEST(CIDRSetTest, Operations) {
  CIDRSet set;
  EXPECT_EQ(set.Add("198.51.100.7"), "198.51.100.7/32");
  EXPECT_EQ(set.Add(" 198.51.100.7/32 "), "198.51.100.7/32");
  EXPECT_EQ(set.Len(), 1u);
  EXPECT_EQ(set.Add("bogus"), "");
  EXPECT_EQ(set.Len(), 1u);
  EXPECT_TRUE(set.Contains("198.51.100.7"));
  EXPECT_TRUE(set.Remove("198.51.100.7/32"));
  EXPECT_FALSE(set.Remove("198.51.100.7/32"));
  EXPECT_FALSE(set.Remove("bogus"));
  EXPECT_EQ(set.Len(), 0u);
  EXPECT_FALSE(set.Contains("198.51.100.7"));

  set.Add("203.0.113.0/24");
  set.Add("203.0.113.128/25");  // nested in the /24
  set.Add("2001:db8::/64");
  set.Add("203.0.113.16/28");
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.200", true},       {" 203.0.113.0 ", true},  {"203.0.113.255", true},
      {"::ffff:203.0.113.9", true},  {"203.0.114.1", false},   {"203.0.112.255", false},
      {"2001:db8::1", true},         {"2001:db8:0:1::", false}, {"203.0.113.0/24", false},
      {"", false},                   {"bogus", false},
  };
  for (const Case& c : cases) EXPECT_EQ(set.Contains(c.ip), c.want) << c.ip;
  EXPECT_EQ(set.List(), (std::vector<std::string>{"2001:db8::/64", "203.0.113.0/24",
                                                  "203.0.113.128/25", "203.0.113.16/28"}));
  // Removing the outer range leaves the nested ones answering.
  EXPECT_TRUE(set.Remove("203.0.113.0/24"));
  EXPECT_FALSE(set.Contains("203.0.113.1"));
  EXPECT_TRUE(set.Contains("203.0.113.17"));
  EXPECT_TRUE(set.Contains("203.0.113.130"));

  CIDRSet copy = set;
  set.Add("0.0.0.0/0");
  EXPECT_TRUE(set.Contains("8.8.8.8"));
  EXPECT_FALSE(copy.Contains("8.8.8.8"));
  CIDRSet moved = std::move(set);
  EXPECT_TRUE(moved.Contains("8.8.8.8"));
}

// Random ranges and addresses concentrated in a few small regions so that
// nesting, adjacency and hits are common.
class RandomNets {
 public:
  explicit RandomNets(uint32_t seed) : rng_(seed) {}

  base::IPAddr Addr(bool v4) {
    if (v4) {
      uint32_t v = Pick({0xCB007100u, 0xC6336400u, 0x00000000u, 0xFFFFFF00u}) |
                   (Bits() < 6 ? static_cast<uint32_t>(rng_()) : static_cast<uint32_t>(rng_() & 0x3FF));
      return base::IPAddr::V4(v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    }
    std::array<uint8_t, 16> b{};
    b[0] = 0x20;
    b[1] = 0x01;
    b[2] = 0x0d;
    b[3] = static_cast<uint8_t>(Pick({0xb8, 0xb9}));
    if (Bits() < 4) b[7] = static_cast<uint8_t>(rng_());
    b[14] = static_cast<uint8_t>(rng_() & 3);
    b[15] = static_cast<uint8_t>(rng_());
    if (Bits() < 2) {  // now and then an IPv4-mapped address
      b = {};
      b[10] = b[11] = 0xFF;
      b[12] = 203;
      b[14] = 113;
      b[15] = static_cast<uint8_t>(rng_());
    }
    return base::IPAddr::V6(b);
  }

  Net Range() {
    bool v4 = Bits() < 24;
    base::IPAddr a = Addr(v4);
    int width = a.BitLen();
    int bits = width - static_cast<int>(rng_() % (v4 ? 12 : 20));
    if (Bits() < 1) bits = static_cast<int>(rng_() % (width + 1));
    return Net(a, bits);
  }

  uint32_t Bits() { return rng_() % 32; }

 private:
  uint32_t Pick(std::initializer_list<uint32_t> values) {
    return *(values.begin() + rng_() % values.size());
  }
  std::mt19937 rng_;
};

TEST(RangesTest, RandomRoundTripAndSetMatchesScan) {
  RandomNets gen(20240611);
  for (int round = 0; round < 40; ++round) {
    CIDRSet set;
    std::vector<Net> members;
    int count = 1 + static_cast<int>(gen.Bits()) * (round % 4 == 0 ? 10 : 1);
    for (int i = 0; i < count; ++i) {
      Net n = gen.Range();
      // parse -> canonical text -> parse gives the same range
      std::optional<Net> again = parseNet(n.String());
      ASSERT_TRUE(again) << n.String();
      EXPECT_EQ(*again, n) << n.String();
      EXPECT_EQ(HostCIDR(n.String()), n.String());
      EXPECT_EQ(set.Add(n.String()), n.String());
      members.push_back(n);
    }
    if (round % 3 == 0) {  // removals must reach the lookup structure
      for (size_t i = 0; i < members.size(); i += 2) set.Remove(members[i].String());
      std::vector<Net> kept;
      for (size_t i = 1; i < members.size(); i += 2) kept.push_back(members[i]);
      // A range listed twice may have been removed through its other copy.
      members.clear();
      const std::vector<Net> left = set.Nets();
      for (const Net& n : kept) {
        if (std::find(left.begin(), left.end(), n) != left.end()) {
          members.push_back(n);
        }
      }
    }
    for (int probe = 0; probe < 400; ++probe) {
      base::IPAddr ip = gen.Addr(gen.Bits() < 20);
      bool scan = false;
      for (const Net& n : members) scan = scan || n.Contains(ip);
      ASSERT_EQ(set.Contains(ip), scan) << ip.String() << " round " << round;
      ASSERT_EQ(set.Contains(ip.String()), scan) << ip.String();
    }
  }
}

// A range of a mapped IPv6 prefix mixes families; the coverage check below
// is stated for ranges of one plain family.
bool IsMappedRange(const Net& n) {
  return !n.is4() && n.bits() >= 96 && n.addr().is4in6();
}

TEST(RangesTest, RandomSubtractionCoversExactly) {
  RandomNets gen(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<Net> ranges, allow;
    for (uint32_t i = 0, n = 1 + gen.Bits() % 3; i < n; ++i) ranges.push_back(gen.Range());
    for (uint32_t i = 0, n = gen.Bits() % 6; i < n; ++i) allow.push_back(gen.Range());
    bool mapped = false;
    for (const Net& n : ranges) mapped = mapped || IsMappedRange(n) || n.bits() == 0;
    for (const Net& n : allow) mapped = mapped || IsMappedRange(n) || n.bits() == 0;
    if (mapped) continue;

    std::vector<std::string> got = subtractWhitelist(ranges, allow);
    std::vector<Net> pieces;
    for (const std::string& s : got) pieces.push_back(N(s));
    for (const Net& p : pieces) {
      for (const Net& a : allow) ASSERT_FALSE(netsOverlap(p, a)) << p.String() << " " << a.String();
    }
    // Which input ranges were kept (under the piece bound)?
    std::vector<Net> kept;
    for (const Net& r : ranges) {
      std::vector<Net> out;
      if (subtractNet(r, allow, out)) kept.push_back(r);
    }
    for (int probe = 0; probe < 300; ++probe) {
      const Net& r = kept.empty() ? ranges[0] : kept[probe % kept.size()];
      // An address inside r: random low bits under r's network.
      base::IPAddr x = gen.Addr(r.is4());
      for (int b = 0; b < r.bits(); ++b) x = x.WithBit(b, r.addr().Bit(b));
      bool in_kept = false, allowed = false, covered = false;
      for (const Net& k : kept) in_kept = in_kept || k.Contains(x);
      for (const Net& a : allow) allowed = allowed || a.Contains(x);
      for (const Net& p : pieces) covered = covered || p.Contains(x);
      ASSERT_EQ(covered, in_kept && !allowed) << x.String() << " in " << r.String();
    }
  }
}

// The subtraction cuts each range only by the allowed ranges near it; its
// answer must be the plain walk over the whole allow-list, whatever the
// families (mapped ranges and /0 included).
// The typed subtraction gives the pieces of the plain walk over the whole
// allow-list, each once, ordered by family (IPv4, mapped, IPv6), network
// address and width.
void ExpectNetsAreThePlainWalk(const std::vector<Net>& ranges, const std::vector<Net>& allow) {
  auto family = [](const Net& n) { return n.is4() ? 0 : n.addr().is4in6() ? 1 : 2; };
  auto less = [&](const Net& a, const Net& b) {
    if (family(a) != family(b)) return family(a) < family(b);
    if (a.addr().bytes() != b.addr().bytes()) return a.addr().bytes() < b.addr().bytes();
    return a.bits() < b.bits();
  };
  std::vector<Net> want;
  for (const Net& r : ranges) {
    std::vector<Net> out;
    if (subtractNet(r, allow, out)) want.insert(want.end(), out.begin(), out.end());
  }
  std::sort(want.begin(), want.end(), less);
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<Net> got = subtractWhitelistNets(ranges, allow);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << i << ": " << got[i].String() << " vs " << want[i].String();
  }
}

TEST(RangesTest, RandomSubtractionEqualsThePlainWalk) {
  RandomNets gen(99);
  std::vector<std::vector<Net>> fixed_allow = {
      {N("2011:db8::1"), N("::ffff:1.2.3.4/120")},
      {N("::/0"), N("::ffff:203.0.113.0/120")},
      {N("0.0.0.0/0")},
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<Net> ranges, allow;
    for (uint32_t i = 0, n = 1 + gen.Bits() % 3; i < n; ++i) ranges.push_back(gen.Range());
    if (round < static_cast<int>(fixed_allow.size())) {
      allow = fixed_allow[round];
      ranges.push_back(N("::/0"));
      ranges.push_back(N("2001:db8::/32"));
    } else {
      for (uint32_t i = 0, n = gen.Bits() % 8; i < n; ++i) allow.push_back(gen.Range());
    }
    std::vector<std::string> want;
    for (const Net& r : ranges) {
      std::vector<Net> out;
      if (!subtractNet(r, allow, out)) continue;
      for (const Net& p : out) want.push_back(p.String());
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_EQ(subtractWhitelist(ranges, allow), want) << "round " << round;
    ExpectNetsAreThePlainWalk(ranges, allow);
  }
}

// Large lists take the radix-sorted path of the typed subtraction: many
// ranges of every family (repeats and nested ones included) against a
// random allow-list, compared with the plain walk.
TEST(RangesTest, RandomLargeSubtractionEqualsThePlainWalk) {
  RandomNets gen(4242);
  for (int round = 0; round < 6; ++round) {
    std::vector<Net> ranges, allow;
    for (int i = 0; i < 3000; ++i) ranges.push_back(gen.Range());
    for (int i = 0; i < 200; ++i) ranges.push_back(ranges[gen.Bits() * 90 + gen.Bits()]);
    for (uint32_t i = 0, n = round * 8; i < n; ++i) allow.push_back(gen.Range());
    if (round % 2 == 1) {  // allowed ranges wider than a /16 of their family
      for (const char* wide : {"64.0.0.0/2", "2000::/3", "::ffff:128.0.0.0/97"}) {
        allow.push_back(N(wide));
      }
    }
    ExpectNetsAreThePlainWalk(ranges, allow);
  }
}

}  // namespace
}  // namespace kestrom::engine

namespace kestrom::engine {
namespace {

TEST(RangesTest, WidthRulesForServerAndReportedRanges) {
  struct Case {
    const char* range;
    bool server;    // may the control plane hand it to an agent
    bool reported;  // may an agent report it
  };
  const Case cases[] = {
      {"0.0.0.0/0", false, false},
      {"::/0", false, false},
      {"10.0.0.0/7", false, false},
      {"10.0.0.0/8", true, false},
      {"203.0.113.0/23", true, false},
      {"203.0.113.0/24", true, true},
      {"203.0.113.7/32", true, true},
      {"2001:db8::/31", false, false},
      {"2001:db8::/32", true, false},
      {"2001:db8::/63", true, false},
      {"2001:db8::/64", true, true},
      {"2001:db8::1/128", true, true},
      // IPv4-mapped ranges are measured as the IPv4 they cover.
      {"::ffff:0.0.0.0/96", false, false},
      {"::ffff:10.0.0.0/103", false, false},
      {"::ffff:10.0.0.0/104", true, false},
      {"::ffff:203.0.113.0/120", true, true},
      // An IPv6 range around the mapped block covers all of IPv4.
      {"::/32", false, false},
      {"::/80", false, false},
      {"::/96", true, true},  // the old IPv4-compatible block is plain IPv6
      {"1::/32", true, false},
  };
  for (const Case& c : cases) {
    const Net n = N(c.range);
    EXPECT_EQ(ServerRangeAllowed(n), c.server) << c.range;
    EXPECT_EQ(ReportedRangeAllowed(n), c.reported) << c.range;
    EXPECT_EQ(FleetRangeRefusal(c.range).empty(), c.server) << c.range;
  }
  EXPECT_NE(FleetRangeRefusal("0.0.0.0/0").find("at most /8 (IPv4) or /32 (IPv6)"),
            std::string::npos);
  EXPECT_FALSE(FleetRangeRefusal("not a range").empty());
}

}  // namespace
}  // namespace kestrom::engine
