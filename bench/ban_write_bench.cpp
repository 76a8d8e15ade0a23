// A new ban's own time: from the protector's decision (the block set
// handed to the firewall manager) to the write returned, through each
// back end, over a rule set that already holds `existing` bans.
// Goal: p99 at most 5 ms per ban through COM (the netsh path's launch alone
// takes 100-300 ms on Windows). Figures: docs/performance.md.
//
//   BM_BanThroughCom/<existing>        the COM applier on the system's rule
//                                      collection (here its stand-in: the
//                                      netsh stand-in's file store)
//   BM_BanThroughComInMemory/<n>       the COM applier on an in-memory
//                                      collection: the agent's own work
//   BM_BanThroughShell/<n>             the shell applier launching the
//                                      stand-in netsh (a process per ban)
//   BM_BanThroughShellInMemory/<n>     the shell applier on an in-process
//                                      netsh: the agent's own work
//
// Each iteration is one new ban; p50_us and p99_us are its percentiles.
//
//   BM_ReplaceRuleSet[InMemory]/<n>    a rule set of n addresses replaced by
//                                      n others (each iteration swaps
//                                      between two disjoint sets): n/1000
//                                      put_RemoteAddresses calls
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netip.h"
#include "firewall/com.h"
#include "firewall/manager.h"
#include "firewall/netsh.h"
#include "testing/fakefw/fakefw.h"
#include "testing/memfw/memrules.h"
#include "testing/memfw/memshell.h"

namespace {

using kestrom::base::IPAddr;
using kestrom::base::IPPrefix;
namespace firewall = kestrom::firewall;

IPPrefix Ban(int i) {
  return IPPrefix(IPAddr::V4(static_cast<uint8_t>(11 + i / 65536), static_cast<uint8_t>(i / 256),
                             static_cast<uint8_t>(i), 0),
                  24);
}

// Waits for one queued write.
kestrom::base::Error Submit(firewall::Manager& m, std::vector<IPPrefix> bans) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  kestrom::base::Error result;
  m.SubmitBans("rdp", std::move(bans), [&](const kestrom::base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    result = err;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

void Run(benchmark::State& state, const std::shared_ptr<firewall::Applier>& applier) {
  firewall::Manager m(applier);
  m.SetPorts("rdp", {3389});
  const int existing = static_cast<int>(state.range(0));
  std::vector<IPPrefix> bans;
  for (int i = 0; i < existing; ++i) bans.push_back(Ban(i));
  if (!Submit(m, bans).ok()) {
    state.SkipWithError("the first write failed");
    return;
  }
  std::vector<double> us;
  int next = existing;
  for (auto _ : state) {
    bans.push_back(Ban(next++));
    auto start = std::chrono::steady_clock::now();
    kestrom::base::Error err = Submit(m, bans);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

void BM_BanThroughCom(benchmark::State& state) {
  kestrom::testing::fakefw::FakeFirewall store("bench-com");
  Run(state, std::make_shared<firewall::comApplier>());
}

void BM_BanThroughComInMemory(benchmark::State& state) {
  kestrom::testing::MemoryRules rules;
  Run(state, std::make_shared<firewall::comApplier>(rules.Opener()));
}

void BM_BanThroughShell(benchmark::State& state) {
  kestrom::testing::fakefw::FakeFirewall store("bench-shell");
  Run(state, std::make_shared<firewall::netshApplier>(firewall::ShellTools{
                 kestrom::testing::fakefw::NetshPath(), kestrom::testing::fakefw::PowerShellPath()}));
}

void BM_BanThroughShellInMemory(benchmark::State& state) {
  kestrom::testing::MemoryShell shell;
  Run(state, std::make_shared<firewall::netshApplier>(shell.Tools()));
}

// Alternates between two disjoint sets of n ranges.
void ReplaceSet(benchmark::State& state, const std::shared_ptr<firewall::Applier>& applier) {
  firewall::Manager m(applier);
  m.SetPorts("rdp", {3389});
  const int n = static_cast<int>(state.range(0));
  std::vector<IPPrefix> a, b;
  for (int i = 0; i < n; ++i) {
    a.push_back(Ban(i));
    b.push_back(Ban(n + i));
  }
  if (!Submit(m, a).ok()) {
    state.SkipWithError("the first write failed");
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    kestrom::base::Error err = Submit(m, flip ? b : a);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}

void BM_ReplaceRuleSet(benchmark::State& state) {
  kestrom::testing::fakefw::FakeFirewall store("bench-replace");
  ReplaceSet(state, std::make_shared<firewall::comApplier>());
}

void BM_ReplaceRuleSetInMemory(benchmark::State& state) {
  kestrom::testing::MemoryRules rules;
  ReplaceSet(state, std::make_shared<firewall::comApplier>(rules.Opener()));
}

}  // namespace

BENCHMARK(BM_ReplaceRuleSet)->Arg(100000)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceRuleSetInMemory)->Arg(100000)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BanThroughCom)->Arg(100)->Arg(10000)->Iterations(300)->UseRealTime();
BENCHMARK(BM_BanThroughComInMemory)->Arg(100)->Arg(10000)->Arg(100000)->Iterations(300)->UseRealTime();
BENCHMARK(BM_BanThroughShell)->Arg(100)->Arg(10000)->Iterations(100)->UseRealTime();
BENCHMARK(BM_BanThroughShellInMemory)->Arg(100)->Arg(10000)->Arg(100000)->Iterations(300)->UseRealTime();

BENCHMARK_MAIN();
