// The shell applier and the manager against the stand-in netsh and
// powershell programs (natively, and under Wine in the Windows build).
#include "firewall/netsh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "firewall/manager.h"
#include "testing/fakefw/fakefw.h"
#include "testing/memfw/memshell.h"

namespace kestrom::firewall {
namespace {

namespace fakefw = testing::fakefw;
using Launch = std::vector<std::string>;

std::vector<std::string> IPv4s(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(base::Sprintf("10.%d.%d.%d", i / 65536, (i / 256) % 256, i % 256));
  }
  return out;
}

std::vector<std::string> Union(const fakefw::FakeFirewall& fw, const std::string& prefix);

Launch Delete(const std::string& name) {
  return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + name};
}

class NetshTest : public ::testing::Test {
 protected:
  NetshTest()
      : fw_(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        tools_{fakefw::NetshPath(), fakefw::PowerShellPath()},
        applier_(std::make_shared<netshApplier>(tools_)),
        m_(applier_) {
    // Retries of failed writes would add launches while a test counts them.
    m_.SetRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
  }

  // The launches of one kind ("delete" or "add") in order, as rule names.
  std::vector<std::string> Names(const std::string& verb) const {
    std::vector<std::string> out;
    for (const auto& l : fw_.Launches()) {
      if (l.size() > 5 && l[0] == "netsh" && l[3] == verb) out.push_back(l[5].substr(5));
    }
    return out;
  }

  size_t AddressCount(const std::string& name) const {
    std::string ips = fw_.Find(name).remoteip;
    return ips.empty() ? 0 : base::Split(ips, ",").size();
  }

  fakefw::FakeFirewall fw_;
  ShellTools tools_;
  std::shared_ptr<netshApplier> applier_;
  Manager m_;
  base::Context ctx_;
};

TEST_F(NetshTest, NoPortsRunsNothing) {
  EXPECT_TRUE(m_.ApplyBans(ctx_, "rdp", {"198.51.100.7"}).ok());
  EXPECT_TRUE(m_.ClearAll(ctx_).ok());
  EXPECT_TRUE(fw_.Launches().empty());
}

Launch ReadList(const std::string& prefix) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", ReadRulesCommand(prefix)};
}

// With nothing known, the rules are read first; an empty list over an
// empty firewall then has nothing to delete.
TEST_F(NetshTest, EmptyListOnAnEmptyFirewallOnlyReads) {
  m_.SetPorts("rdp", {3389});
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", {}).ok());
  EXPECT_EQ(fw_.Launches(), (std::vector<Launch>{ReadList("Brakmor-block-rdp-3389-")}));
  fw_.SetRules({{"Brakmor-block-rdp-3389-0", "in", "block", "tcp", "3389", "192.0.2.7"}});
  fw_.ClearLaunches();
  Manager restarted(std::make_shared<netshApplier>(tools_));
  restarted.SetPorts("rdp", {3389});
  ASSERT_TRUE(restarted.ApplyBans(ctx_, "rdp", {}).ok());
  EXPECT_EQ(fw_.Launches(), (std::vector<Launch>{ReadList("Brakmor-block-rdp-3389-"),
                                                 Delete("Brakmor-block-rdp-3389-0")}));
}

TEST_F(NetshTest, WritesChunksAndRemovesStaleOnes) {
  m_.SetPorts("rdp", {3389});
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", IPv4s(2500)).ok());
  EXPECT_TRUE(Names("delete").empty());
  EXPECT_EQ(Names("add"),
            (std::vector<std::string>{"Brakmor-block-rdp-3389-0", "Brakmor-block-rdp-3389-1",
                                      "Brakmor-block-rdp-3389-2"}));
  ASSERT_EQ(fw_.Rules().size(), 3u);
  EXPECT_EQ(AddressCount("Brakmor-block-rdp-3389-0"), 1000u);
  EXPECT_EQ(AddressCount("Brakmor-block-rdp-3389-1"), 1000u);
  EXPECT_EQ(AddressCount("Brakmor-block-rdp-3389-2"), 500u);
  fakefw::Rule r = fw_.Find("Brakmor-block-rdp-3389-2");
  EXPECT_EQ(r.dir, "in");
  EXPECT_EQ(r.action, "block");
  EXPECT_EQ(r.protocol, "tcp");
  EXPECT_EQ(r.localport, "3389");

  // The eleven arguments of an add, in order (after the read of the rules).
  std::vector<Launch> launches = fw_.Launches();
  ASSERT_EQ(launches.size(), 4u);
  Launch add = launches[1];
  ASSERT_EQ(add.size(), 12u);
  add.back() = add.back().substr(0, 30);
  EXPECT_EQ(add, (Launch{"netsh", "advfirewall", "firewall", "add", "rule",
                         "name=Brakmor-block-rdp-3389-0",
                         "description=Managed by Brakmor (do not edit)", "dir=in", "action=block",
                         "protocol=TCP", "localport=3389", "remoteip=10.0.0.0,10.0.0.1,10."}));

  // A shorter list leaves no chunk of the longer one behind: the first
  // chunk is rewritten in place, the emptied ones are deleted.
  fw_.ClearLaunches();
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", {"198.51.100.7", "203.0.113.0/24"}).ok());
  ASSERT_EQ(fw_.Rules().size(), 1u);
  EXPECT_EQ(fw_.Find("Brakmor-block-rdp-3389-0").remoteip, "198.51.100.7,203.0.113.0/24");
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"Brakmor-block-rdp-3389-0"}));
  EXPECT_EQ(Names("delete"),
            (std::vector<std::string>{"Brakmor-block-rdp-3389-1", "Brakmor-block-rdp-3389-2"}));
  EXPECT_TRUE(Names("add").empty());

  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", {}).ok());
  EXPECT_TRUE(fw_.Rules().empty());
}

TEST_F(NetshTest, FailingAddStopsTheTriple) {
  m_.SetPorts("rdp", {3389, 3390});
  fw_.FailAdd({"Brakmor-block-rdp-3389-1"});
  base::Error err = m_.ApplyBans(ctx_, "rdp", IPv4s(2500));
  EXPECT_EQ(err.message(),
            "netsh add rule Brakmor-block-rdp-3389-1: exit status 1: "
            "An error occurred while adding the rule (injected failure).");
  EXPECT_EQ(AddressCount("Brakmor-block-rdp-3389-0"), 1000u);
  EXPECT_EQ(fw_.Find("Brakmor-block-rdp-3389-2").name, "");
  // The later port is still written: its bans do not wait for the first.
  EXPECT_EQ(fw_.Rules().size(), 4u);
  EXPECT_EQ(Names("add"), (std::vector<std::string>{
                              "Brakmor-block-rdp-3389-0", "Brakmor-block-rdp-3389-1",
                              "Brakmor-block-rdp-3390-0", "Brakmor-block-rdp-3390-1",
                              "Brakmor-block-rdp-3390-2"}));
}

TEST_F(NetshTest, GlobalBlockOnEveryPortOnce) {
  m_.SetPorts("rdp", {3389});
  m_.SetPorts("mssql", {1433, 3389});
  ASSERT_TRUE(m_.ApplyGlobalBlock(ctx_, {"203.0.113.0/24"}).ok());
  EXPECT_EQ(Names("add"), (std::vector<std::string>{"Brakmor-block-blocklist-1433-0",
                                                    "Brakmor-block-blocklist-3389-0"}));
  EXPECT_EQ(fw_.Rules().size(), 2u);
}

TEST_F(NetshTest, AllowRulesAndClearAll) {
  m_.SetPorts("rdp", {3389});
  m_.SetPorts("mssql", {1433, 3389});
  ASSERT_TRUE(m_.ApplyAllow(ctx_, "rdp", {"192.0.2.10"}).ok());
  EXPECT_EQ(fw_.Find("Brakmor-allow-rdp-3389-0").action, "allow");
  ASSERT_TRUE(m_.ApplyBans(ctx_, "mssql", IPv4s(1500)).ok());
  ASSERT_TRUE(m_.ApplyGlobalBlock(ctx_, {"203.0.113.0/24"}).ok());
  // A rule of someone else stays.
  std::vector<fakefw::Rule> rules = fw_.Rules();
  rules.push_back({"Other-rule", "in", "allow", "tcp", "80", ""});
  fw_.SetRules(rules);
  EXPECT_EQ(rules.size(), 8u);

  ASSERT_TRUE(m_.ClearAll(ctx_).ok());
  ASSERT_EQ(fw_.Rules().size(), 1u);
  EXPECT_EQ(fw_.Rules()[0].name, "Other-rule");
}

TEST_F(NetshTest, ReadBackAcrossPorts) {
  fw_.SetRules({
      {"Brakmor-block-rdp-3389-0", "in", "block", "tcp", "3389", "198.51.100.0/24,203.0.113.5"},
      {"Brakmor-block-rdp-3389-1", "in", "block", "tcp", "3389", ""},
      {"Brakmor-allow-rdp-3389-0", "in", "allow", "tcp", "3389", "192.0.2.1"},
      {"Brakmor-block-rdp-33890-0", "in", "block", "tcp", "33890", "192.0.2.2"},
      {"Brakmor-block-rdp-3390-0", "in", "block", "tcp", "3390", "203.0.113.5,2001:db8::/64"},
  });
  m_.SetPorts("rdp", {3390, 3389});
  ReadResult read = m_.ReadBans(ctx_, "rdp");
  EXPECT_TRUE(read.error.ok());
  EXPECT_EQ(read.addresses,
            (std::vector<std::string>{"198.51.100.0/24", "203.0.113.5", "2001:db8::/64"}));
  // What was read back is written again unchanged.
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", read.addresses).ok());
  EXPECT_EQ(fw_.Find("Brakmor-block-rdp-3389-0").remoteip,
            "198.51.100.0/24,2001:db8::/64,203.0.113.5");
}

TEST_F(NetshTest, ReadQuotesTheNameForPowerShell) {
  // A category with quote characters must still reach PowerShell as one
  // single-quoted string (the stand-in parses the command as PowerShell does).
  const std::string category = "o'brien\u2019s";
  std::vector<PlannedRule> rules = PlanRules(kBlock, category, 3389, {"192.0.2.7"});
  ASSERT_TRUE(applier_->ReplaceRules(ctx_, kBlock, category, 3389, rules).ok());
  auto read = applier_->Read(ctx_, kBlock, category, 3389);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), std::vector<std::string>{"192.0.2.7"});
}

// A read that fails is an error, never "no rules": the adoption at start
// must not take a broken PowerShell for an empty firewall.
TEST_F(NetshTest, FailedPowerShellReadIsAnError) {
  fw_.SetRules({{"Brakmor-block-rdp-3389-0", "in", "block", "tcp", "3389", "192.0.2.7"}});
  netshApplier broken({tools_.netsh, fakefw::ToolDir() + "/no-such-powershell"});
  auto read = broken.Read(ctx_, kBlock, "rdp", 3389);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(base::HasPrefix(read.error().message(),
                              "firewall rules Brakmor-block-rdp-3389-* could not be read: "))
      << read.error().message();
  Manager m(std::make_shared<netshApplier>(
      ShellTools{tools_.netsh, fakefw::ToolDir() + "/no-such-powershell"}));
  m.SetPorts("rdp", {3389});
  EXPECT_FALSE(m.ReadBans(ctx_, "rdp").error.ok());
}

// PowerShell's warnings and progress text go to standard error and never
// become an address; a read slower than its bound is a failed read.
TEST_F(NetshTest, WarningsAreNotDataAndSlowReadsFail) {
  fw_.SetRules({{"Brakmor-block-rdp-3389-0", "in", "block", "tcp", "3389", "192.0.2.7,198.51.100.0/24"}});
  fw_.PowerShellWarns("WARNING: 203.0.113.9 is not reachable");
  m_.SetPorts("rdp", {3389});
  ReadResult read = m_.ReadBans(ctx_, "rdp");
  ASSERT_TRUE(read.error.ok()) << read.error.message();
  EXPECT_EQ(read.addresses, (std::vector<std::string>{"192.0.2.7", "198.51.100.0/24"}));
  // The listing of a write reads the same rules: nothing to change.
  fw_.ClearLaunches();
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", {"198.51.100.0/24", "192.0.2.7"}).ok());
  EXPECT_TRUE(Names("set").empty());
  EXPECT_TRUE(Names("add").empty());
  EXPECT_TRUE(Names("delete").empty());

  fw_.SlowPowerShell(60000);
  ShellTools slow = tools_;
  slow.launch_timeout = std::chrono::milliseconds(200);
  netshApplier applier(slow);
  EXPECT_FALSE(applier.Read(ctx_, kBlock, "rdp", 3389).ok());
  EXPECT_EQ(applier.ReplaceRules(ctx_, kBlock, "rdp", 3389, PlanRules(kBlock, "rdp", 3389, {"192.0.2.7"}))
                .message(),
            "firewall rules Brakmor-block-rdp-3389-* could not be read");
  EXPECT_EQ(fw_.Find("Brakmor-block-rdp-3389-0").remoteip, "192.0.2.7,198.51.100.0/24");
}

// A console 80 columns wide breaks a long line of the listing; a piece of
// an address that still parses ("198.51.100.2" of "198.51.100.23") must
// not be taken for a rule's address, or the rule that really holds it
// would be rewritten without it.
TEST_F(NetshTest, WrappedListingNeverUnblocks) {
  const std::string head = "Brakmor-block-rdp-3389-0\t";
  std::vector<std::string> chunk0 = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "1.2.3.4", "1.2.3.5",
                                     "198.51.100.23"};
  // The joined form of the listing would break right inside the last one.
  ASSERT_EQ((head + base::Join(chunk0, ",")).find("198.51.100.23") + 12, 80u);
  fw_.SetRules({
      {"Brakmor-block-rdp-3389-0", "in", "block", "tcp", "3389", base::Join(chunk0, ",")},
      {"Brakmor-block-rdp-3389-1", "in", "block", "tcp", "3389", "198.51.100.2"},
  });
  std::vector<std::string> want = chunk0;
  want.push_back("198.51.100.2");
  std::sort(want.begin(), want.end());
  m_.SetPorts("rdp", {3389});
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", want).ok());
  EXPECT_EQ(Union(fw_, "Brakmor-block-rdp-3389-"), want);
}

TEST_F(NetshTest, OnlyCanonicalAddressesReachTheCommandLine) {
  m_.SetPorts("rdp", {3389});
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp",
                           {"any", "10.0.0.0/8,11.0.0.0/8", "fe80::1%eth0", "localsubnet",
                            " 198.51.100.9 ", "203.0.113.77/24"})
                  .ok());
  EXPECT_EQ(fw_.Find("Brakmor-block-rdp-3389-0").remoteip, "198.51.100.9,203.0.113.0/24");
}

TEST_F(NetshTest, CancelledContextIsAnError) {
  m_.SetPorts("rdp", {3389});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(m_.ApplyBans(ctx, "rdp", {}).Is(base::Canceled()));
  EXPECT_TRUE(m_.ApplyBans(ctx, "rdp", {"192.0.2.1"}).Is(base::Canceled()));
  EXPECT_TRUE(fw_.Rules().empty());
}

TEST_F(NetshTest, RunNetshErrorCarriesTheOutput) {
  base::Error err = runNetsh(ctx_, tools_.netsh,
                             {"advfirewall", "firewall", "delete", "rule", "name=missing"});
  EXPECT_EQ(err.message(), "exit status 1: No rules match the specified criteria.");
  EXPECT_TRUE(runNetsh(ctx_, tools_.netsh,
                       {"advfirewall", "firewall", "add", "rule", "name=x", "dir=in",
                        "action=block", "protocol=TCP", "localport=1", "remoteip=192.0.2.1"})
                  .ok());
  // The stand-in refuses what netsh refuses: a malformed address, a second
  // rule of the same name.
  EXPECT_FALSE(runNetsh(ctx_, tools_.netsh,
                        {"advfirewall", "firewall", "add", "rule", "name=y", "dir=in",
                         "action=block", "remoteip=192.0.2.1,bogus"})
                   .ok());
  EXPECT_FALSE(runNetsh(ctx_, tools_.netsh,
                        {"advfirewall", "firewall", "add", "rule", "name=x", "dir=in",
                         "action=block"})
                   .ok());
  EXPECT_EQ(fw_.Rules().size(), 1u);
}

TEST(ParseRemoteAddressesTest, Table) {
  EXPECT_EQ(parseRemoteAddresses(
                "  198.51.100.7  \r\nAny\r\n\r\nANY\n any \n203.0.113.0/255.255.255.0\n"
                "10.0.0.0/255.0.255.0\nLocalSubnet\n2001:DB8::1\n10.1.2.3/32\n"),
            (std::vector<std::string>{"198.51.100.7", "203.0.113.0/24", "10.0.0.0/255.0.255.0",
                                      "LocalSubnet", "2001:db8::1", "10.1.2.3/32"}));
  EXPECT_TRUE(parseRemoteAddresses("").empty());
  EXPECT_TRUE(parseRemoteAddresses("Any\n").empty());
}

// The rule listing as PowerShell prints it (CRLF, "Any", dotted masks, one
// address per line), with lines that are not ours; and listings that are
// not whole, which are no listing at all.
TEST(ParseRuleListingTest, Table) {
  const std::string prefix = "Brakmor-block-rdp-3389-";
  auto got = parseRuleListing(
      "Brakmor-block-rdp-3389-0\t203.0.113.0/255.255.255.0\r\n"
      "Brakmor-block-rdp-3389-0\t198.51.100.7\r\n"
      "Brakmor-block-rdp-3389-2\tAny\r\n"
      "Brakmor-block-rdp-3389-0\t2001:DB8::1\r\n"       // the same rule further on
      "Brakmor-block-rdp-3389-0\t198.51.100.7\r\n"      // a second rule of one name
      "Brakmor-block-rdp-3389-01\t192.0.2.1\n"           // not a chunk index
      "Brakmor-block-rdp-3389-99999\t192.0.2.2\n"        // beyond every index
      "Brakmor-block-rdp-33890-0\t192.0.2.3\n"           // another port
      "Other-rule\t192.0.2.4\n"
      "  \r\n"
      "\n",
      prefix);
  std::map<int64_t, std::vector<std::string>> want = {
      {0, {"198.51.100.7", "2001:db8::1", "203.0.113.0/24"}}, {2, {}}};
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
  ASSERT_TRUE(parseRuleListing("", prefix).has_value());
  EXPECT_TRUE(parseRuleListing("", prefix)->empty());

  // A line without a tab: cut off, broken in two by a wrapping console, or
  // not the listing's at all. What it would have held is unknown.
  for (const char* damaged : {
           "Brakmor-block-rdp-3389-5\n",
           "Brakmor-block-rdp-3389-0\t198.51.100.2\n3\n",
           "WARNING: 2 rules could not be read.\r\nBrakmor-block-rdp-3389-0\t192.0.2.1\r\n",
           "Brakmor-block-rdp-33\n89-0\t192.0.2.1\n",
       }) {
    EXPECT_FALSE(parseRuleListing(damaged, prefix).has_value()) << damaged;
  }
}

TEST_F(NetshTest, LegacyCleanup) {
  fw_.SetRules({
      {"RDP-Bruteforce-Block-198.51.100.1", "in", "block", "tcp", "3389", "198.51.100.1"},
      {"Brakmor-block-rdp-3389-0", "in", "block", "tcp", "3389", "192.0.2.7"},
      {"RDP-Bruteforce-Block-198.51.100.2", "in", "block", "tcp", "3389", "198.51.100.2"},
  });
  std::vector<std::string> lines;
  base::Logf log([&](const std::string& line) { lines.push_back(line); });
  CleanupLegacyRules(ctx_, log, tools_);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "firewall: removed 2 legacy per-IP block rules matching "
                       "\"RDP-Bruteforce-Block\"* (consolidated into one Brakmor rule)"});
  ASSERT_EQ(fw_.Rules().size(), 1u);
  EXPECT_EQ(fw_.Rules()[0].name, "Brakmor-block-rdp-3389-0");

  // Nothing left: PowerShell prints nothing and nothing is logged; a failing
  // PowerShell and an absent log function are ignored.
  lines.clear();
  CleanupLegacyRules(ctx_, log, tools_);
  CleanupLegacyRules(ctx_, log, {tools_.netsh, fakefw::ToolDir() + "/no-such-powershell"});
  CleanupLegacyRules(ctx_, base::Logf(), tools_);
  EXPECT_TRUE(lines.empty());
}

// The addresses of every rule of the triple, sorted, with checks that hold
// after any write: names dense from 0, at most 1000 addresses a rule.
std::vector<std::string> Union(const fakefw::FakeFirewall& fw, const std::string& prefix) {
  std::vector<std::string> all;
  std::vector<std::string> names;
  for (const auto& r : fw.Rules()) {
    if (r.name.rfind(prefix, 0) != 0) continue;
    names.push_back(r.name);
    std::vector<std::string> ips = base::Split(r.remoteip, ",");
    EXPECT_LE(ips.size(), kMaxAddressesPerRule) << r.name;
    EXPECT_FALSE(r.remoteip.empty()) << r.name;
    all.insert(all.end(), ips.begin(), ips.end());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> dense;
  for (size_t i = 0; i < names.size(); ++i) dense.push_back(prefix + std::to_string(i));
  std::sort(dense.begin(), dense.end());
  EXPECT_EQ(names, dense);
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Incremental writes, step after step on one port: after each step the
// rules carry exactly the list, at the stated number of tool launches.
TEST_F(NetshTest, IncrementalWrites) {
  const std::string prefix = "Brakmor-block-rdp-3389-";
  m_.SetPorts("rdp", {3389});
  std::vector<std::string> list = IPv4s(10000);
  struct Step {
    const char* what;
    std::function<void()> change;
    size_t launches;
  };
  auto remove_range = [&](size_t from, size_t n) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(from),
               list.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  std::vector<Step> steps = {
      {"first write: read, add 10", [] {}, 11},
      {"the same list again", [] {}, 0},
      {"one new ban, every chunk full: one add", [&] { list.push_back("198.51.100.7/32"); }, 1},
      {"one expiry: one set", [&] { remove_range(3500, 1); }, 1},
      {"the newest chunk emptied: one delete", [&] { list.pop_back(); }, 1},
      {"banned and expired in one cycle: nothing", [] {}, 0},
      {"a middle chunk emptied: it takes the last chunk's addresses",
       [&] {
         std::vector<std::string> gone = base::Split(fw_.Find(prefix + "2").remoteip, ",");
         std::erase_if(list, [&](const std::string& a) {
           return std::find(gone.begin(), gone.end(), a) != gone.end();
         });
       },
       2},
      {"a ban and an expiry in different full chunks: one set",
       [&] {
         remove_range(10, 1);
         list.push_back("203.0.113.0/24");
       },
       1},
  };
  for (const Step& step : steps) {
    step.change();
    fw_.ClearLaunches();
    ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", list).ok()) << step.what;
    EXPECT_EQ(fw_.Launches().size(), step.launches) << step.what;
    if (fw_.Launches().size() != step.launches) {
      for (const auto& l : fw_.Launches()) ADD_FAILURE() << base::Join(l, " ").substr(0, 80);
    }
    ASSERT_EQ(Union(fw_, prefix), Sorted(list)) << step.what;
  }
}

// What makes the memory stale: a failed run in the middle of an update,
// rules deleted by hand, a restart. Each is converged from a read of the
// rules, and no ban is lost.
TEST_F(NetshTest, StaleMemoryIsConvergedFromARead) {
  const std::string prefix = "Brakmor-block-rdp-3389-";
  m_.SetPorts("rdp", {3389});
  std::vector<std::string> list = IPv4s(3000);
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", list).ok());

  // A set that fails half-way: the write is converged again from a read,
  // the set fails again, and the write fails with every wanted address
  // still blocked.
  fw_.FailSet({prefix + "1"});
  list.erase(list.begin() + 10);     // chunk 0
  list.erase(list.begin() + 1500);   // chunk 1
  fw_.ClearLaunches();
  base::Error err = m_.ApplyBans(ctx_, "rdp", list);
  EXPECT_EQ(err.message().rfind("netsh set rule " + prefix + "1: exit status 1", 0), 0u)
      << err.message();
  EXPECT_TRUE(Names("add").empty());
  EXPECT_TRUE(Names("delete").empty());
  std::vector<std::string> held = Union(fw_, prefix), wanted = Sorted(list);
  EXPECT_TRUE(std::includes(held.begin(), held.end(), wanted.begin(), wanted.end()));
  fw_.FailSet({});
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", list).ok());
  EXPECT_EQ(Union(fw_, prefix), Sorted(list));

  // The rules wiped by hand and an add that fails: an error; the next
  // write reads what is there and adds only what is missing.
  fw_.FailAdd({prefix + "2"});
  list.push_back("198.51.100.0/24");
  fw_.SetRules({});
  list.erase(list.begin());
  err = m_.ApplyBans(ctx_, "rdp", list);
  EXPECT_FALSE(err.ok());
  fw_.FailAdd({});
  fw_.ClearLaunches();
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", list).ok());
  EXPECT_EQ(Names("add"), std::vector<std::string>{prefix + "2"});
  EXPECT_EQ(Union(fw_, prefix), Sorted(list));

  // One rule deleted by hand: the in-place update finds no rule and the
  // triple is converged from a read.
  std::vector<fakefw::Rule> rules = fw_.Rules();
  std::erase_if(rules, [&](const fakefw::Rule& r) { return r.name == prefix + "0"; });
  fw_.SetRules(rules);
  list.erase(list.begin() + 5);
  ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", list).ok());
  EXPECT_EQ(Union(fw_, prefix), Sorted(list));

  // A restart: a new applier knows nothing, reads the rules and changes
  // only what differs; a stray chunk of ours is deleted, nothing re-added.
  rules = fw_.Rules();
  rules.push_back({prefix + "7", "in", "block", "tcp", "3389", "192.0.2.9"});
  fw_.SetRules(rules);
  Manager restarted(std::make_shared<netshApplier>(tools_));
  restarted.SetPorts("rdp", {3389});
  fw_.ClearLaunches();
  ASSERT_TRUE(restarted.ApplyBans(ctx_, "rdp", list).ok());
  EXPECT_EQ(Names("delete"), std::vector<std::string>{prefix + "7"});
  EXPECT_TRUE(Names("add").empty());
  EXPECT_EQ(Union(fw_, prefix), Sorted(list));

  // Everything expires at once.
  ASSERT_TRUE(restarted.ApplyBans(ctx_, "rdp", {}).ok());
  EXPECT_TRUE(fw_.Rules().empty());
}

// A netsh that reports success for everything (Wine's) and a PowerShell
// that cannot read: the blind write (the plan under spare names, deletes
// of what a read would have found, the plan under its names, the spare
// rules deleted) still ends after a bounded number of launches.
TEST_F(NetshTest, StaleChunkDeletionIsBoundedWithoutFailingDeletes) {
  fw_.Lax(true);
  netshApplier blind({tools_.netsh, fakefw::ToolDir() + "/no-such-powershell"});
  std::vector<PlannedRule> rules = PlanRules(kBlock, "rdp", 3389, IPv4s(1500));
  // Two failed reads fail the write (a passing fault is retried); the
  // third goes ahead without knowing the rules.
  EXPECT_EQ(blind.ReplaceRules(ctx_, kBlock, "rdp", 3389, rules).message(),
            "firewall rules Brakmor-block-rdp-3389-* could not be read");
  EXPECT_FALSE(blind.ReplaceRules(ctx_, kBlock, "rdp", 3389, rules).ok());
  EXPECT_TRUE(fw_.Launches().empty());
  ASSERT_TRUE(blind.ReplaceRules(ctx_, kBlock, "rdp", 3389, rules).ok());
  ASSERT_TRUE(blind.Replace(ctx_, kBlock, "rdp", 3389, RuleAddresses{}).ok());
  // 2 spare adds; 2 deletes of the chunks and 16 past them; 2 adds; 2
  // deletes of the spare chunks and 16 past them. The clear then deletes
  // the 2 chunks it wrote.
  EXPECT_EQ(Names("add").size(), 2u + 2u);
  EXPECT_EQ(Names("delete").size(), 2u + 16u + 2u + 16u + 2u);
  EXPECT_TRUE(fw_.Rules().empty());
}

// PowerShell that cannot read, over rules an earlier run left, with netsh
// launches failing now and then: the blind writes that follow never leave
// an address without a rule that both the old rules and the new list hold,
// and the rules end up holding the list.
TEST(BlindWriteTest, NoWantedAddressIsEverUnblocked) {
  const std::string prefix = "Brakmor-block-rdp-3389-";
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    testing::MemoryShell shell;
    std::vector<std::string> before = IPv4s(2500);
    testing::MemoryShell::Rules existing;
    for (const PlannedRule& r : PlanRules(kBlock, "rdp", 3389, before)) {
      existing[r.Name] = {"block", 3389, r.RemoteIPs};
    }
    // Leftovers of an earlier blind write cut short, and a stray chunk.
    if (seed % 3 == 0) existing[prefix + "2048"] = {"block", 3389, {before[0], "192.0.2.1"}};
    if (seed % 4 == 0) existing[prefix + "5"] = {"block", 3389, {"192.0.2.2"}};
    shell.Set(existing);
    std::vector<std::string> after;
    for (const auto& a : before) {
      if (rng() % 5 != 0) after.push_back(a);
    }
    for (int i = 0; i < 700; ++i) after.push_back(base::Sprintf("172.16.%d.%d", i / 256, i % 256));
    std::sort(after.begin(), after.end());
    std::set<std::string> keep;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                          std::inserter(keep, keep.end()));

    int64_t gaps = 0;
    shell.SetObserver([&](const std::string&, const std::vector<std::string>&, bool,
                          const testing::MemoryShell::Rules& rules) {
      std::set<std::string> now = testing::MemoryShell::Addresses(rules, prefix);
      for (const auto& a : keep) gaps += now.count(a) == 0 ? 1 : 0;
    });
    bool reads_fail = true;
    shell.SetFailRule([&](const std::string& program, const std::vector<std::string>&) {
      if (program == "powershell") return reads_fail;
      return rng() % 7 == 0;
    });
    netshApplier applier(shell.Tools());
    std::vector<PlannedRule> plan = PlanRules(kBlock, "rdp", 3389, after);
    base::Error err;
    for (int attempt = 0; attempt < 40; ++attempt) {
      err = applier.ReplaceRules(base::Context(), kBlock, "rdp", 3389, plan);
      if (err.ok()) break;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(gaps, 0);
    // Once PowerShell reads again, what stayed (a spare chunk, a stray
    // one) is converged away.
    reads_fail = false;
    shell.SetFailRule({});
    std::set<std::string> held = shell.Addresses(prefix);
    std::set<std::string> wanted(after.begin(), after.end());
    EXPECT_TRUE(std::includes(held.begin(), held.end(), wanted.begin(), wanted.end()));
    ASSERT_TRUE(applier.Read(base::Context(), kBlock, "rdp", 3389).ok());
    ASSERT_TRUE(applier.ReplaceRules(base::Context(), kBlock, "rdp", 3389, plan).ok());
    held = shell.Addresses(prefix);
    EXPECT_EQ(std::vector<std::string>(held.begin(), held.end()), after);
    EXPECT_EQ(gaps, 0);
  }
}

// Random bans and expiries keep the rules equal to the list after every
// step, whatever the chunks look like by then.
TEST_F(NetshTest, RandomBansAndExpiriesKeepTheRulesEqual) {
  const std::string prefix = "Brakmor-block-rdp-3389-";
  m_.SetPorts("rdp", {3389});
  std::mt19937 rng(2020);
  std::vector<std::string> pool = IPv4s(4000);
  std::vector<std::string> list(pool.begin(), pool.begin() + 1990);
  for (int step = 0; step < 25; ++step) {
    int expire = static_cast<int>(rng() % 40), ban = static_cast<int>(rng() % 40);
    if (step % 7 == 6) expire = 900;  // now and then a chunk's worth
    for (int i = 0; i < expire && !list.empty(); ++i) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(rng() % list.size()));
    }
    for (int i = 0; i < ban; ++i) list.push_back(pool[rng() % pool.size()]);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    fw_.ClearLaunches();
    ASSERT_TRUE(m_.ApplyBans(ctx_, "rdp", list).ok()) << step;
    ASSERT_EQ(Union(fw_, prefix), list) << step;
    if (step > 0) {
      EXPECT_LE(fw_.Launches().size(), 4u) << step;
    }
  }
}

// A restart over existing rules, and a launch that fails in the middle of
// an update: the rules are converged in place from a read, so at no launch
// is an address unblocked that both the old rules and the new list hold.
TEST(ConvergeTest, RestartsAndFailuresUnblockNoWantedAddress) {
  const std::string prefix = "Brakmor-block-rdp-3389-";
  testing::MemoryShell shell;
  std::mt19937 rng(7);
  std::vector<std::string> before = IPv4s(3000);
  // The rules an earlier run left: its sorted plan, chunk by chunk.
  testing::MemoryShell::Rules existing;
  for (const PlannedRule& r : PlanRules(kBlock, "rdp", 3389, before)) {
    existing[r.Name] = {"block", 3389, r.RemoteIPs};
  }
  shell.Set(existing);
  // Some bans expired, as many new ones came: the chunks' contents shift.
  std::vector<std::string> after;
  for (const auto& a : before) {
    if (rng() % 60 != 0) after.push_back(a);
  }
  for (int i = 0; i < 2999; ++i) after.push_back(base::Sprintf("172.16.%d.%d", i / 256, i % 256));
  std::set<std::string> keep;
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(keep, keep.end()));
  std::sort(after.begin(), after.end());

  int64_t unblocked = 0, launches_with_gap = 0;
  shell.SetObserver([&](const std::string&, const std::vector<std::string>&, bool,
                        const testing::MemoryShell::Rules& rules) {
    std::set<std::string> now = testing::MemoryShell::Addresses(rules, prefix);
    int64_t gap = 0;
    for (const auto& a : keep) gap += now.count(a) == 0 ? 1 : 0;
    unblocked += gap;
    launches_with_gap += gap > 0 ? 1 : 0;
  });
  // Every third netsh launch of the first write fails once.
  int netsh_launches = 0;
  shell.SetFailRule([&](const std::string& program, const std::vector<std::string>&) {
    return program == "netsh" && ++netsh_launches % 3 == 0 && netsh_launches < 10;
  });
  Manager m(std::make_shared<netshApplier>(shell.Tools()));
  m.SetRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  m.SetPorts("rdp", {3389});
  base::Error err;
  for (int attempt = 0; attempt < 10; ++attempt) {
    err = m.ApplyBans(base::Context(), "rdp", after);
    if (err.ok()) break;
  }
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(unblocked, 0) << "over " << launches_with_gap << " launches";
  std::set<std::string> held = shell.Addresses(prefix);
  EXPECT_EQ(std::vector<std::string>(held.begin(), held.end()), after);
}

}  // namespace
}  // namespace kestrom::firewall
