#include "base/util.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrom::base {
namespace {

TEST(UtilTest, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(HexDecode("000FabfF"), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_EQ(HexDecode(""), std::string());
}

TEST(UtilTest, Base64) {
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    EXPECT_EQ(Base64Decode(c.b64), c.raw);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(UtilTest, RandomIDsAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = RandomID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UtilTest, Strings) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(ToLowerASCII("AbC\xc3\x84"), "abc\xc3\x84");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Join({"a", "b"}, " "), "a b");
  EXPECT_TRUE(HasPrefix("Brakmor-in", "Brakmor"));
  EXPECT_TRUE(HasSuffix("kestrom.exe", ".exe"));
  EXPECT_GT(NowUnix(), 1700000000);
}

TEST(UtilTest, PowerShellQuoteDoublesEverySingleQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Brakmor-block-rdp-3389-", "Brakmor-block-rdp-3389-"},
      {"it's", "it''s"},
      {"''", "''''"},
      // U+2018, U+2019, U+201A and U+201B end a single-quoted string too.
      {"a\u2018b", "a\u2018\u2018b"},
      {"\u2019; Remove-Item C:\\ #", "\u2019\u2019; Remove-Item C:\\ #"},
      {"\u201a'\u201b", "\u201a\u201a''\u201b\u201b"},
      // Neighbours of that block and double quotes stay as they are.
      {"\u2017\u201c\"x\"", "\u2017\u201c\"x\""},
      // A sequence cut short at the end is copied unchanged.
      {"a\xe2\x80", "a\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrom::base
