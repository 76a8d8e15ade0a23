// The filter engine facility against the filter engine of each build: the
// POSIX store, and under Wine the stand-in fwpuclnt.dll through the real
// Fwpm calls. Then the store's own rules, which both stand-ins share.
#include "platform/firewall/wfp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "platform/firewall/wfp_store.h"
#include "testing/scratch_dir.h"
#include "testing/fwpuclnt/filter_engine.h"

namespace kestrom::platform::wfp {

// Readable failures.
void PrintTo(const Filter& f, std::ostream* os) {
  *os << f.key.String() << " " << f.name << " [" << f.description << "] " << f.remote.String()
      << " ports";
  for (uint16_t p : f.local_ports) *os << " " << p;
}

namespace {

Filter Block(const std::string& range, std::vector<uint16_t> ports = {3389}) {
  Filter f;
  f.remote = *base::IPPrefix::Parse(range);
  f.name = "Brakmor-block-rdp-3389-" + f.remote.String();
  f.description = "test filter " + f.remote.String();
  f.key = Guid::FromName(f.name);
  f.local_ports = std::move(ports);
  return f;
}

std::set<std::string> Names(const std::vector<StoredFilter>& filters) {
  std::set<std::string> out;
  for (const auto& f : filters) out.insert(f.filter.name);
  return out;
}

TEST(WfpGuidTest, NameBasedKeysAreStableAndDistinct) {
  EXPECT_EQ(Guid::FromName("a").String(), Guid::FromName("a").String());
  EXPECT_NE(Guid::FromName("a"), Guid::FromName("b"));
  const std::string s = Guid::FromName("Brakmor-block-rdp-3389-192.0.2.0/24").String();
  ASSERT_EQ(s.size(), 38u);
  EXPECT_EQ(s[15], '5');  // version 5
  EXPECT_TRUE(s[20] == '8' || s[20] == '9' || s[20] == 'a' || s[20] == 'b');
  EXPECT_EQ(kProviderKey.String(), "{6b0f3a52-7e1d-4c8a-9d25-b4e7c1a9f301}");
}

TEST(WfpEngineTest, OpenAddsNothingAndAnEmptyEngineListsNothing) {
  testing::FilterEngineStandIn standin;
  auto engine = Open();
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto list = (*engine)->ListFilters();
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(standin.HasProvider());
  EXPECT_FALSE(standin.HasSublayer());
}

TEST(WfpEngineTest, FiltersRoundTripThroughTheEngineAndArePersistent) {
  testing::FilterEngineStandIn standin;
  std::vector<Filter> add = {Block("192.0.2.0/24"), Block("198.51.100.7/32", {3389, 3390}),
                             Block("2001:db8::/48"), Block("0.0.0.0/0")};
  {
    auto engine = Open();
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    base::Error err = (*engine)->Apply({}, add);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // A new session (a restarted service) finds them as written.
  auto engine = Open();
  ASSERT_TRUE(engine.ok());
  auto list = (*engine)->ListFilters();
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::map<std::string, Filter> by_name;
  for (const Filter& f : *list) by_name[f.name] = f;
  ASSERT_EQ(by_name.size(), add.size());
  for (const Filter& f : add) EXPECT_EQ(by_name[f.name], f) << f.name;
  EXPECT_TRUE(standin.HasProvider());
  EXPECT_TRUE(standin.HasSublayer());
  for (const StoredFilter& s : standin.Committed()) {
    EXPECT_TRUE(s.persistent) << s.filter.name;
    EXPECT_EQ(s.provider, kProviderKey);
    EXPECT_EQ(s.sublayer, kSublayerKey);
  }
}

// Any failed call leaves exactly what the engine held before.
TEST(WfpEngineTest, AFailedCallAbortsTheWholeTransaction) {
  struct Case {
    const char* fault;
    const char* call;
  } cases[] = {
      {"FwpmFilterAdd0 0x80320012", "FwpmFilterAdd0"},
      {"FwpmFilterDeleteByKey0 0x80320012", "FwpmFilterDeleteByKey0"},
      {"FwpmTransactionCommit0 0x80320012", "FwpmTransactionCommit0"},
      {"FwpmTransactionBegin0 5", "FwpmTransactionBegin0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    testing::FilterEngineStandIn standin;
    auto engine = Open();
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE((*engine)->Apply({}, {Block("192.0.2.0/24"), Block("192.0.2.1/32")}).ok());
    const auto before = standin.Committed();
    standin.Fail(c.fault);
    base::Error err = (*engine)->Apply({Block("192.0.2.1/32").key},
                                       {Block("203.0.113.0/24"), Block("2001:db8::1/128")});
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.call), std::string::npos) << err.message();
    EXPECT_NE(ErrorCode(err), 0u);
    EXPECT_EQ(standin.Committed(), before);
    // The session is usable again once the fault is gone.
    standin.Fail("");
    ASSERT_TRUE((*engine)->Apply({Block("192.0.2.1/32").key}, {Block("203.0.113.0/24")}).ok());
    EXPECT_EQ(Names(standin.Committed()),
              (std::set<std::string>{Block("192.0.2.0/24").name, Block("203.0.113.0/24").name}));
  }
}

TEST(WfpEngineTest, DeletingAMissingFilterOrAddingATwinFailsAndChangesNothing) {
  testing::FilterEngineStandIn standin;
  auto engine = Open();
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE((*engine)->Apply({}, {Block("192.0.2.0/24")}).ok());
  base::Error missing = (*engine)->Apply({Block("10.0.0.0/8").key}, {Block("10.1.0.0/16")});
  EXPECT_EQ(ErrorCode(missing), kErrFilterNotFound) << missing.message();
  base::Error twin = (*engine)->Apply({}, {Block("10.1.0.0/16"), Block("192.0.2.0/24")});
  EXPECT_EQ(ErrorCode(twin), kErrAlreadyExists) << twin.message();
  EXPECT_NE(twin.message().find("FwpmFilterAdd0 Brakmor-block-rdp-3389-192.0.2.0/24: 0x80320009"),
            std::string::npos)
      << twin.message();
  EXPECT_EQ(Names(standin.Committed()), (std::set<std::string>{Block("192.0.2.0/24").name}));
}

// Uninstallation: every filter of ours, the sublayer and the provider go
// in one transaction; someone else's filters stay; a failure removes
// nothing; an engine with nothing of ours is fine.
TEST(WfpEngineTest, RemoveAllTakesEverythingOfOursAndNothingElse) {
  testing::FilterEngineStandIn standin;
  auto engine = Open();
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE((*engine)->RemoveAll().ok());  // nothing there yet
  ASSERT_TRUE((*engine)->Apply({}, {Block("192.0.2.0/24"), Block("2001:db8::/32")}).ok());
  standin.Fail("FwpmProviderDeleteByKey0 0x80320012");
  EXPECT_EQ(ErrorCode((*engine)->RemoveAll()), 0x80320012u);
  EXPECT_EQ(standin.Committed().size(), 2u);
  EXPECT_TRUE(standin.HasProvider());
  standin.Fail("");
  ASSERT_TRUE((*engine)->RemoveAll().ok());
  EXPECT_TRUE(standin.Committed().empty());
  EXPECT_FALSE(standin.HasProvider());
  EXPECT_FALSE(standin.HasSublayer());
  // The next filter brings them back.
  ASSERT_TRUE((*engine)->Apply({}, {Block("192.0.2.0/24")}).ok());
  EXPECT_TRUE(standin.HasProvider());
}

TEST(WfpStoreTest, AProviderOrSublayerInUseCannotBeDeleted) {
  FilterStore store;
  uint64_t s = 0;
  ASSERT_EQ(store.OpenSession(false, &s), 0u);
  ASSERT_EQ(store.AddProvider(s, kProviderKey, "p", true), 0u);
  ASSERT_EQ(store.AddSublayer(s, kSublayerKey, kProviderKey, "s", 1, true), 0u);
  ASSERT_EQ(store.AddFilter(s, {Block("192.0.2.0/24"), kProviderKey, kSublayerKey, true}), 0u);
  EXPECT_EQ(store.DeleteSublayer(s, kSublayerKey), kErrInUse);
  EXPECT_EQ(store.DeleteProvider(s, kProviderKey), kErrInUse);
  ASSERT_EQ(store.DeleteFilter(s, Block("192.0.2.0/24").key), 0u);
  EXPECT_EQ(store.DeleteProvider(s, kProviderKey), kErrInUse);  // the sublayer names it
  EXPECT_EQ(store.DeleteSublayer(s, kSublayerKey), 0u);
  EXPECT_EQ(store.DeleteProvider(s, kProviderKey), 0u);
  EXPECT_EQ(store.DeleteProvider(s, kProviderKey), kErrProviderNotFound);
}

// Net events: an attempt that a filter of ours blocks is a drop naming
// that filter; one that nothing blocks, or that another provider's filter
// blocks, is none of ours; `since` cuts older ones off.
TEST(WfpEngineTest, DropsNameTheFilterThatDroppedThem) {
  testing::FilterEngineStandIn standin;
  auto engine = Open();
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE((*engine)->Apply({}, {Block("192.0.2.0/24", {3389, 3390}), Block("2001:db8::/32")}).ok());
  standin.Knock("192.0.2.7", 3389, 1000);
  standin.Knock("192.0.2.8", 3390, 1001);
  standin.Knock("192.0.2.9", 445, 1002);       // a port not covered
  standin.Knock("198.51.100.1", 3389, 1003);   // not blocked
  standin.Knock("2001:db8::5", 3389, 1004);
  auto drops = (*engine)->Drops(1001);
  ASSERT_TRUE(drops.ok()) << drops.error().message();
  ASSERT_EQ(drops->size(), 2u);
  EXPECT_EQ((*drops)[0], (Drop{1001, *base::IPAddr::Parse("192.0.2.8"), 3390,
                               Block("192.0.2.0/24").key}));
  EXPECT_EQ((*drops)[1], (Drop{1004, *base::IPAddr::Parse("2001:db8::5"), 3389,
                               Block("2001:db8::/32").key}));
  auto all = (*engine)->Drops(0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
}

TEST(WfpEngineTest, AnEngineThatRefusesTheSessionIsAnError) {
  testing::FilterEngineStandIn standin;
  standin.Fail("FwpmEngineOpen0 5");
  auto engine = Open();
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().message(), "FwpmEngineOpen0: 0x00000005");
}

// The store's own rules, as the stand-in DLL and the POSIX build answer.
TEST(WfpStoreTest, NothingIsVisibleBeforeCommitAndNothingAfterAbort) {
  FilterStore store;
  uint64_t writer = 0, reader = 0;
  ASSERT_EQ(store.OpenSession(false, &writer), 0u);
  ASSERT_EQ(store.OpenSession(false, &reader), 0u);
  ASSERT_EQ(store.AddProvider(writer, kProviderKey, "p", true), 0u);
  ASSERT_EQ(store.AddSublayer(writer, kSublayerKey, kProviderKey, "s", 1, true), 0u);
  ASSERT_EQ(store.Begin(writer), 0u);
  ASSERT_EQ(store.AddFilter(writer, {Block("192.0.2.0/24"), kProviderKey, kSublayerKey, true}), 0u);
  std::vector<StoredFilter> seen;
  ASSERT_EQ(store.Filters(writer, std::nullopt, &seen), 0u);
  EXPECT_EQ(seen.size(), 1u);  // the transaction sees its own change
  ASSERT_EQ(store.Filters(reader, std::nullopt, &seen), 0u);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(store.Committed().empty());
  ASSERT_EQ(store.Abort(writer), 0u);
  EXPECT_TRUE(store.Committed().empty());
  ASSERT_EQ(store.Begin(writer), 0u);
  ASSERT_EQ(store.AddFilter(writer, {Block("192.0.2.0/24"), kProviderKey, kSublayerKey, true}), 0u);
  ASSERT_EQ(store.Commit(writer), 0u);
  EXPECT_EQ(store.Committed().size(), 1u);
  EXPECT_EQ(store.Commit(writer), kErrNoTxnInProgress);
}

TEST(WfpStoreTest, APersistentFilterNeedsAPersistentProviderAndSublayer) {
  FilterStore store;
  uint64_t s = 0;
  ASSERT_EQ(store.OpenSession(false, &s), 0u);
  const Guid p2 = Guid::FromName("p2"), l2 = Guid::FromName("l2");
  ASSERT_EQ(store.AddProvider(s, kProviderKey, "p", false), 0u);
  EXPECT_EQ(store.AddSublayer(s, kSublayerKey, kProviderKey, "s", 1, true), kErrLifetimeMismatch);
  ASSERT_EQ(store.AddSublayer(s, kSublayerKey, kProviderKey, "s", 1, false), 0u);
  EXPECT_EQ(store.AddFilter(s, {Block("192.0.2.0/24"), kProviderKey, kSublayerKey, true}),
            kErrLifetimeMismatch);
  EXPECT_EQ(store.AddFilter(s, {Block("192.0.2.0/24"), p2, kSublayerKey, false}),
            kErrProviderNotFound);
  EXPECT_EQ(store.AddFilter(s, {Block("192.0.2.0/24"), kProviderKey, l2, false}),
            kErrSublayerNotFound);
  EXPECT_EQ(store.AddFilter(s, {Block("192.0.2.0/24"), kProviderKey, kSublayerKey, false}), 0u);
  EXPECT_EQ(store.AddFilter(s, {Block("192.0.2.0/24"), kProviderKey, kSublayerKey, false}),
            kErrAlreadyExists);
}

TEST(WfpStoreTest, DynamicObjectsEndWithTheirSessionAndOnlyPersistentOnesSurviveAReboot) {
  testing::ScratchDir dir("wfp-store");
  const std::string path = dir.Join("state.tsv");
  FilterStore store(path);
  uint64_t lasting = 0, dynamic = 0;
  ASSERT_EQ(store.OpenSession(false, &lasting), 0u);
  ASSERT_EQ(store.OpenSession(true, &dynamic), 0u);
  ASSERT_EQ(store.AddProvider(lasting, kProviderKey, "p", true), 0u);
  ASSERT_EQ(store.AddSublayer(lasting, kSublayerKey, kProviderKey, "s", 1, true), 0u);
  ASSERT_EQ(store.AddFilter(lasting, {Block("192.0.2.0/24"), kProviderKey, kSublayerKey, true}), 0u);
  ASSERT_EQ(store.AddFilter(lasting, {Block("192.0.2.9/32"), kProviderKey, kSublayerKey, false}), 0u);
  ASSERT_EQ(store.AddFilter(dynamic, {Block("198.51.100.0/24"), kProviderKey, kSublayerKey, false}),
            0u);
  EXPECT_EQ(store.Committed().size(), 3u);
  store.CloseSession(dynamic);
  EXPECT_EQ(Names(store.Committed()),
            (std::set<std::string>{Block("192.0.2.0/24").name, Block("192.0.2.9/32").name}));
  store.Reboot();
  EXPECT_EQ(Names(store.Committed()), (std::set<std::string>{Block("192.0.2.0/24").name}));
  // Another process reading the file sees the same.
  FilterStore other(path);
  EXPECT_EQ(other.Committed(), store.Committed());
  EXPECT_TRUE(other.HasCommittedProvider(kProviderKey));
}

// Two writers: one transaction at a time, and each sees either none or all
// of the other's changes. Invariant checked after every call: the
// committed filters are a union of whole transactions.
TEST(WfpStoreTest, ConcurrentTransactionsNeverInterleave) {
  FilterStore store;
  uint64_t setup = 0;
  ASSERT_EQ(store.OpenSession(false, &setup), 0u);
  ASSERT_EQ(store.AddProvider(setup, kProviderKey, "p", true), 0u);
  ASSERT_EQ(store.AddSublayer(setup, kSublayerKey, kProviderKey, "s", 1, true), 0u);
  std::mutex mu;
  std::vector<std::string> broken;
  store.SetObserver([&](std::string_view, uint32_t, const std::vector<StoredFilter>& now) {
    // Every transaction adds four filters of one writer and round.
    std::map<std::string, int> groups;
    for (const auto& f : now) groups[f.filter.description.substr(0, f.filter.description.rfind(' '))]++;
    for (const auto& [g, n] : groups) {
      if (n != 4) {
        std::lock_guard<std::mutex> lock(mu);
        broken.push_back(g + " holds " + std::to_string(n));
      }
    }
  });
  store.SetFault(ParseFaults("random 10 7"));
  auto writer = [&](int w) {
    uint64_t s = 0;
    ASSERT_EQ(store.OpenSession(false, &s), 0u);
    for (int round = 0; round < 50; ++round) {
      if (store.Begin(s) != 0) continue;
      bool ok = true;
      for (int i = 0; i < 4 && ok; ++i) {
        Filter f = Block(base::Sprintf("10.%d.%d.%d/32", w, round, i));
        f.description = base::Sprintf("w%d r%d %d", w, round, i);
        ok = store.AddFilter(s, {f, kProviderKey, kSublayerKey, true}) == 0;
      }
      if (ok) {
        (void)store.Commit(s);
      } else {
        (void)store.Abort(s);
      }
    }
    store.CloseSession(s);
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(broken.empty()) << broken.front();
  EXPECT_GT(store.Committed().size(), 0u);
}

TEST(WfpStoreTest, FaultTextIsParsedAndJunkIsIgnored) {
  EXPECT_FALSE(ParseFaults(""));
  EXPECT_FALSE(ParseFaults("garbage\n\n\x01\x02"));
  FaultHook always = ParseFaults("FwpmFilterAdd0 0x80320009\n");
  ASSERT_TRUE(always);
  EXPECT_EQ(always("FwpmFilterAdd0", "x"), kErrAlreadyExists);
  EXPECT_EQ(always("FwpmFilterDeleteByKey0", "x"), 0u);
  FaultHook random = ParseFaults("random 100 1");
  ASSERT_TRUE(random);
  EXPECT_NE(random("FwpmTransactionCommit0", ""), 0u);
  EXPECT_EQ(random("FwpmFilterEnum0", ""), 0u);  // reads never fail at random
}

// A state file with damaged or forged lines loads the lines that parse.
TEST(WfpStoreTest, ADamagedStateFileLoadsWhatParses) {
  testing::ScratchDir dir("wfp-store");
  const std::string path = dir.Join("state.tsv");
  {
    FilterStore store(path);
    uint64_t s = 0;
    ASSERT_EQ(store.OpenSession(false, &s), 0u);
    ASSERT_EQ(store.AddProvider(s, kProviderKey, "p\tname\nwith breaks", true), 0u);
    ASSERT_EQ(store.AddSublayer(s, kSublayerKey, kProviderKey, "s", 1, true), 0u);
    Filter f = Block("192.0.2.0/24");
    f.name = "tab\there";
    ASSERT_EQ(store.AddFilter(s, {f, kProviderKey, kSublayerKey, true}), 0u);
  }
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << "F\tnot-a-guid\tx\n" << std::string(100000, 'F') << "\nF\t\t\t\t\t\t\t\n";
  }
  FilterStore again(path);
  ASSERT_EQ(again.Committed().size(), 1u);
  EXPECT_EQ(again.Committed()[0].filter.name, "tab here");
}

}  // namespace
}  // namespace kestrom::platform::wfp
