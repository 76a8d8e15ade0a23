// The COM applier and the fallback to the shell applier: against the
// in-memory rule collection (every call observed), and against the
// system's rule collection, which in tests is the stand-in store shared
// with the stand-in netsh and PowerShell (natively the POSIX stand-in,
// under Wine the stand-in hnetcfg.dll placed in the prefix).
#include "firewall/com.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "firewall/filters.h"
#include "firewall/manager.h"
#include "firewall/netsh.h"
#include "testing/fakefw/fakefw.h"
#include "testing/fwpuclnt/filter_engine.h"
#include "testing/memfw/memrules.h"
#include "testing/memfw/memshell.h"
#include "testing/standins/system_standins.h"

namespace kestrom::firewall {
namespace {

namespace fakefw = testing::fakefw;
using testing::MemoryRules;
using testing::MemoryShell;

std::vector<std::string> IPv4s(int n, int first = 0) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) {
    out.push_back(base::Sprintf("10.%d.%d.%d/32", i / 65536, (i / 256) % 256, i % 256));
  }
  return out;
}

RuleAddresses Texts(std::vector<std::string> texts) {
  RuleAddresses a;
  a.texts = std::move(texts);
  return a;
}

const std::string kPrefix = "Brakmor-block-rdp-3389-";

// The addresses in both lists.
std::set<std::string> Both(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> in_b(b.begin(), b.end()), out;
  for (const auto& x : a) {
    if (in_b.count(x)) out.insert(x);
  }
  return out;
}

// Every address the rules of kPrefix hold.
std::set<std::string> Held(const MemoryShell::Rules& rules) {
  return MemoryShell::Addresses(rules, kPrefix);
}

TEST(ComApplierTest, RulesCarryTheFixedPropertiesAndChunks) {
  MemoryRules fw;
  comApplier com(fw.Opener());
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(IPv4s(2500))).ok());
  std::vector<platform::FirewallRule> all = fw.All();
  ASSERT_EQ(all.size(), 3u);
  std::vector<PlannedRule> plan = PlanRules(kBlock, "rdp", 3389, IPv4s(2500));
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].name, plan[i].Name);
    EXPECT_EQ(all[i].description, "Managed by Brakmor (do not edit)");
    EXPECT_TRUE(all[i].inbound);
    EXPECT_TRUE(all[i].block);
    EXPECT_EQ(all[i].protocol, 6);
    EXPECT_EQ(all[i].local_ports, "3389");
    EXPECT_TRUE(all[i].enabled);
    EXPECT_EQ(all[i].remote_addresses, base::Join(plan[i].RemoteIPs, ","));
  }
  ASSERT_TRUE(com.Replace(base::Context(), kAllow, "rdp", 3389, Texts({"192.0.2.1"})).ok());
  EXPECT_FALSE(fw.All().back().block);
  EXPECT_EQ(fw.All().back().name, "Brakmor-allow-rdp-3389-0");
}

TEST(ComApplierTest, ABanIsOnePropertyChangeOfTheLiveRuleOrOneNewRule) {
  MemoryRules fw;
  comApplier com(fw.Opener());
  std::vector<std::string> list = IPv4s(1500);
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  const int64_t adds = fw.Calls("add"), lists = fw.Calls("list");
  // No rule may ever lose an address that stays wanted.
  std::set<std::string> must(list.begin(), list.end());
  std::vector<std::string> broken;
  fw.SetObserver([&](const std::string& op, const std::string& name, bool,
                     const MemoryShell::Rules& rules) {
    std::set<std::string> held = Held(rules);
    for (const auto& a : must) {
      if (held.count(a) == 0) {
        broken.push_back(op + " " + name + " unblocked " + a);
        break;
      }
    }
  });
  list.push_back("198.51.100.7/32");
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  EXPECT_EQ(fw.Calls("put_RemoteAddresses"), 1);
  EXPECT_EQ(fw.Calls("add"), adds);
  EXPECT_EQ(fw.Calls("list"), lists) << "the memory is used, not a read";
  EXPECT_EQ(fw.Calls("remove"), 0);

  // Full chunks: the next ban is a new rule, added complete.
  std::vector<std::string> full = IPv4s(2000);
  must = Both(list, full);
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(full)).ok());
  const int64_t puts = fw.Calls("put_RemoteAddresses");
  full.push_back("198.51.100.8/32");
  must = Both(IPv4s(2000), full);
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(full)).ok());
  EXPECT_EQ(fw.Calls("put_RemoteAddresses"), puts);
  ASSERT_EQ(fw.All().size(), 3u);
  EXPECT_EQ(fw.All().back().remote_addresses, "198.51.100.8/32");

  // Expiries that empty a chunk: it is removed, after the other changes.
  std::vector<std::string> before = full;
  full.pop_back();
  full.erase(full.begin(), full.begin() + 1000);
  must = Both(before, full);
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(full)).ok());
  EXPECT_EQ(Held(fw.Snapshot()), std::set<std::string>(full.begin(), full.end()));
  EXPECT_EQ(fw.All().size(), 2u) << "the emptied third chunk is removed";
  EXPECT_EQ(fw.Calls("remove"), 1);
  EXPECT_TRUE(broken.empty()) << broken.front();
}

TEST(ComApplierTest, ErrorsNameTheOperationTheRuleAndTheCode) {
  MemoryRules fw;
  comApplier com(fw.Opener());
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts({"192.0.2.1"})).ok());
  fw.SetFailRule([](const std::string& op, const std::string&) -> uint32_t {
    return op == "put_RemoteAddresses" ? 0x80070005 : 0;
  });
  base::Error err =
      com.Replace(base::Context(), kBlock, "rdp", 3389, Texts({"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(err.message(), "firewall com: put RemoteAddresses Brakmor-block-rdp-3389-0: 0x80070005");
  EXPECT_EQ(platform::FirewallComCode(err), 0x80070005u);
  EXPECT_TRUE(ComUnusable(err));
}

TEST(ComApplierTest, AFailureOrAHandEditConvergesFromAFreshRead) {
  MemoryRules fw;
  comApplier com(fw.Opener());
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(IPv4s(1000))).ok());
  // Chunk 0 removed by hand: the in-place change fails, the write reads
  // the rules back and adds what is missing, in the same Replace.
  std::vector<platform::FirewallRule> none;
  fw.Set(none);
  std::vector<std::string> list = IPv4s(999);
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  EXPECT_EQ(Held(fw.Snapshot()), std::set<std::string>(list.begin(), list.end()));

  // A failed add leaves the memory dropped; the next write reads first.
  fw.SetFailRule([](const std::string& op, const std::string&) -> uint32_t {
    return op == "add" ? 0x80004005 : 0;
  });
  list = IPv4s(2100);
  EXPECT_FALSE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  fw.SetFailRule({});
  const int64_t lists = fw.Calls("list");
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  EXPECT_EQ(fw.Calls("list"), lists + 1);
  EXPECT_EQ(Held(fw.Snapshot()), std::set<std::string>(list.begin(), list.end()));
}

TEST(ComApplierTest, HostileRulesInTheCollection) {
  // What a read may meet: other products' rules under similar names, our
  // names with a leading zero or a huge index, an "any" address (which
  // would block everyone), a non-contiguous mask, Windows' dotted masks,
  // a rule holding 100,000 addresses, an empty name.
  std::string huge;
  for (const auto& a : IPv4s(100000)) huge += (huge.empty() ? "" : ",") + a;
  auto rule = [](std::string name, std::string remote) {
    platform::FirewallRule r;
    r.name = std::move(name);
    r.remote_addresses = std::move(remote);
    r.local_ports = "3389";
    return r;
  };
  MemoryRules fw;
  fw.Set({rule("Brakmor-block-rdp-3389-01", "192.0.2.1"),
          rule("Brakmor-block-rdp-3389-99999", "192.0.2.2"),
          rule("Brakmor-block-rdp-33890-0", "192.0.2.3"),
          rule("", "192.0.2.4"),
          rule("Brakmor-block-rdp-3389-0", "*"),
          rule("Brakmor-block-rdp-3389-1", "10.0.0.0/255.0.255.0,203.0.113.0/255.255.255.0"),
          rule("Brakmor-block-rdp-3389-2", huge)});
  comApplier com(fw.Opener());
  auto read = com.Read(base::Context(), kBlock, "rdp", 3389);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->size(), 100002u);
  EXPECT_NE(std::find(read->begin(), read->end(), "203.0.113.0/24"), read->end());
  EXPECT_EQ(std::find(read->begin(), read->end(), "*"), read->end());

  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts({"198.51.100.1/32"})).ok());
  std::map<std::string, std::string> by_name;
  for (const auto& r : fw.All()) by_name[r.name] = r.remote_addresses;
  // Only our own chunk names are touched; the "any" chunk now carries the
  // list, the others of ours are gone.
  EXPECT_EQ(by_name.count("Brakmor-block-rdp-3389-01"), 1u);
  EXPECT_EQ(by_name.count("Brakmor-block-rdp-3389-99999"), 1u);
  EXPECT_EQ(by_name.count("Brakmor-block-rdp-33890-0"), 1u);
  EXPECT_EQ(by_name.count(""), 1u);
  EXPECT_EQ(by_name["Brakmor-block-rdp-3389-0"], "198.51.100.1/32");
  EXPECT_EQ(by_name.count("Brakmor-block-rdp-3389-1"), 0u);
  EXPECT_EQ(by_name.count("Brakmor-block-rdp-3389-2"), 0u);
}

TEST(ComApplierTest, AnEndedContextWritesNothing) {
  MemoryRules fw;
  comApplier com(fw.Opener());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(com.Replace(ctx, kBlock, "rdp", 3389, Texts({"192.0.2.1"})).ok());
  EXPECT_EQ(fw.Calls(), 0);
}

// The fallback, with the COM side in memory and the shell side in memory.
class FallbackTest : public ::testing::Test {
 protected:
  FallbackTest() {
    com_ = std::make_shared<comApplier>(rules_.Opener());
    shell_ = std::make_shared<netshApplier>(shell_tools_.Tools());
    fb_ = std::make_shared<fallbackApplier>(
        com_, shell_, base::Logf([this](const std::string& l) { lines_.push_back(l); }),
        [this](const FallbackNotice& n) { notices_.push_back(n); });
  }

  base::Error Write(const std::vector<std::string>& list) {
    return fb_->Replace(base::Context(), kBlock, "rdp", 3389, Texts(list));
  }

  MemoryRules rules_;
  MemoryShell shell_tools_;
  std::shared_ptr<comApplier> com_;
  std::shared_ptr<netshApplier> shell_;
  std::shared_ptr<fallbackApplier> fb_;
  std::vector<std::string> lines_;
  std::vector<FallbackNotice> notices_;
};

TEST_F(FallbackTest, UnusableComMovesTheTripleAtOnceAndSaysSoOnce) {
  rules_.SetFailRule([](const std::string& op, const std::string&) -> uint32_t {
    return op == "open" ? 0x80040154 : 0;
  });
  ASSERT_TRUE(Write({"192.0.2.1/32"}).ok());
  ASSERT_TRUE(Write({"192.0.2.1/32", "192.0.2.2/32"}).ok());
  EXPECT_EQ(MemoryShell::Addresses(shell_tools_.Snapshot(), kPrefix),
            (std::set<std::string>{"192.0.2.1/32", "192.0.2.2/32"}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "firewall: COM writes of Brakmor-block-rdp-3389-* failed (firewall com: "
            "CoCreateInstance NetFwPolicy2: 0x80040154); writing them through netsh and "
            "PowerShell until COM works again");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(notices_[0].to_fallback);
  EXPECT_EQ(notices_[0].port, 3389);
  EXPECT_EQ(rules_.Calls("open"), 1) << "COM is not tried again before the interval";
  EXPECT_TRUE(fb_->OnFallback(kBlock, "rdp", 3389));
  EXPECT_FALSE(fb_->OnFallback(kBlock, "rdp", 3390));
}

TEST_F(FallbackTest, PassingFaultsAreRetriedBeforeMoving) {
  rules_.SetFailRule([](const std::string& op, const std::string&) -> uint32_t {
    return op == "list" ? 0x80004005 : 0;
  });
  for (int i = 1; i < fallbackApplier::kFailuresBeforeFallback; ++i) {
    EXPECT_FALSE(Write({"192.0.2.1/32"}).ok());
    EXPECT_TRUE(lines_.empty());
  }
  EXPECT_TRUE(Write({"192.0.2.1/32"}).ok()) << "the last try goes through the shell";
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(shell_tools_.Snapshot().count("Brakmor-block-rdp-3389-0"), 1u);
}

TEST_F(FallbackTest, ComIsTriedAgainAndTakesOverTheShellsRules) {
  fb_->SetRetryInterval(std::chrono::milliseconds(0));
  uint32_t fail = 0x80070422;
  rules_.SetFailRule([&](const std::string& op, const std::string&) -> uint32_t {
    return op == "open" ? fail : 0;
  });
  ASSERT_TRUE(Write({"192.0.2.1/32"}).ok());
  ASSERT_EQ(lines_.size(), 1u);
  ASSERT_TRUE(Write({"192.0.2.1/32", "192.0.2.2/32"}).ok());
  EXPECT_EQ(lines_.size(), 1u) << "a failed retry is not said again";
  // COM back: the same rule set (one rule store on Windows) carries on.
  rules_.Set({ChunkRule(kBlock, kPrefix + "0", 3389, {"192.0.2.1/32", "192.0.2.2/32"})});
  fail = 0;
  ASSERT_TRUE(Write({"192.0.2.1/32", "192.0.2.2/32", "192.0.2.3/32"}).ok());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "firewall: COM writes of Brakmor-block-rdp-3389-* work again");
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_FALSE(notices_[1].to_fallback);
  EXPECT_EQ(Held(rules_.Snapshot()),
            (std::set<std::string>{"192.0.2.1/32", "192.0.2.2/32", "192.0.2.3/32"}));
  EXPECT_EQ(rules_.Calls("put_RemoteAddresses"), 1);
  EXPECT_FALSE(fb_->OnFallback(kBlock, "rdp", 3389));
}

// The system's rule collection in tests: the stand-in store of the
// stand-in netsh and PowerShell.
class SystemComTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef _WIN32
    stand_ins_ = new testing::SystemStandIns();
    stand_ins_->PlaceFirewallCom();
#endif
  }
  static void TearDownTestSuite() {
    delete stand_ins_;
    stand_ins_ = nullptr;
  }

  SystemComTest()
      : fw_(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        tools_{fakefw::NetshPath(), fakefw::PowerShellPath()} {}

  std::string StatePath() const { return platform::FirewallStorePath(); }

  // Makes the stand-in COM server fail these operations with `code`.
  void FailCom(const std::vector<std::string>& operations, const std::string& code) const {
    std::ofstream out(testing::U8Path(StatePath() + ".com-fail"), std::ios::binary | std::ios::trunc);
    for (const auto& op : operations) out << op << " " << code << "\n";
  }

  static testing::SystemStandIns* stand_ins_;
  fakefw::FakeFirewall fw_;
  ShellTools tools_;
};
testing::SystemStandIns* SystemComTest::stand_ins_ = nullptr;

std::string Hex(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::vector<fakefw::Rule> Sorted(std::vector<fakefw::Rule> rules) {
  for (auto& r : rules) {
    std::vector<std::string> ips = base::Split(r.remoteip, ",");
    std::sort(ips.begin(), ips.end());
    r.remoteip = base::Join(ips, ",");
  }
  std::sort(rules.begin(), rules.end(),
            [](const fakefw::Rule& a, const fakefw::Rule& b) { return a.name < b.name; });
  return rules;
}

TEST_F(SystemComTest, WritesTheRulesTheShellApplierWrites) {
  // Long IPv6 ranges make the command-line cut matter: chunks end before
  // 1000 addresses.
  std::vector<std::string> list = IPv4s(1200);
  for (int i = 0; i < 4000; ++i) {
    const int g = 0x1000 + i;
    list.push_back(base::Sprintf("2001:db8:%s:%s:%s:%s:%s:0/112", Hex(g), Hex(g + 1), Hex(g + 2),
                                 Hex(g + 3), Hex(g + 4)));
  }
  netshApplier shell(tools_);
  ASSERT_TRUE(shell.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  std::vector<fakefw::Rule> by_netsh = Sorted(fw_.Rules());
  fw_.SetRules({});
  comApplier com;
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  std::vector<fakefw::Rule> by_com = Sorted(fw_.Rules());
  EXPECT_GT(by_com.size(), 6u) << "the argument cut applies";
  ASSERT_EQ(by_com.size(), by_netsh.size());
  for (size_t i = 0; i < by_com.size(); ++i) {
    EXPECT_EQ(by_com[i], by_netsh[i]) << by_com[i].name;
  }
}

TEST_F(SystemComTest, AdoptsTheShellAppliersRulesUnchanged) {
  std::vector<std::string> list = IPv4s(1500);
  netshApplier shell(tools_);
  ASSERT_TRUE(shell.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  const std::vector<fakefw::Rule> before = fw_.Rules();
  const size_t launches = fw_.Launches().size();
  // Any write would fail: an upgraded agent that finds its rules writes
  // nothing.
  FailCom({"add", "put_RemoteAddresses", "remove"}, "80004005");
  comApplier com;
  auto read = com.Read(base::Context(), kBlock, "rdp", 3389);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(std::set<std::string>(read->begin(), read->end()),
            std::set<std::string>(list.begin(), list.end()));
  base::Error err = com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(fw_.Rules(), before);
  // The next ban is one change of the chunk with room.
  FailCom({}, "0");
  list.push_back("198.51.100.9/32");
  ASSERT_TRUE(com.Replace(base::Context(), kBlock, "rdp", 3389, Texts(list)).ok());
  std::vector<fakefw::Rule> after = fw_.Rules();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1].remoteip, before[1].remoteip + ",198.51.100.9/32");
  EXPECT_EQ(fw_.Launches().size(), launches) << "no tool runs";
}

TEST_F(SystemComTest, InjectedFailuresComeBackAsTheirCode) {
  FailCom({"open"}, "80070422");
  comApplier com;
  base::Error err = com.Replace(base::Context(), kBlock, "rdp", 3389, Texts({"192.0.2.1"}));
  EXPECT_EQ(platform::FirewallComCode(err), 0x80070422u) << err.message();
  EXPECT_TRUE(ComUnusable(err));
  FailCom({"put_RemoteAddresses"}, "80070005");
  fw_.SetRules({fakefw::Rule{kPrefix + "0", "in", "block", "tcp", "3389", "192.0.2.1", ""}});
  err = com.Replace(base::Context(), kBlock, "rdp", 3389, Texts({"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(err.message().rfind("firewall com: put RemoteAddresses Brakmor-block-rdp-3389-0: "
                                "0x80070005",
                                0),
            0u)
      << err.message();
}

TEST_F(SystemComTest, TheManagerFallsBackToTheShellOnTheSameStore) {
  FailCom({"open"}, "80040154");
  std::vector<std::string> lines;
  Manager m(std::make_shared<fallbackApplier>(
      std::make_shared<comApplier>(), std::make_shared<netshApplier>(tools_),
      base::Logf([&](const std::string& l) { lines.push_back(l); }),
      FallbackHook()));
  m.SetPorts("rdp", {3389});
  ASSERT_TRUE(m.ApplyBans(base::Context(), "rdp", {"192.0.2.1"}).ok());
  EXPECT_EQ(fw_.Find(kPrefix + "0").remoteip, "192.0.2.1");
  EXPECT_FALSE(fw_.Launches().empty()) << "netsh wrote it";
  EXPECT_EQ(lines.size(), 1u);
}

// The filters' note as wf.msc shows it: one disabled rule that could only
// block, its description saying where the filters are.
TEST_F(SystemComTest, TheFiltersNoteIsOneDisabledRuleShownAndHidden) {
  const fakefw::Rule want{kFiltersNoteName, "in", "block", "tcp", "", "",
                          kFiltersNoteDescription, "no"};
  comFiltersNote note;
  ASSERT_TRUE(note.Show(kFiltersNoteName, kFiltersNoteDescription).ok());
  EXPECT_EQ(fw_.Rules(), std::vector<fakefw::Rule>{want});
  // Already so: nothing is written (any write would fail).
  FailCom({"add", "remove"}, "80004005");
  base::Error err = note.Show(kFiltersNoteName, kFiltersNoteDescription);
  EXPECT_TRUE(err.ok()) << err.message();
  FailCom({}, "0");
  // Hand edits (the rule enabled, a second copy, other text) are replaced
  // by the one rule; other rules, even of a longer name, stay.
  const fakefw::Rule other{std::string(kFiltersNoteName) + "-x", "in", "allow", "tcp", "80", "",
                           "", ""};
  fakefw::Rule enabled = want;
  enabled.enabled = "";
  fakefw::Rule edited = want;
  edited.description = "edited";
  fw_.SetRules({enabled, other, edited});
  ASSERT_TRUE(note.Show(kFiltersNoteName, kFiltersNoteDescription).ok());
  EXPECT_EQ(fw_.Rules(), (std::vector<fakefw::Rule>{other, want}));
  // A failed write comes back with its code; the next Show mends it.
  FailCom({"add"}, "80070005");
  fw_.SetRules({enabled});
  err = note.Show(kFiltersNoteName, kFiltersNoteDescription);
  EXPECT_EQ(platform::FirewallComCode(err), 0x80070005u) << err.message();
  FailCom({}, "0");
  ASSERT_TRUE(note.Show(kFiltersNoteName, kFiltersNoteDescription).ok());
  EXPECT_EQ(fw_.Rules(), std::vector<fakefw::Rule>{want});
  // Hide removes every copy, and is no error when there is none.
  fw_.SetRules({want, other, want});
  ASSERT_TRUE(note.Hide(kFiltersNoteName).ok());
  EXPECT_EQ(fw_.Rules(), std::vector<fakefw::Rule>{other});
  EXPECT_TRUE(note.Hide(kFiltersNoteName).ok());
  EXPECT_EQ(fw_.Rules(), std::vector<fakefw::Rule>{other});
}

// The note on the system's firewall follows the filters applier: there
// while a block set is in the filters, gone when none is.
TEST_F(SystemComTest, TheFiltersApplierShowsTheNoteWhileASetIsInTheFilters) {
  testing::FilterEngineStandIn engine;
  filtersApplier filters;
  filters.SetNote(std::make_shared<comFiltersNote>());
  base::Context ctx;
  RuleAddresses one;
  one.texts = {"203.0.113.0/24"};
  ASSERT_TRUE(filters.Replace(ctx, kBlock, "blocklist", 3389, one).ok());
  EXPECT_EQ(fw_.Find(kFiltersNoteName).enabled, "no");
  EXPECT_EQ(fw_.Rules().size(), 1u);
  ASSERT_TRUE(filters.Replace(ctx, kBlock, "blocklist", 3389, RuleAddresses{}).ok());
  EXPECT_TRUE(fw_.Rules().empty());
}

}  // namespace
}  // namespace kestrom::firewall
