#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kestrom::base {
namespace {

TEST(Utf8Test, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<char32_t> rune;
    size_t advance;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x80\x99", U'\u2019', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xff", std::nullopt, 1},
      {"\x80", std::nullopt, 1},
      {"\xc3", std::nullopt, 1},            // truncated
      {"\xc0\xaf", std::nullopt, 1},        // overlong
      {"\xed\xa0\x80", std::nullopt, 1},    // surrogate
      {"\xf4\x90\x80\x80", std::nullopt, 1},  // beyond U+10FFFF
      {"\xe2\x28\xa1", std::nullopt, 1},    // bad continuation
  };
  for (const auto& c : cases) {
    size_t i = 0;
    EXPECT_EQ(DecodeRune(c.in, i), c.rune) << c.in;
    EXPECT_EQ(i, c.advance) << c.in;
  }
}

TEST(Utf8Test, EncodeRoundTrip) {
  for (char32_t r : {U'a', U'\u00e9', U'\u2019', U'\uffff', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    size_t i = 0;
    EXPECT_EQ(DecodeRune(s, i), r);
    EXPECT_EQ(i, s.size());
  }
}

}  // namespace
}  // namespace kestrom::base
