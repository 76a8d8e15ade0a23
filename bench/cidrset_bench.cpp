// CIDRSet membership at 100k and 1M members (80 % IPv4, 20 % IPv6, mixed
// prefix lengths, half the probes hitting), against a linear scan over the
// same members.
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/ranges.h"

namespace {

using kestrom::base::IPAddr;
using kestrom::engine::CIDRSet;
using kestrom::engine::Net;

constexpr int kProbes = 1 << 16;

struct Fixture {
  CIDRSet set;
  std::vector<Net> members;
  std::vector<IPAddr> probes4;  // IPv4 only, half hits
  std::vector<std::string> probes4_text;
  std::vector<IPAddr> probes_mixed;

  explicit Fixture(int members_count) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < members_count; ++i) {
      IPAddr a = RandomAddr(rng, i % 5 != 0);
      int bits = a.is4() ? 16 + static_cast<int>(rng() % 17) : 32 + static_cast<int>(rng() % 97);
      Net n(a, bits);
      set.Add(n.String());
      members.push_back(n);
    }
    for (int i = 0; i < kProbes; ++i) {
      probes4.push_back(Probe(rng, true));
      probes4_text.push_back(probes4.back().String());
      probes_mixed.push_back(Probe(rng, i % 5 != 0));
    }
  }

  static IPAddr RandomAddr(std::mt19937_64& rng, bool v4) {
    uint64_t r = rng();
    if (v4) return IPAddr::V4(r >> 24, r >> 16, r >> 8, r);
    std::array<uint8_t, 16> b{};
    b[0] = 0x20;
    b[1] = 0x01;
    for (int i = 2; i < 16; ++i) b[i] = static_cast<uint8_t>(rng());
    return IPAddr::V6(b);
  }

  // Half the probes inside a random member, half outside every member.
  IPAddr Probe(std::mt19937_64& rng, bool v4) {
    bool hit = rng() % 2 == 0;
    for (;;) {
      IPAddr a = RandomAddr(rng, v4);
      if (hit) {
        const Net* n = nullptr;
        while (n == nullptr || n->is4() != v4) n = &members[rng() % members.size()];
        for (int b = 0; b < n->bits(); ++b) a = a.WithBit(b, n->addr().Bit(b));
      }
      if (set.Contains(a) == hit) return a;
    }
  }
};

Fixture& F(int64_t members) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[members];
  if (!f) f = std::make_unique<Fixture>(static_cast<int>(members));
  return *f;
}

void BM_CIDRSetContainsV4(benchmark::State& state) {
  Fixture& f = F(state.range(0));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.set.Contains(f.probes4[i++ & (kProbes - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CIDRSetContainsV4)->Arg(100000)->Arg(1000000);

void BM_CIDRSetContainsV4Text(benchmark::State& state) {
  Fixture& f = F(state.range(0));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.set.Contains(std::string_view(f.probes4_text[i++ & (kProbes - 1)]));
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CIDRSetContainsV4Text)->Arg(100000)->Arg(1000000);

void BM_CIDRSetContainsMixed(benchmark::State& state) {
  Fixture& f = F(state.range(0));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.set.Contains(f.probes_mixed[i++ & (kProbes - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CIDRSetContainsMixed)->Arg(100000)->Arg(1000000);

void BM_LinearScanV4(benchmark::State& state) {
  Fixture& f = F(state.range(0));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const IPAddr& ip = f.probes4[i++ & (kProbes - 1)];
    bool found = false;
    for (const Net& n : f.members) {
      if (n.Contains(ip)) {
        found = true;
        break;
      }
    }
    hits += found;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinearScanV4)->Arg(100000)->Arg(1000000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  F(100000);  // build outside the timed loops
  F(1000000);
  kestrom::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("CIDRSet.Contains vs linear scan, IPv4, 100k members",
                      "BM_CIDRSetContainsV4/100000", "BM_LinearScanV4/100000");
  reporter.PrintRatio("CIDRSet.Contains vs linear scan, IPv4, 1M members",
                      "BM_CIDRSetContainsV4/1000000", "BM_LinearScanV4/1000000");
  benchmark::Shutdown();
  return 0;
}
