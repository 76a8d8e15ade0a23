#include "base/flags.h"

#include <gtest/gtest.h>

namespace kestrom::base {
namespace {

struct Parsed {
  Error err;
  std::string ip;
  int64_t attempts = 0;
  bool verbose = false;
  std::string output;
  std::vector<std::string> rest;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("simulate", [&](const std::string& s) { p.output += s; });
  fs.String(&p.ip, "ip", "203.0.113.10", "attacker source IP");
  fs.Int(&p.attempts, "attempts", 6, "number of failed logons to replay");
  fs.Bool(&p.verbose, "v", false, "verbose");
  p.err = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string ip;
    int64_t attempts;
    bool verbose;
  } cases[] = {
      {{}, "203.0.113.10", 6, false},
      {{"-ip", "198.51.100.1"}, "198.51.100.1", 6, false},
      {{"-ip=198.51.100.1"}, "198.51.100.1", 6, false},
      {{"--ip", "198.51.100.1", "--attempts=4"}, "198.51.100.1", 4, false},
      {{"-attempts", "-3"}, "203.0.113.10", -3, false},
      {{"-attempts", "0x10"}, "203.0.113.10", 16, false},
      {{"-attempts", "010"}, "203.0.113.10", 8, false},
      {{"-attempts", "1_000"}, "203.0.113.10", 1000, false},
      {{"-v", "-attempts", "2"}, "203.0.113.10", 2, true},
      {{"-v=false"}, "203.0.113.10", 6, false},
      {{"extra", "-attempts", "2"}, "203.0.113.10", 6, false},  // stops at a non-flag
      {{"--", "-attempts", "2"}, "203.0.113.10", 6, false},
      {{"-ip="}, "", 6, false},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_TRUE(p.err.ok()) << p.err.message();
    EXPECT_EQ(p.ip, c.ip);
    EXPECT_EQ(p.attempts, c.attempts);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSetTest, ErrorsPrintMessageAndUsage) {
  const std::string usage =
      "Usage of simulate:\n"
      "  -attempts int\n"
      "    \tnumber of failed logons to replay (default 6)\n"
      "  -ip string\n"
      "    \tattacker source IP (default \"203.0.113.10\")\n"
      "  -v\tverbose\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-attempts", "abc"}, "invalid value \"abc\" for flag -attempts: parse error"},
      {{"-attempts=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -attempts: value out of range"},
      {{"-attempts", "1__0"}, "invalid value \"1__0\" for flag -attempts: parse error"},
      {{"-ip"}, "flag needs an argument: -ip"},
      {{"---ip"}, "bad flag syntax: ---ip"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    ASSERT_FALSE(p.err.ok());
    EXPECT_EQ(p.err.message(), c.message);
    EXPECT_EQ(p.output, c.message + "\n" + usage);
  }
  Parsed help = ParseArgs({"-h"});
  EXPECT_TRUE(help.err.Is(ErrHelp()));
  EXPECT_EQ(help.output, usage);
  EXPECT_TRUE(ParseArgs({"--help"}).err.Is(ErrHelp()));
}

}  // namespace
}  // namespace kestrom::base
