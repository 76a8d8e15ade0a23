#include "base/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrom::base {
namespace {

struct Named {
  std::string String() const { return "rdp"; }
};

TEST(FormatTest, Verbs) {
  std::vector<std::string> cidrs = {"203.0.113.0/24", "198.51.100.0/24"};
  std::vector<std::string> none;
  std::vector<int64_t> ports = {3389, 1433};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("banned %s (%s) reason=%s", "203.0.113.0/24", "rdp", "bruteforce threshold"),
       "banned 203.0.113.0/24 (rdp) reason=bruteforce threshold"},
      {Sprintf("%d attempts", 6), "6 attempts"},
      {Sprintf("%d", int64_t{-42}), "-42"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("banned CIDRs: %v", cidrs), "banned CIDRs: [203.0.113.0/24 198.51.100.0/24]"},
      {Sprintf("%v", none), "[]"},
      {Sprintf("%v", ports), "[3389 1433]"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", Error::New("exit status 1")), "exit status 1"},
      {Sprintf("%s", Error::New("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("unknown command %q", "fly"), "unknown command \"fly\""},
      {Sprintf("%q", cidrs), "[\"203.0.113.0/24\" \"198.51.100.0/24\"]"},
      {Sprintf("%s", Named{}), "rdp"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%.1f", 2.25), "2.2"},
      {Sprintf("[%5d|%-5s|%05d]", 42, "ab", -7), "[   42|ab   |-0007]"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%c", 'a'), "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xd0\x90\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd", "\"caf\xc3\xa9 \xd0\x90\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte-order mark
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // printable emoji stays
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(LogfTest, CapturesLinesAndDiscardsWhenEmpty) {
  std::vector<std::string> lines;
  Logf logf([&](const std::string& line) { lines.push_back(line); });
  logf("always-on: unlocked %q", "Administrator");
  logf("plain");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "always-on: unlocked \"Administrator\"");
  EXPECT_EQ(lines[1], "plain");
  Logf none;
  EXPECT_FALSE(none.active());
  none("dropped %d", 1);  // must not crash
}

}  // namespace
}  // namespace kestrom::base
