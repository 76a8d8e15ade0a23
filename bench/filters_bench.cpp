// Block sets in the Filtering Platform, against the in-process filter
// engine (the store the POSIX build and the Wine stand-in use): what our
// own code costs, not what the Base Filtering Engine of a real Windows
// machine adds (docs/performance.md says what only such a machine can
// measure).
//
// BM_ReplaceFresh: a 100,000-range set written into an empty engine, in one
// transaction (the first write of a large global blocklist).
// BM_ReplaceOnePercent: the same set with 1% of its ranges swapped, one
// transaction adding and deleting only those (a feed update).
// BM_BanOwnTime: one new ban through the firewall manager and the filters
// applier, from the call to the write returned, while the engine holds a
// 100,000-range blocklist and 1,000 bans; p50 and p99 are counters.
// Goal (M7): a 100,000-range replacement in one transaction; own time of a
// ban p99 <= 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netip.h"
#include "firewall/filters.h"
#include "firewall/manager.h"
#include "platform/firewall/wfp_store.h"

namespace {

using kestrom::base::IPAddr;
using kestrom::base::IPPrefix;
namespace firewall = kestrom::firewall;
namespace wfp = kestrom::platform::wfp;

// `n` distinct ranges, three quarters IPv4 /24s, the rest IPv6 /64s,
// starting at `offset`.
std::vector<IPPrefix> Ranges(int n, int offset = 0) {
  std::vector<IPPrefix> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = offset; i < offset + n; ++i) {
    if (i % 4 != 3) {
      uint32_t net = (static_cast<uint32_t>(i) * 2654435761u) % 0xC0000000u + 0x01000000u;
      out.emplace_back(IPAddr::V4(static_cast<uint8_t>(net >> 24), static_cast<uint8_t>(net >> 16),
                                  static_cast<uint8_t>(net >> 8), 0),
                       24);
    } else {
      std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
      const uint32_t v = static_cast<uint32_t>(i);
      b[4] = static_cast<uint8_t>(v >> 24);
      b[5] = static_cast<uint8_t>(v >> 16);
      b[6] = static_cast<uint8_t>(v >> 8);
      b[7] = static_cast<uint8_t>(v);
      out.emplace_back(IPAddr::V6(b), 64);
    }
  }
  return out;
}

firewall::RuleAddresses Typed(std::vector<IPPrefix> nets) {
  firewall::RuleAddresses a;
  a.typed = true;
  a.nets = std::move(nets);
  return a;
}

void BM_ReplaceFresh(benchmark::State& state) {
  const firewall::RuleAddresses set = Typed(Ranges(100000));
  for (auto _ : state) {
    state.PauseTiming();
    wfp::SetSystemStore(std::make_shared<wfp::FilterStore>());
    auto applier = std::make_unique<firewall::filtersApplier>();
    state.ResumeTiming();
    kestrom::base::Error err =
        applier->Replace(kestrom::base::Context(), firewall::kBlock, "blocklist", 3389, set);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    applier.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReplaceFresh)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReplaceOnePercent(benchmark::State& state) {
  wfp::SetSystemStore(std::make_shared<wfp::FilterStore>());
  firewall::filtersApplier applier;
  std::vector<IPPrefix> a = Ranges(100000);
  std::vector<IPPrefix> b = a;
  // 1,000 ranges swapped for 1,000 others.
  std::vector<IPPrefix> fresh = Ranges(1000, 200000);
  std::copy(fresh.begin(), fresh.end(), b.begin());
  const firewall::RuleAddresses sa = Typed(a), sb = Typed(b);
  kestrom::base::Context ctx;
  if (!applier.Replace(ctx, firewall::kBlock, "blocklist", 3389, sa).ok()) {
    state.SkipWithError("setup failed");
  }
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    kestrom::base::Error err =
        applier.Replace(ctx, firewall::kBlock, "blocklist", 3389, flip ? sb : sa);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ReplaceOnePercent)->Unit(benchmark::kMillisecond);

void BM_BanOwnTime(benchmark::State& state) {
  wfp::SetSystemStore(std::make_shared<wfp::FilterStore>());
  firewall::Manager fw(std::make_shared<firewall::filtersApplier>());
  fw.SetPorts("rdp", {3389});
  kestrom::base::Context ctx;
  std::vector<std::string> blocklist;
  for (const IPPrefix& p : Ranges(100000)) blocklist.push_back(p.String());
  if (!fw.ApplyGlobalBlock(ctx, blocklist).ok()) state.SkipWithError("setup failed");
  std::vector<std::string> bans;
  for (const IPPrefix& p : Ranges(1000, 300000)) bans.push_back(p.String());
  if (!fw.ApplyBans(ctx, "rdp", bans).ok()) state.SkipWithError("setup failed");
  std::vector<double> us;
  int next = 400000;
  for (auto _ : state) {
    // A new ban: the list with one more range (an expiry now and then
    // keeps the list at its size).
    bans.push_back(Ranges(1, next++)[0].String());
    if (bans.size() > 1100) bans.erase(bans.begin());
    const auto t0 = std::chrono::steady_clock::now();
    kestrom::base::Error err = fw.ApplyBans(ctx, "rdp", bans);
    const auto t1 = std::chrono::steady_clock::now();
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_BanOwnTime)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
