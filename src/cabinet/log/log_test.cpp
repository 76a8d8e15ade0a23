#include "cabinet/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrom::cabinet::log {
namespace {

// 2027-01-05T04:59:07.250Z
constexpr int64_t kMs = 1799125147250;

TEST(CabinetLogTest, TextAndJsonLinesEscapeWhatAnAttackerChose) {
  struct Case {
    enum Format format;
    std::string want;
  } cases[] = {
      {Format::kText,
       "2027-01-05T04:59:07.250Z warn login_failed user=\"a b\\u001b[31m\" remote=203.0.113.9\n"},
      {Format::kJson,
       "{\"time\":\"2027-01-05T04:59:07.250Z\",\"level\":\"warn\",\"event\":\"login_failed\","
       "\"user\":\"a b\\u001b[31m\",\"remote\":\"203.0.113.9\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.format, Level::kWarn, "login_failed",
                         {{"user", "a b\x1b[31m"}, {"remote", "203.0.113.9"}}, kMs),
              c.want);
  }
  // A forged line break stays on one line; an empty value is visible.
  EXPECT_EQ(FormatLine(Format::kText, Level::kInfo, "x", {{"host", "h\nerror fake"}, {"e", ""}}, kMs),
            "2027-01-05T04:59:07.250Z info x host=\"h\\nerror fake\" e=\"\"\n");
}

TEST(CabinetLogTest, LevelsFilterAndTheSinkGetsWholeLines) {
  std::vector<std::string> lines;
  Configure(Level::kWarn, Format::kText, [&](std::string_view l) { lines.emplace_back(l); });
  Info("dropped");
  Warn("kept", {{"k", "v"}});
  Configure(Level::kInfo, Format::kText, {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" warn kept k=v\n"), std::string::npos);
  EXPECT_FALSE(ParseLevel("loud").ok());
  EXPECT_EQ(ParseFormat("json").value(), Format::kJson);
}

}  // namespace
}  // namespace kestrom::cabinet::log
