#include "base/version.h"

#include <gtest/gtest.h>

namespace kestrom::base {
namespace {

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},        {"1.10", "1.9", 1},        {"1.9", "1.10", -1},
      {"1.3.0-beta", "1.3.0", 0}, {"v1.3.0", "0", 0},        {"v1.3.0", "1.2.3", -1},
      {"1.2.10", "1.2.3", 1},     {"1.2.3", "1.2.3", 0},     {"1.2.3.1", "1.2.3", 1},
      {"", "", 0},                {"1..2", "1.0.2", 0},      {"1.", "1", 0},
      {".5", "0.5", 0},           {"2", "10", -1},           {"1.2.3 ", "1.2.3", 0},
      {"99999999999999999999999", "1", 1},
      {"99999999999999999999999", "99999999999999999999998", 0},
      {"1.3.0\xff", "1.3", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseVersionTest, Table) {
  struct Case {
    const char* text;
    std::vector<long long> want;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}}, {"1..2", {1, 0, 2}}, {"1.", {1}},        {"", {}},
      {"v1.3.0", {}},       {".", {0}},          {"1.3.0-beta", {1, 3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestrom::base
