#include "engine/window_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace kestrom::engine {
namespace {

// The table against a reference: one map from "service|address" text to a
// sorted timestamp list, with the documented hit rule.
//
// Runs from three starting times: near zero (some timestamps negative),
// across 2^32 (timestamps that stop fitting in 32 bits while windows hold
// them) and far beyond it.
class WindowTableReferenceTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(WindowTableReferenceTest, MatchesReferenceUnderRandomUse) {
  std::mt19937 rng(11);
  WindowTable table;
  std::map<std::string, std::vector<int64_t>> ref;
  const char* services[] = {"rdp", "mssql", ""};
  auto address = [&](uint32_t i) {
    switch (i % 4) {
      case 0: return "203.0." + std::to_string(i % 7) + "." + std::to_string(i % 251);
      case 1: return "2001:db8::" + std::to_string(i % 97);  // canonical IPv6
      case 2: return "2001:DB8::" + std::to_string(i % 13);  // kept by text
      default: return "198.51.100." + std::to_string(i % 200);
    }
  };
  int64_t now = GetParam();
  for (int step = 0; step < 60000; ++step) {
    now += rng() % 3;
    std::string svc = services[rng() % 3];
    std::string ip = address(rng() % 5000);
    base::IPAddr addr = *base::IPAddr::Parse(ip);
    std::string key = svc + "|" + ip;
    uint32_t op = rng() % 100;
    if (op < 80) {
      int64_t t = now - static_cast<int64_t>(rng() % 50);  // some out of order
      int64_t w = 20 + rng() % 60;
      std::vector<int64_t>& ts = ref[key];
      ts.erase(ts.begin(), std::lower_bound(ts.begin(), ts.end(), t - w));
      ts.insert(std::upper_bound(ts.begin(), ts.end(), t), t);
      ASSERT_EQ(table.Hit(svc, ip, addr, t, w), static_cast<int64_t>(ts.size())) << key;
    } else if (op < 95) {
      ref.erase(key);
      table.Erase(svc, ip, addr);
    } else {
      int64_t cutoff = now - 40;
      for (auto it = ref.begin(); it != ref.end();) {
        it = it->second.back() < cutoff ? ref.erase(it) : std::next(it);
      }
      table.DropOlderThan(cutoff);
    }
    ASSERT_EQ(table.size(), ref.size()) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(StartTimes, WindowTableReferenceTest,
                         ::testing::Values(int64_t{0}, int64_t{4294967295} - 30000,
                                           int64_t{1} << 40));

TEST(WindowTableTest, ShrinksAfterFlood) {
  WindowTable table;
  for (uint32_t i = 0; i < 100000; ++i) {
    base::IPAddr a = base::IPAddr::V4(100, static_cast<uint8_t>(i >> 16),
                                      static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    table.Hit("rdp", a.String(), a, i, 600);
  }
  size_t big = table.Capacity();
  EXPECT_GE(big, 200000u);
  EXPECT_EQ(table.DropOlderThan(99000), 99000u);
  EXPECT_EQ(table.size(), 1000u);
  EXPECT_LT(table.Capacity(), big / 4);
}

}  // namespace
}  // namespace kestrom::engine
