#include "firewall/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/util.h"

namespace kestrom::firewall {
namespace {

std::vector<std::string> IPv4s(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(base::Sprintf("10.%d.%d.%d", i / 65536, (i / 256) % 256, i % 256));
  }
  return out;
}

TEST(RulesTest, Names) {
  EXPECT_EQ(RuleName(kBlock, "rdp", 3389, 0), "Brakmor-block-rdp-3389-0");
  EXPECT_EQ(RuleName(kAllow, "mssql", 1433, 12), "Brakmor-allow-mssql-1433-12");
  EXPECT_EQ(RulePrefix(kBlock, kBlocklistCategory, 3389), "Brakmor-block-blocklist-3389-");
}

TEST(RulesTest, CleaningKeepsOnlyCanonicalAddresses) {
  struct Case {
    std::string in, out;  // out "" means dropped
  } cases[] = {
      {" 198.51.100.7 ", "198.51.100.7"},
      {"\t203.0.113.0/24\r\n", "203.0.113.0/24"},
      {"10.0.0.5/24", "10.0.0.0/24"},      // host bits cleared
      {"2001:DB8:0:0::/32", "2001:db8::/32"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"10.0.0.1/32", "10.0.0.1/32"},      // a range stays a range
      {"", ""},
      {"   ", ""},
      {"any", ""},
      {"LocalSubnet", ""},
      {"10.0.0.1,10.0.0.2", ""},           // a list would smuggle extra entries
      {"10.0.0.1 10.0.0.2", ""},
      {"fe80::1%eth0", ""},
      {"10.0.0.0/255.0.0.0", ""},
      {"010.0.0.1", ""},
      {"10.0.0.1-10.0.0.9", ""},
      {"10.0.0.0/33", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalAddress(c.in), c.out) << base::Quote(c.in);
    std::vector<std::string> cleaned = dedupeSort({c.in});
    if (c.out.empty()) {
      EXPECT_TRUE(cleaned.empty()) << base::Quote(c.in);
    } else {
      EXPECT_EQ(cleaned, std::vector<std::string>{c.out}) << base::Quote(c.in);
    }
  }
}

TEST(RulesTest, DedupeSortIsByteOrderAndExact) {
  EXPECT_EQ(dedupeSort({" 198.51.100.7 ", "198.51.100.7", "9.9.9.9", "10.0.0.0/8", "10.0.0.1",
                        "10.0.0.1/32", "", "  "}),
            (std::vector<std::string>{"10.0.0.0/8", "10.0.0.1", "10.0.0.1/32", "198.51.100.7",
                                      "9.9.9.9"}));
}

TEST(RulesTest, PlanEmptyGivesNoRules) {
  EXPECT_TRUE(PlanRules(kBlock, "rdp", 3389, {}).empty());
  EXPECT_TRUE(PlanRules(kBlock, "rdp", 3389, {"", " \t", "any"}).empty());
}

TEST(RulesTest, PlanChunksOfAThousand) {
  struct Case {
    int n;
    std::vector<size_t> sizes;
  } cases[] = {{1, {1}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  for (const auto& c : cases) {
    std::vector<std::string> in = IPv4s(c.n);
    std::vector<PlannedRule> rules = PlanRules(kBlock, "rdp", 3389, in);
    ASSERT_EQ(rules.size(), c.sizes.size()) << c.n;
    std::vector<std::string> joined;
    for (size_t k = 0; k < rules.size(); ++k) {
      EXPECT_EQ(rules[k].Name, RuleName(kBlock, "rdp", 3389, static_cast<int64_t>(k)));
      EXPECT_EQ(rules[k].Direction, "block");
      EXPECT_EQ(rules[k].Service, "rdp");
      EXPECT_EQ(rules[k].Port, 3389);
      EXPECT_EQ(rules[k].RemoteIPs.size(), c.sizes[k]);
      joined.insert(joined.end(), rules[k].RemoteIPs.begin(), rules[k].RemoteIPs.end());
    }
    EXPECT_EQ(joined, dedupeSort(in)) << c.n;
  }
}

TEST(RulesTest, PlanIgnoresInputOrder) {
  std::vector<std::string> a = {"203.0.113.0/24", "2001:db8::/32", "198.51.100.0/24"};
  std::vector<std::string> b = {"2001:db8::/32", "198.51.100.0/24", "203.0.113.0/24"};
  std::vector<PlannedRule> ra = PlanRules(kAllow, "mssql", 1433, a);
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(ra, PlanRules(kAllow, "mssql", 1433, b));
  EXPECT_EQ(ra[0].Name, "Brakmor-allow-mssql-1433-0");
  EXPECT_EQ(ra[0].RemoteIPs,
            (std::vector<std::string>{"198.51.100.0/24", "2001:db8::/32", "203.0.113.0/24"}));

  std::vector<std::string> shuffled = IPv4s(2500);
  std::reverse(shuffled.begin(), shuffled.end());
  EXPECT_EQ(PlanRules(kBlock, "rdp", 3389, shuffled), PlanRules(kBlock, "rdp", 3389, IPv4s(2500)));
}

TEST(RulesTest, LongAddressesAreCutBeforeTheCommandLineLimit) {
  // 1000 full-length IPv6 host ranges would make a remoteip= argument of
  // about 44,000 characters, over the Windows command-line limit.
  std::vector<std::string> in;
  for (int i = 0; i < 2100; ++i) {
    in.push_back(base::Sprintf("2001:db8:1111:2222:3333:4444:%x:%x/128", 0x1000 + i / 4096,
                               0x1000 + i % 4096));
  }
  std::vector<PlannedRule> rules = PlanRules(kBlock, "rdp", 3389, in);
  ASSERT_GE(rules.size(), 3u);
  EXPECT_LT(rules[0].RemoteIPs.size(), kMaxAddressesPerRule);
  std::vector<std::string> joined;
  for (size_t k = 0; k < rules.size(); ++k) {
    const auto& ips = rules[k].RemoteIPs;
    EXPECT_EQ(rules[k].Name, RuleName(kBlock, "rdp", 3389, static_cast<int64_t>(k)));
    size_t arg = std::string("remoteip=").size() + base::Join(ips, ",").size();
    EXPECT_LE(arg, kMaxRemoteIPArgument);
    // Each cut is as late as the limit allows: one more address would not fit.
    if (k + 1 < rules.size()) {
      EXPECT_GT(arg + 1 + rules[k + 1].RemoteIPs.front().size(), kMaxRemoteIPArgument);
    }
    joined.insert(joined.end(), ips.begin(), ips.end());
  }
  EXPECT_EQ(joined, dedupeSort(in));
  // The cut does not depend on the order the addresses came in.
  std::reverse(in.begin(), in.end());
  EXPECT_EQ(PlanRules(kBlock, "rdp", 3389, in), rules);
}

// The typed plan makes its texts and their order without a string per
// range; it must give exactly the texts of IPPrefix::String, sorted by
// bytes without repeats, and the same rules as planning those texts.
TEST(RulesTest, RandomRangesPlanAsTheirTexts) {
  std::mt19937 rng(2026);
  auto byte = [&] {
    // Mostly values whose decimal texts order differently from their
    // numbers (9 < 10 < 100, "10" < "9"), now and then anything.
    static const uint8_t kPicks[] = {0, 1, 2, 9, 10, 19, 25, 99, 100, 199, 200, 249, 250, 255};
    return rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : kPicks[rng() % sizeof(kPicks)];
  };
  for (int round = 0; round < 30; ++round) {
    std::vector<Net> nets;
    int count = round < 10 ? static_cast<int>(rng() % 40) : 3000;
    for (int i = 0; i < count; ++i) {
      uint32_t kind = rng() % 8;
      if (kind < 5) {
        int bits = rng() % 3 == 0 ? static_cast<int>(rng() % 33) : 24 + static_cast<int>(rng() % 9);
        nets.emplace_back(base::IPAddr::V4(byte(), byte(), byte(), byte()), bits);
      } else {
        std::array<uint8_t, 16> b{};
        if (kind == 5) {  // IPv4-mapped
          b[10] = b[11] = 0xFF;
          for (int k = 12; k < 16; ++k) b[k] = byte();
        } else {
          // Sparse groups, so runs of zero groups of every length occur.
          for (int g = 0; g < 8; ++g) {
            if (rng() % 3 == 0) continue;
            uint32_t v = rng() % 2 ? rng() & 0xF : rng() & 0xFFFF;
            b[2 * g] = static_cast<uint8_t>(v >> 8);
            b[2 * g + 1] = static_cast<uint8_t>(v);
          }
        }
        int bits = rng() % 3 == 0 ? static_cast<int>(rng() % 129) : 96 + static_cast<int>(rng() % 33);
        nets.emplace_back(base::IPAddr::V6(b), bits);
      }
      if (!nets.empty() && rng() % 10 == 0) nets.push_back(nets[rng() % nets.size()]);
    }
    std::vector<std::string> texts;
    for (const Net& n : nets) texts.push_back(n.String());
    std::vector<std::string> want = texts;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_EQ(rangeTexts(nets), want) << "round " << round;
    ASSERT_EQ(PlanRangeRules(kBlock, "rdp", 3389, nets), PlanRules(kBlock, "rdp", 3389, texts))
        << "round " << round;
  }
}

}  // namespace
}  // namespace kestrom::firewall
