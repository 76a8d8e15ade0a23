// The Filtering Platform applier and the back-end selection, against the
// filter engine of each build (the POSIX store; under Wine the stand-in
// fwpuclnt.dll through the real Fwpm calls).
#include "firewall/filters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "base/format.h"
#include "platform/firewall/wfp_store.h"
#include "testing/fwpuclnt/filter_engine.h"
#include "testing/memfw/memfw.h"

namespace kestrom::firewall {
namespace {

namespace wfp = platform::wfp;

RuleAddresses Texts(std::vector<std::string> texts) {
  RuleAddresses a;
  a.texts = std::move(texts);
  return a;
}

RuleAddresses Nets(const std::vector<std::string>& texts) {
  RuleAddresses a;
  a.typed = true;
  for (const auto& t : texts) a.nets.push_back(*Net::Parse(t));
  return a;
}

// What traffic sees: set prefix -> ranges.
std::map<std::string, std::set<std::string>> Held(const testing::FilterEngineStandIn& engine) {
  std::map<std::string, std::set<std::string>> out;
  for (const wfp::StoredFilter& f : engine.Committed()) {
    const std::string& n = f.filter.name;
    out[n.substr(0, n.rfind('-') + 1)].insert(f.filter.remote.String());
  }
  return out;
}

TEST(FiltersApplierTest, ABlockSetBecomesOnePersistentFilterPerRange) {
  testing::FilterEngineStandIn engine;
  filtersApplier applier;
  base::Context ctx;
  base::Error err = applier.Replace(
      ctx, kBlock, "blocklist", 3389,
      Texts({" 203.0.113.0/24 ", "198.51.100.7", "2001:db8::/32", "203.0.113.0/24", "any",
             "10.0.0.0/8,10.1.0.0/16", "", "localsubnet", "999.1.1.1"}));
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<wfp::StoredFilter> filters = engine.Committed();
  std::map<std::string, wfp::StoredFilter> by_name;
  for (const auto& f : filters) by_name[f.filter.name] = f;
  ASSERT_EQ(by_name.size(), 3u);  // the texts that are no range are left out
  const wfp::StoredFilter& f = by_name["Brakmor-block-blocklist-3389-203.0.113.0/24"];
  EXPECT_EQ(f.filter.remote.String(), "203.0.113.0/24");
  EXPECT_EQ(f.filter.local_ports, std::vector<uint16_t>{3389});
  EXPECT_EQ(f.filter.key, wfp::Guid::FromName("Brakmor-block-blocklist-3389-203.0.113.0/24"));
  EXPECT_EQ(f.filter.description,
            "Brakmor Kestrom blocks 203.0.113.0/24 on TCP port 3389 (global blocklist). Managed "
            "by Brakmor (do not edit)");
  EXPECT_TRUE(f.persistent);
  EXPECT_EQ(f.provider, wfp::kProviderKey);
  EXPECT_EQ(f.sublayer, wfp::kSublayerKey);
  EXPECT_TRUE(by_name.count("Brakmor-block-blocklist-3389-198.51.100.7/32"));
  EXPECT_TRUE(by_name.count("Brakmor-block-blocklist-3389-2001:db8::/32"));
  EXPECT_TRUE(engine.HasProvider());
  EXPECT_TRUE(engine.HasSublayer());
  auto read = applier.Read(ctx, kBlock, "blocklist", 3389);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (std::vector<std::string>{"198.51.100.7/32", "2001:db8::/32", "203.0.113.0/24"}));
}

TEST(FiltersApplierTest, SetsAreSeparateAndAnEmptyListRemovesOnlyItsOwnSet) {
  testing::FilterEngineStandIn engine;
  filtersApplier applier;
  base::Context ctx;
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets({"192.0.2.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 33890, Nets({"192.0.2.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "blocklist", 3389, Nets({"192.0.2.0/24"})).ok());
  EXPECT_EQ(engine.Committed().size(), 3u);
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, RuleAddresses{}).ok());
  auto held = Held(engine);
  EXPECT_FALSE(held.count("Brakmor-block-rdp-3389-"));
  EXPECT_TRUE(held.count("Brakmor-block-rdp-33890-"));
  EXPECT_TRUE(held.count("Brakmor-block-blocklist-3389-"));
}

TEST(FiltersApplierTest, AllowSetsAreRefused) {
  testing::FilterEngineStandIn engine;
  filtersApplier applier;
  base::Error err = applier.Replace(base::Context(), kAllow, "rdp", 3389, Nets({"192.0.2.0/24"}));
  EXPECT_EQ(err.message(), "firewall filters: Brakmor-allow-rdp-3389-: only block sets are filters");
  EXPECT_TRUE(engine.Committed().empty());
}

// Only the difference is written: counted through the engine's calls.
TEST(FiltersApplierTest, AReplaceAddsAndDeletesOnlyTheDifference) {
  testing::FilterEngineStandIn engine;
  if (!engine.store()) GTEST_SKIP() << "counts the engine's calls in process";
  std::map<std::string, int> calls;
  engine.store()->SetFault([&](std::string_view call, std::string_view) {
    calls[std::string(call)]++;
    return 0u;
  });
  filtersApplier applier;
  base::Context ctx;
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(base::Sprintf("10.%d.%d.0/24", i / 256, i % 256));
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets(many)).ok());
  EXPECT_EQ(calls["FwpmFilterAdd0"], 300);
  calls.clear();
  many.erase(many.begin() + 7);
  many.push_back("192.0.2.1/32");
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets(many)).ok());
  EXPECT_EQ(calls["FwpmFilterAdd0"], 1);
  EXPECT_EQ(calls["FwpmFilterDeleteByKey0"], 1);
  EXPECT_EQ(calls["FwpmTransactionBegin0"], 1);
  EXPECT_EQ(calls["FwpmTransactionCommit0"], 1);
  calls.clear();
  // The same list again costs nothing at all.
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets(many)).ok());
  EXPECT_TRUE(calls.empty());
}

// A restart over existing filters: what stays wanted is neither deleted
// nor added again; a stale filter and a twin of one range go; filters of
// other providers and foreign names under ours are not touched.
TEST(FiltersApplierTest, AtStartTheSetConvergesFromWhatTheEngineHolds) {
  testing::FilterEngineStandIn engine;
  base::Context ctx;
  {
    filtersApplier earlier;
    ASSERT_TRUE(earlier
                    .Replace(ctx, kBlock, "rdp", 3389,
                             Nets({"192.0.2.0/24", "198.51.100.0/24", "203.0.113.9/32"}))
                    .ok());
  }
  // A twin of 192.0.2.0/24 under another key, a foreign filter of ours
  // without our set name, and someone else's filter.
  {
    auto e = wfp::Open();
    ASSERT_TRUE(e.ok());
    wfp::Filter twin = BlockFilter(kBlock, "rdp", 3389, *Net::Parse("192.0.2.0/24"));
    twin.key = wfp::Guid::FromName("twin");
    wfp::Filter foreign = twin;
    foreign.key = wfp::Guid::FromName("foreign");
    foreign.name = "Hand made";
    ASSERT_TRUE((*e)->Apply({}, {twin, foreign}).ok());
  }
  std::vector<std::string> deleted, added;
  if (engine.store()) {
    engine.store()->SetFault([&](std::string_view call, std::string_view what) {
      if (call == "FwpmFilterDeleteByKey0") deleted.emplace_back(what);
      if (call == "FwpmFilterAdd0") added.emplace_back(what);
      return 0u;
    });
  }
  filtersApplier restarted;
  auto read = restarted.Read(ctx, kBlock, "rdp", 3389);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/24", "203.0.113.9/32"}));
  ASSERT_TRUE(restarted
                  .Replace(ctx, kBlock, "rdp", 3389,
                           Nets({"192.0.2.0/24", "198.51.100.0/24", "2001:db8::/64"}))
                  .ok());
  EXPECT_EQ(Held(engine)["Brakmor-block-rdp-3389-"],
            (std::set<std::string>{"192.0.2.0/24", "198.51.100.0/24", "2001:db8::/64"}));
  std::set<std::string> names;
  for (const auto& f : engine.Committed()) names.insert(f.filter.name);
  EXPECT_TRUE(names.count("Hand made"));
  size_t twins = 0;
  for (const auto& f : engine.Committed()) {
    twins += f.filter.name == "Brakmor-block-rdp-3389-192.0.2.0/24";
  }
  EXPECT_EQ(twins, 1u);
  if (engine.store()) {
    EXPECT_EQ(added, std::vector<std::string>{"Brakmor-block-rdp-3389-2001:db8::/64"});
    // The stale range and the twin; never a range still wanted.
    EXPECT_EQ(deleted.size(), 2u);
    for (const auto& d : deleted) {
      EXPECT_TRUE(d == "Brakmor-block-rdp-3389-203.0.113.9/32" ||
                  d == "Brakmor-block-rdp-3389-192.0.2.0/24")
          << d;
    }
  }
}

// Property: whatever call fails, whenever, a replace leaves traffic seeing
// exactly the old set (it reported the error) or exactly the new one (it
// reported success), never anything between, at any moment; and once the
// faults stop, the next write converges.
TEST(FiltersApplierTest, AnyFailureMidReplaceLeavesExactlyTheOldSet) {
  uint64_t seed = std::random_device()();
  if (const char* env = std::getenv("KESTROM_PROPERTY_SEED")) seed = std::strtoull(env, nullptr, 10);
  SCOPED_TRACE(base::Sprintf("seed %d (replay with KESTROM_PROPERTY_SEED=%d)", seed, seed));
  std::mt19937_64 rng(seed);
  testing::FilterEngineStandIn engine;
  const std::string prefix = "Brakmor-block-blocklist-3389-";
  // One thread: the observer runs inside the applier's calls.
  std::set<std::string> old_set, new_set;
  std::vector<std::string> broken;
  auto check = [&](const std::set<std::string>& now, const std::string& when) {
    if (now != old_set && now != new_set) {
      std::string d = when + ": old";
      for (auto& a : old_set) d += " " + a;
      d += " / new";
      for (auto& a : new_set) d += " " + a;
      d += " / now";
      for (auto& a : now) d += " " + a;
      broken.push_back(d);
    }
  };
  if (engine.store()) {
    // After every call that can change what traffic sees.
    engine.store()->SetObserver(
        [&](std::string_view call, uint32_t, const std::vector<wfp::StoredFilter>& committed) {
          std::set<std::string> now;
          for (const auto& f : committed) now.insert(f.filter.remote.String());
          check(now, "after " + std::string(call));
        });
  }
  auto random_set = [&] {
    std::set<std::string> s;
    for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
      s.insert(base::Sprintf("10.%d.%d.0/24", rng() % 4, rng() % 16));
    }
    if (rng() % 3 == 0) s.insert(Net::Parse(base::Sprintf("2001:db8:%d::/48", rng() % 8))->String());
    return s;
  };
  auto held = [&] { return Held(engine)[prefix]; };
  auto applier = std::make_unique<filtersApplier>();
  base::Context ctx;
  const int rounds = engine.store() ? 200 : 40;
  int failures = 0;
  for (int r = 0; r < rounds && broken.empty(); ++r) {
    old_set = held();
    new_set = random_set();
    engine.Fail(base::Sprintf("random %d %d", static_cast<int>(rng() % 40), rng()));
    if (rng() % 10 == 0) applier = std::make_unique<filtersApplier>();  // a restart
    std::vector<std::string> list(new_set.begin(), new_set.end());
    base::Error err = applier->Replace(ctx, kBlock, kBlocklistCategory, 3389, Nets(list));
    failures += !err.ok();
    std::set<std::string> now = held();
    if (err.ok() && now != new_set) broken.push_back(base::Sprintf("round %d: success, yet not the new set", r));
    if (!err.ok() && now != old_set) broken.push_back(base::Sprintf("round %d: %v, yet not the old set", r, err));
  }
  engine.Fail("");
  ASSERT_TRUE(broken.empty()) << broken.front();
  std::vector<std::string> list(new_set.begin(), new_set.end());
  base::Error err = applier->Replace(ctx, kBlock, kBlocklistCategory, 3389, Nets(list));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(held(), new_set);
  EXPECT_GT(failures, 0);
}

// Drops are counted per set and range; a range that is banned but never
// knocks has no count, and what other filters drop is not ours.
TEST(FiltersApplierTest, DropsAreCountedPerSetAndRange) {
  testing::FilterEngineStandIn engine;
  filtersApplier applier;
  base::Context ctx;
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets({"192.0.2.0/24", "198.51.100.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "blocklist", 3389, Nets({"203.0.113.0/24"})).ok());
  for (int i = 0; i < 3; ++i) engine.Knock("192.0.2.44", 3389, 2000 + i);
  engine.Knock("203.0.113.1", 3389, 2005);
  engine.Knock("203.0.113.1", 22, 2006);  // no filter for that port
  engine.Knock("192.0.2.44", 3389, 10);   // before `since`
  auto counts = applier.Drops(1000);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(*counts, (filtersApplier::DropCounts{
                         {"Brakmor-block-rdp-3389-", {{"192.0.2.0/24", 3}}},
                         {"Brakmor-block-blocklist-3389-", {{"203.0.113.0/24", 1}}}}));
}

// The disabled rule that points wf.msc users to the filters: shown while
// any set is in the filters, hidden when none is left, retried when it
// failed, and never failing a write.
TEST(FiltersApplierTest, TheNoteRuleFollowsWhetherAnySetIsInTheFilters) {
  struct note : FiltersNote {
    std::vector<std::string> calls;
    bool fail = false;
    base::Error Show(const std::string& name, const std::string& description) override {
      calls.push_back("show " + name);
      EXPECT_NE(description.find("netsh wfp show filters"), std::string::npos);
      return fail ? base::Error::New("com down") : base::Error();
    }
    base::Error Hide(const std::string& name) override {
      calls.push_back("hide " + name);
      return fail ? base::Error::New("com down") : base::Error();
    }
  };
  testing::FilterEngineStandIn engine;
  auto n = std::make_shared<note>();
  filtersApplier applier;
  applier.SetNote(n);
  base::Context ctx;
  n->fail = true;
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets({"192.0.2.0/24"})).ok());
  n->fail = false;
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "blocklist", 3389, Nets({"203.0.113.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets({"192.0.2.0/24", "192.0.2.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, RuleAddresses{}).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "blocklist", 3389, RuleAddresses{}).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "blocklist", 3389, RuleAddresses{}).ok());
  EXPECT_EQ(n->calls, (std::vector<std::string>{"show Brakmor-filters-note", "show Brakmor-filters-note",
                                                "hide Brakmor-filters-note"}));
}

// Routes to the filters only the kinds chosen; a set that moves is written
// to its new place before it is removed from the old one.
TEST(SelectingApplierTest, ChosenKindsGoToTheFiltersAndMoveWithoutAGap) {
  testing::FilterEngineStandIn engine;
  auto rules = std::make_shared<testing::MemoryApplier>();
  auto filters = std::make_shared<filtersApplier>();
  std::atomic<bool> blocklist_to_filters{true};
  selectingApplier applier(rules, filters, [&](BlockSetKind kind) {
    return kind == BlockSetKind::kBlocklist && blocklist_to_filters;
  });
  base::Context ctx;
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "blocklist", 3389, Nets({"203.0.113.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets({"192.0.2.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kAllow, "rdp", 3389, Nets({"198.51.100.0/24"})).ok());
  EXPECT_EQ(Held(engine), (std::map<std::string, std::set<std::string>>{
                              {"Brakmor-block-blocklist-3389-", {"203.0.113.0/24"}}}));
  EXPECT_TRUE(rules->Rules("block", "blocklist", 3389).empty());
  EXPECT_EQ(rules->Rules("block", "rdp", 3389), std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(rules->Rules("allow", "rdp", 3389), std::vector<std::string>{"198.51.100.0/24"});
  auto read = applier.Read(ctx, kBlock, "blocklist", 3389);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::vector<std::string>{"203.0.113.0/24"});

  // Back to the rules: the rules are written while the filters still hold
  // the set, and the filters are emptied after.
  blocklist_to_filters = false;
  rules->ClearWrites();
  rules->Hold();
  std::thread write([&] {
    EXPECT_TRUE(applier.Replace(ctx, kBlock, "blocklist", 3389, Nets({"203.0.113.0/24"})).ok());
  });
  rules->WaitHeld();
  EXPECT_EQ(Held(engine)["Brakmor-block-blocklist-3389-"], std::set<std::string>{"203.0.113.0/24"});
  rules->Release();
  write.join();
  EXPECT_TRUE(Held(engine).empty());
  EXPECT_EQ(rules->Rules("block", "blocklist", 3389), std::vector<std::string>{"203.0.113.0/24"});
}

// A machine that never chooses the filters never opens the filter engine.
TEST(SelectingApplierTest, TheFilterEngineIsNotTouchedWhenNothingUsesIt) {
  std::atomic<int> opens{0};
  auto filters = std::make_shared<filtersApplier>(
      [&]() -> base::Result<std::unique_ptr<wfp::Engine>> {
        ++opens;
        return base::Error::New("must not be opened");
      });
  auto rules = std::make_shared<testing::MemoryApplier>();
  selectingApplier applier(rules, filters, [](BlockSetKind) { return false; });
  base::Context ctx;
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets({"192.0.2.0/24"})).ok());
  ASSERT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, RuleAddresses{}).ok());
  ASSERT_TRUE(applier.Read(ctx, kBlock, "rdp", 3389).ok());
  EXPECT_EQ(opens.load(), 0);
}

// A filter engine that cannot be reached fails the writes of the sets
// placed there (the manager retries them) and nothing else.
TEST(SelectingApplierTest, AnUnreachableFilterEngineFailsOnlyItsOwnSets) {
  auto filters = std::make_shared<filtersApplier>(
      []() -> base::Result<std::unique_ptr<wfp::Engine>> {
        return wfp::CallError("FwpmEngineOpen0", "", 0x6d9);  // EPT_S_NOT_REGISTERED
      });
  auto rules = std::make_shared<testing::MemoryApplier>();
  selectingApplier applier(rules, filters,
                           [](BlockSetKind kind) { return kind == BlockSetKind::kBlocklist; });
  base::Context ctx;
  base::Error err = applier.Replace(ctx, kBlock, "blocklist", 3389, Nets({"203.0.113.0/24"}));
  EXPECT_EQ(err.message(),
            "firewall filters: Brakmor-block-blocklist-3389-: FwpmEngineOpen0: 0x000006d9");
  EXPECT_TRUE(applier.Replace(ctx, kBlock, "rdp", 3389, Nets({"192.0.2.0/24"})).ok());
  EXPECT_EQ(rules->Rules("block", "rdp", 3389), std::vector<std::string>{"192.0.2.0/24"});
}

}  // namespace
}  // namespace kestrom::firewall
