// Rule planning for large ban lists: the allow-list subtraction the engine
// does before handing bans to the firewall, then the chunk plan.
// Goal: 100,000 bans with a 1,000-entry allow-list in at most 20 ms
// (figures and how the typed path gets there: docs/performance.md).
//
// BM_SubtractAndPlan is the path in use: the engine hands parsed ranges,
// and their text is made once, when the rules are planned.
// BM_SubtractAndPlanText is the earlier path kept as the baseline: ranges
// turned into text by the subtraction, sorted as text, then parsed and
// cleaned again by the plan.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netip.h"
#include "engine/ranges.h"
#include "firewall/netsh.h"
#include "firewall/rules.h"

namespace {

using kestrom::base::IPAddr;
using kestrom::base::IPPrefix;

struct Fixture {
  std::vector<IPPrefix> bans;
  std::vector<IPPrefix> allow;
};

// 100,000 distinct bans (three quarters IPv4 /24 subnet bans, the rest IPv6
// /64s) and 1,000 allow entries: half are single addresses inside banned
// subnets (each splits its ban into pieces), half lie elsewhere.
const Fixture& MakeFixture() {
  static const Fixture f = [] {
    Fixture out;
    std::mt19937 rng(42);
    const int kBans = 100000, kAllow = 1000;
    for (int i = 0; i < kBans; ++i) {
      if (i % 4 != 3) {
        uint32_t net = (static_cast<uint32_t>(i) * 2654435761u) % 0xC0000000u + 0x01000000u;
        out.bans.emplace_back(IPAddr::V4(static_cast<uint8_t>(net >> 24),
                                         static_cast<uint8_t>(net >> 16),
                                         static_cast<uint8_t>(net >> 8), 0),
                              24);
      } else {
        std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
        uint32_t v = static_cast<uint32_t>(i);
        b[4] = static_cast<uint8_t>(v >> 24);
        b[5] = static_cast<uint8_t>(v >> 16);
        b[6] = static_cast<uint8_t>(v >> 8);
        b[7] = static_cast<uint8_t>(v);
        out.bans.emplace_back(IPAddr::V6(b), 64);
      }
    }
    for (int i = 0; i < kAllow; ++i) {
      if (i % 2 == 0) {
        const IPPrefix& ban = out.bans[rng() % out.bans.size()];
        std::array<uint8_t, 16> b = ban.addr().bytes();
        if (ban.is4()) {
          out.allow.emplace_back(IPAddr::V4(b[0], b[1], b[2], static_cast<uint8_t>(rng())), 32);
        } else {
          b[15] = static_cast<uint8_t>(rng());
          out.allow.emplace_back(IPAddr::V6(b), 128);
        }
      } else {
        out.allow.emplace_back(IPAddr::V4(203, 0, static_cast<uint8_t>(i % 256),
                                          static_cast<uint8_t>(i / 256)),
                               32);
      }
    }
    return out;
  }();
  return f;
}

void BM_SubtractAndPlan(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  size_t rules = 0, addresses = 0;
  for (auto _ : state) {
    std::vector<IPPrefix> list = kestrom::engine::subtractWhitelistNets(f.bans, f.allow);
    auto plan = kestrom::firewall::PlanRangeRules(kestrom::firewall::kBlock, "rdp", 3389, list);
    rules = plan.size();
    addresses = list.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["addresses"] = static_cast<double>(addresses);
}
BENCHMARK(BM_SubtractAndPlan)->Unit(benchmark::kMillisecond);

// The two halves of BM_SubtractAndPlan on their own.
void BM_Subtract100k(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  for (auto _ : state) {
    std::vector<IPPrefix> list = kestrom::engine::subtractWhitelistNets(f.bans, f.allow);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Subtract100k)->Unit(benchmark::kMillisecond);

void BM_PlanRanges100k(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  const std::vector<IPPrefix> list = kestrom::engine::subtractWhitelistNets(f.bans, f.allow);
  for (auto _ : state) {
    auto plan = kestrom::firewall::PlanRangeRules(kestrom::firewall::kBlock, "rdp", 3389, list);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanRanges100k)->Unit(benchmark::kMillisecond);

void BM_SubtractAndPlanText(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  size_t rules = 0, addresses = 0;
  for (auto _ : state) {
    std::vector<std::string> list = kestrom::engine::subtractWhitelist(f.bans, f.allow);
    auto plan = kestrom::firewall::PlanRules(kestrom::firewall::kBlock, "rdp", 3389, list);
    rules = plan.size();
    addresses = list.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["addresses"] = static_cast<double>(addresses);
}
BENCHMARK(BM_SubtractAndPlanText)->Unit(benchmark::kMillisecond);

void BM_PlanRules100k(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  std::vector<std::string> list;
  list.reserve(f.bans.size());
  for (const auto& b : f.bans) list.push_back(b.String());
  for (auto _ : state) {
    auto plan = kestrom::firewall::PlanRules(kestrom::firewall::kBlock, "rdp", 3389, list);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanRules100k)->Unit(benchmark::kMillisecond);

// An in-place update of a port that holds 100,000 addresses (100 full
// chunks): one ban expires and another arrives. Only the planning of the
// launches is timed (the shell applier then runs one "set rule"); its
// baseline is the full plan of BM_PlanRules100k.
void BM_InPlaceUpdate100k(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  std::vector<IPPrefix> now(f.bans.begin(), f.bans.end());
  auto before = kestrom::firewall::PlanRangeRules(kestrom::firewall::kBlock, "rdp", 3389, now);
  kestrom::firewall::chunkMemory memory;
  memory.Build(before);
  now.erase(now.begin() + 4321);
  now.emplace_back(IPAddr::V4(198, 51, 100, 0), 24);
  auto after = kestrom::firewall::PlanRangeRules(kestrom::firewall::kBlock, "rdp", 3389, now);
  size_t launches = 0;
  for (auto _ : state) {
    kestrom::firewall::chunkUpdate up = kestrom::firewall::planChunkUpdate(memory, after);
    launches = up.set.size() + up.add.size() + up.del.size();
    benchmark::DoNotOptimize(up);
  }
  state.counters["launches"] = static_cast<double>(launches);
}
BENCHMARK(BM_InPlaceUpdate100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
