#include "firewall/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "firewall/netsh.h"
#include "testing/memfw/memshell.h"

namespace kestrom::firewall {
namespace {

// Records every call; Replace fails for the triples listed in fail_replace,
// Read returns the addresses set in reads (or fails when listed).
class RecordingApplier : public Applier {
 public:
  struct Call {
    std::string op, direction, category;
    int64_t port;
    size_t rules;
    bool operator==(const Call&) const = default;
  };

  base::Result<std::vector<std::string>> Read(const base::Context&, const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({"read", direction, category, port, 0});
    if (fail_read.count(port)) return base::Errorf("read %d failed", port);
    return reads[port];
  }

  base::Error Replace(const base::Context&, const Direction& direction,
                      const std::string& category, int64_t port,
                      const RuleAddresses& addresses) override {
    // Planned as the shell applier plans them, to count the rules.
    std::vector<PlannedRule> rules = addresses.typed
                                      ? PlanRangeRules(direction, category, port, addresses.nets)
                                      : PlanRules(direction, category, port, addresses.texts);
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({"replace", direction, category, port, rules.size()});
    for (const auto& r : rules) {
      EXPECT_EQ(r.Port, port);
      EXPECT_EQ(r.Service, category);
      EXPECT_EQ(r.Direction, direction);
    }
    auto key = std::make_tuple(direction, category, port);
    for (const auto& f : fail_replace) {
      if (f == key) return base::Errorf("replace %s %s %d failed", direction, category, port);
    }
    return base::Error();
  }

  std::mutex mu;
  std::vector<Call> calls;
  std::map<int64_t, std::vector<std::string>> reads;
  std::map<int64_t, bool> fail_read;
  std::vector<std::tuple<std::string, std::string, int64_t>> fail_replace;
};

using Call = RecordingApplier::Call;

struct ManagerTest : ::testing::Test {
  ManagerTest() {
    // No retry of a failed write while a test compares the calls.
    m.SetRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
  }
  std::shared_ptr<RecordingApplier> applier = std::make_shared<RecordingApplier>();
  Manager m{applier};
  base::Context ctx;
};

TEST_F(ManagerTest, PortsAreSortedAndProtectedPortsDistinct) {
  EXPECT_TRUE(m.protectedPorts().empty());
  m.SetPorts("rdp", {3389});
  m.SetPorts("mssql", {3389, 1433, 1433});
  EXPECT_EQ(m.protectedPorts(), (std::vector<int64_t>{1433, 3389}));
  // A port listed twice is applied twice, in ascending order.
  ASSERT_TRUE(m.ApplyBans(ctx, "mssql", {"198.51.100.1"}).ok());
  EXPECT_EQ(applier->calls, (std::vector<Call>{{"replace", "block", "mssql", 1433, 1},
                                               {"replace", "block", "mssql", 1433, 1},
                                               {"replace", "block", "mssql", 3389, 1}}));
  m.SetPorts("mssql", {});
  EXPECT_EQ(m.protectedPorts(), (std::vector<int64_t>{3389}));
}

TEST_F(ManagerTest, ServiceWithoutPortsDoesNothing) {
  m.SetPorts("rdp", {3389});
  EXPECT_TRUE(m.ApplyBans(ctx, "ftp", {"198.51.100.1"}).ok());
  EXPECT_TRUE(m.ApplyAllow(ctx, "smb", {"198.51.100.1"}).ok());
  ReadResult read = m.ReadBans(ctx, "winrm");
  EXPECT_TRUE(read.error.ok());
  EXPECT_TRUE(read.addresses.empty());
  EXPECT_TRUE(applier->calls.empty());

  Manager empty(applier);
  EXPECT_TRUE(empty.ApplyGlobalBlock(ctx, {"198.51.100.1"}).ok());
  EXPECT_TRUE(empty.ClearAll(ctx).ok());
  EXPECT_TRUE(applier->calls.empty());
}

// A failing port does not keep the later ones unwritten; the first error
// is the result.
TEST_F(ManagerTest, ApplyWritesEveryPortAndReturnsTheFirstError) {
  m.SetPorts("rdp", {3390, 3389, 3391});
  applier->fail_replace.push_back({"allow", "rdp", 3390});
  applier->fail_replace.push_back({"allow", "rdp", 3391});
  base::Error err = m.ApplyAllow(ctx, "rdp", {"198.51.100.1", "198.51.100.2"});
  EXPECT_EQ(err.message(), "replace allow rdp 3390 failed");
  EXPECT_EQ(applier->calls, (std::vector<Call>{{"replace", "allow", "rdp", 3389, 1},
                                               {"replace", "allow", "rdp", 3390, 1},
                                               {"replace", "allow", "rdp", 3391, 1}}));
}

// A failed write is written again, with the newest list, until it
// succeeds; the recovery hook hears of it once.
TEST(ManagerRetryTest, FailedWriteIsRetriedUntilItSucceeds) {
  auto applier = std::make_shared<RecordingApplier>();
  Manager m(applier);
  m.SetRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(4));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> recoveries;
  m.SetRecoveryHook([&](const Direction&, const std::string&, int64_t port, int64_t failed) {
    std::lock_guard<std::mutex> lock(mu);
    recoveries.push_back(port * 1000 + failed);
    cv.notify_all();
  });
  m.SetPorts("rdp", {3389});
  {
    std::lock_guard<std::mutex> lock(applier->mu);
    applier->fail_replace.push_back({"block", "rdp", 3389});
  }
  EXPECT_FALSE(m.ApplyBans(base::Context(), "rdp", {"198.51.100.1"}).ok());
  // Retries go on by themselves; a newer list is taken up by them.
  EXPECT_FALSE(m.ApplyBans(base::Context(), "rdp", {"198.51.100.1", "198.51.100.2"}).ok());
  {
    std::unique_lock<std::mutex> lock(applier->mu);
    applier->fail_replace.clear();
  }
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return !recoveries.empty(); }));
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_GE(recoveries[0], 3389 * 1000 + 2);
  std::lock_guard<std::mutex> calls_lock(applier->mu);
  ASSERT_GE(applier->calls.size(), 3u);
  EXPECT_EQ(applier->calls.back(), (Call{"replace", "block", "rdp", 3389, 1}));
}

TEST_F(ManagerTest, GlobalBlockOncePerDistinctPort) {
  m.SetPorts("rdp", {3389});
  m.SetPorts("mssql", {1433, 3389});
  ASSERT_TRUE(m.ApplyGlobalBlock(ctx, {"203.0.113.0/24"}).ok());
  EXPECT_EQ(applier->calls, (std::vector<Call>{{"replace", "block", "blocklist", 1433, 1},
                                               {"replace", "block", "blocklist", 3389, 1}}));
}

TEST_F(ManagerTest, ReadBansKeepsFirstOccurrenceAndPartialResultOnError) {
  m.SetPorts("rdp", {3389, 3390, 3391});
  applier->reads[3389] = {"203.0.113.5", "198.51.100.0/24"};
  applier->reads[3390] = {"198.51.100.0/24", "2001:db8::/64", "203.0.113.5"};
  applier->reads[3391] = {"192.0.2.1"};
  ReadResult read = m.ReadBans(ctx, "rdp");
  EXPECT_TRUE(read.error.ok());
  EXPECT_EQ(read.addresses, (std::vector<std::string>{"203.0.113.5", "198.51.100.0/24",
                                                      "2001:db8::/64", "192.0.2.1"}));

  applier->fail_read[3390] = true;
  read = m.ReadBans(ctx, "rdp");
  EXPECT_EQ(read.error.message(), "read 3390 failed");
  EXPECT_EQ(read.addresses, (std::vector<std::string>{"203.0.113.5", "198.51.100.0/24"}));
}

TEST_F(ManagerTest, ClearAllVisitsEveryPairBothDirectionsEvenAfterFailure) {
  m.SetPorts("rdp", {3389});
  m.SetPorts("mssql", {3389, 1433});
  applier->fail_replace.push_back({"block", "rdp", 3389});
  applier->fail_replace.push_back({"allow", "blocklist", 1433});
  base::Error err = m.ClearAll(ctx);
  EXPECT_EQ(err.message(), "replace block rdp 3389 failed");
  std::vector<Call> want;
  for (auto [svc, port] : std::vector<std::pair<std::string, int64_t>>{
           {"rdp", 3389}, {"mssql", 1433}, {"mssql", 3389}, {"blocklist", 1433},
           {"blocklist", 3389}}) {
    want.push_back({"replace", "block", svc, port, 0});
    want.push_back({"replace", "allow", svc, port, 0});
  }
  // The clear is queued on every triple at once; the writers run side by
  // side, so only the set of calls is fixed.
  auto order = [](const Call& a, const Call& b) {
    return std::tie(a.direction, a.category, a.port) < std::tie(b.direction, b.category, b.port);
  };
  std::vector<Call> got = applier->calls;
  std::sort(got.begin(), got.end(), order);
  std::sort(want.begin(), want.end(), order);
  EXPECT_EQ(got, want);
}

// The protection invariant (no banned address is ever let through) with
// the shell applier and a PowerShell that fails, is slower than its bound,
// or prints warnings, while netsh launches fail now and then, writes are
// retried in the background, and allow rules are written beside the bans:
// once a list has been written,
// an address it holds is blocked on every port at every launch for as long
// as every list queued since holds it.
TEST(ManagerPropertyTest, FailingAndSlowReadsNeverUnblock) {
  const std::vector<int64_t> ports = {3389, 3390};
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);  // used under the shell's lock
    testing::MemoryShell shell;
    std::vector<std::string> pool;
    for (int i = 0; i < 2600; ++i) pool.push_back(base::Sprintf("10.1.%d.%d", i / 256, i % 256));

    std::mutex inv_mu;
    std::set<std::string> held;  // Guarded by inv_mu: must stay blocked.
    int64_t gaps = 0;            // Guarded by inv_mu.
    std::string first_gap;       // Guarded by inv_mu.
    shell.SetObserver([&](const std::string&, const std::vector<std::string>& args, bool,
                          const testing::MemoryShell::Rules& rules) {
      std::lock_guard<std::mutex> lock(inv_mu);
      for (int64_t port : ports) {
        std::set<std::string> now =
            testing::MemoryShell::Addresses(rules, RulePrefix(kBlock, "rdp", port));
        for (const auto& a : held) {
          if (now.count(a)) continue;
          if (gaps++ == 0) first_gap = a + " after " + base::Join(args, " ").substr(0, 120);
        }
      }
    });
    // About one read in three fails, one in six is too slow, the rest print
    // a warning on standard error; one netsh launch in eight fails.
    shell.SetWarning("WARNING: 10.1.0.1 progress 50%");
    shell.SetFailRule([&](const std::string& program, const std::vector<std::string>&) {
      return rng() % (program == "powershell" ? 3 : 8) == 0;
    });
    shell.SetReadRule([&](const std::vector<std::string>&) {
      return rng() % 6 == 0 ? testing::MemoryShell::Read::kSlow : testing::MemoryShell::Read::kNormal;
    });
    firewall::ShellTools tools = shell.Tools();
    tools.launch_timeout = std::chrono::milliseconds(5);
    Manager m(std::make_shared<netshApplier>(tools));
    m.SetRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
    m.SetPorts("rdp", ports);

    // Allow-list writes on the same ports, at the same time.
    std::atomic<bool> done{false};
    std::thread allow([&, seed] {
      std::mt19937 r2(seed * 7919);
      while (!done.load()) {
        std::vector<std::string> list;
        for (int i = 0; i < 3; ++i) list.push_back(base::Sprintf("192.0.2.%d", r2() % 200 + 1));
        (void)m.ApplyAllow(base::Context(), "rdp", list);
      }
    });

    std::mt19937 lists(seed * 31);
    std::vector<std::string> list(pool.begin(), pool.begin() + 1500);
    for (int step = 0; step < 30; ++step) {
      // Some bans expire, some are added; now and then a chunk's worth.
      int expire = static_cast<int>(lists() % 30), ban = static_cast<int>(lists() % 30);
      if (step % 9 == 8) expire = 1000;
      for (int i = 0; i < expire && !list.empty(); ++i) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(lists() % list.size()));
      }
      for (int i = 0; i < ban; ++i) list.push_back(pool[lists() % pool.size()]);
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      {
        std::lock_guard<std::mutex> lock(inv_mu);
        std::set<std::string> next;
        for (const auto& a : held) {
          if (std::binary_search(list.begin(), list.end(), a)) next.insert(a);
        }
        held = std::move(next);
      }
      base::Error err = m.ApplyBans(base::Context(), "rdp", list);
      if (err.ok()) {
        std::lock_guard<std::mutex> lock(inv_mu);
        held.insert(list.begin(), list.end());
      }
    }
    // Reads and launches work again: the retries converge the rules on the
    // last list.
    shell.SetFailRule({});
    shell.SetReadRule({});
    ASSERT_TRUE(m.ApplyBans(base::Context(), "rdp", list).ok());
    done = true;
    allow.join();
    for (int64_t port : ports) {
      std::set<std::string> now = shell.Addresses(RulePrefix(kBlock, "rdp", port));
      std::set<std::string> want(list.begin(), list.end());
      EXPECT_TRUE(std::includes(now.begin(), now.end(), want.begin(), want.end())) << port;
    }
    std::lock_guard<std::mutex> lock(inv_mu);
    EXPECT_EQ(gaps, 0) << first_gap;
  }
}

}  // namespace
}  // namespace kestrom::firewall
