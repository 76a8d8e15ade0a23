// Engine benchmarks.
//
// M2: EvaluateAccess throughput with a 100k-range reputation feed and a
// 100k-range global blocklist (reputation with preemptive block on), a
// 1k-entry allow-list, and 1 M distinct public source addresses cycling;
// against a naive engine (string-keyed std::map windows, lists scanned by
// parsing every entry) written here for comparison.
//
// M3: allocated bytes per tracked address after 1 M distinct addresses
// failed once each, and peak allocated bytes while 10 M distinct addresses
// fail once each (1000 per simulated second) with PruneIdleWindows running
// every 60 simulated seconds. Measured with glibc's mallinfo2.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"
#include "events_core/address.h"

namespace {

using kestrom::base::IPAddr;
using kestrom::engine::Engine;
using kestrom::engine::Policy;
using kestrom::events::Event;

constexpr int kFeed = 100000;
constexpr int kAllow = 1000;
constexpr int kSources = 1000000;

std::string V4(uint32_t v) {
  return IPAddr::V4(v >> 24, v >> 16, v >> 8, v).String();
}

// A public IPv4 address spread over 11.0.0.0 - 99.255.255.255.
uint32_t PublicV4(std::mt19937_64& rng) {
  return (11u << 24) + static_cast<uint32_t>(rng() % (89ull << 24));
}

struct Inputs {
  std::vector<std::string> rep, global, allow;
  std::vector<std::string> sources;
  Inputs() {
    std::mt19937_64 rng(7);
    auto range = [&](int min_bits) {
      int bits = min_bits + static_cast<int>(rng() % (33 - min_bits));
      return V4(PublicV4(rng)) + "/" + std::to_string(bits);
    };
    for (int i = 0; i < kFeed; ++i) rep.push_back(range(20));
    for (int i = 0; i < kFeed; ++i) global.push_back(range(20));
    for (int i = 0; i < kAllow; ++i) allow.push_back(range(24));
    sources.reserve(kSources);
    for (int i = 0; i < kSources; ++i) sources.push_back(V4(PublicV4(rng)));
  }
};

Inputs& In() {
  static Inputs in;
  return in;
}

Policy BenchPolicy() {
  Policy p = kestrom::engine::DefaultPolicy();
  p.Reputation = {true, true};
  p.GlobalBlocklist.Enabled = true;
  p.Whitelist = In().allow;
  return p;
}

// One engine for every run of the benchmark, warmed up by one full cycle of
// the sources so the timed loop sees the steady state (every address
// already has a window, most of them stale) rather than the table growing.
struct WarmEngine {
  std::shared_ptr<std::atomic<int64_t>> now =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  std::unique_ptr<Engine> engine;
  size_t next = 0;

  WarmEngine() {
    Inputs& in = In();
    engine = std::make_unique<Engine>([n = now] { return n->load(std::memory_order_relaxed); },
                                      BenchPolicy());
    engine->ApplyReputationFeed(in.rep);
    engine->ApplyGlobalBlocklist(in.global);
    for (int i = 0; i < kSources; ++i) Step();
  }

  // One failure from the next source; 1000 failures per second.
  bool Step() {
    Inputs& in = In();
    int64_t t = 1'700'000'000 + static_cast<int64_t>(next / 1000);
    Event ev{in.sources[next % kSources], "rdp", 10, t};
    if (++next % 1000 == 0) now->store(t, std::memory_order_relaxed);
    return engine->EvaluateAccess(ev).NewBan;
  }
};

void BM_EvaluateAccess(benchmark::State& state) {
  static WarmEngine warm;
  int64_t bans = 0;
  for (auto _ : state) bans += warm.Step();
  state.counters["bans"] = static_cast<double>(bans);
  state.counters["windows"] = static_cast<double>(warm.engine->WindowCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateAccess)->MinTime(3.0);

// The naive engine: the same steps with plain containers.
class NaiveEngine {
 public:
  NaiveEngine(std::vector<std::string> allow, std::vector<std::string> rep,
              std::vector<std::string> global)
      : allow_(std::move(allow)), rep_(std::move(rep)), global_(std::move(global)) {}

  bool Evaluate(const Event& ev, int64_t now) {
    std::string ip = kestrom::events::NormalizeIP(ev.IP);
    if (!kestrom::events::IsPublicRoutableIP(ip)) return false;
    if (In(allow_, ip)) return false;
    std::optional<IPAddr> addr = IPAddr::Parse(ip);
    for (const auto& [cidr, end] : bans_) {
      if ((end == 0 || end > now) && kestrom::engine::parseNet(cidr)->Contains(*addr)) return false;
    }
    if (In(global_, ip) || In(rep_, ip)) {
      bans_[kestrom::engine::SubnetCIDR(ip)] = 0;
      return true;
    }
    std::vector<int64_t>& ts = windows_[ev.Service + "|" + ip];
    std::erase_if(ts, [&](int64_t x) { return x < ev.TSUnix - 600; });
    ts.push_back(ev.TSUnix);
    if (ts.size() < 5) return false;
    windows_.erase(ev.Service + "|" + ip);
    bans_[kestrom::engine::SubnetCIDR(ip)] = 0;
    return true;
  }

 private:
  static bool In(const std::vector<std::string>& list, const std::string& ip) {
    std::optional<IPAddr> addr = IPAddr::Parse(ip);
    for (const std::string& s : list) {
      std::optional<kestrom::engine::Net> n = kestrom::engine::parseNet(s);
      if (n && n->Contains(*addr)) return true;
    }
    return false;
  }
  std::vector<std::string> allow_, rep_, global_;
  std::map<std::string, int64_t> bans_;
  std::map<std::string, std::vector<int64_t>> windows_;
};

void BM_NaiveEvaluate(benchmark::State& state) {
  Inputs& in = In();
  NaiveEngine e(in.allow, in.rep, in.global);
  size_t i = 0;
  int64_t bans = 0;
  for (auto _ : state) {
    int64_t t = 1'700'000'000 + static_cast<int64_t>(i / 1000);
    Event ev{in.sources[i % kSources], "rdp", 10, t};
    bans += e.Evaluate(ev, t);
    ++i;
  }
  state.counters["bans"] = static_cast<double>(bans);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NaiveEvaluate)->MinTime(3.0);

// Bytes in use from malloc, large mmap-backed blocks included.
size_t Allocated() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// M3a: bytes per tracked address.
void BM_MemoryPerAddress(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> ips;
    ips.reserve(kSources);
    std::mt19937_64 rng(3);
    for (int i = 0; i < kSources; ++i) ips.push_back(V4(PublicV4(rng)));
    Policy p = kestrom::engine::DefaultPolicy();
    p.Threshold = {1000, 600};  // nobody is banned: every address is tracked
    size_t before = Allocated();
    auto e = std::make_unique<Engine>([] { return int64_t{1'700'000'000}; }, p);
    for (int i = 0; i < kSources; ++i) e->EvaluateAccess(Event{ips[i], "rdp", 10, 1'700'000'000});
    size_t after = Allocated();
    state.counters["windows"] = static_cast<double>(e->WindowCount());
    state.counters["bytes_per_address"] =
        static_cast<double>(after - before) / static_cast<double>(e->WindowCount());
  }
}
BENCHMARK(BM_MemoryPerAddress)->Iterations(1)->Unit(benchmark::kMillisecond);

// M3b: peak memory under a flood of 10 M distinct addresses with pruning.
void BM_FloodWithPruning(benchmark::State& state) {
  for (auto _ : state) {
    auto now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
    Policy p = kestrom::engine::DefaultPolicy();
    size_t base = Allocated();
    auto e = std::make_unique<Engine>([now] { return now->load(); }, p);
    size_t peak = 0, peak_first_quarter = 0;
    const int64_t total = 10'000'000;
    std::string ip;
    for (int64_t i = 0; i < total; ++i) {
      int64_t t = 1'700'000'000 + i / 1000;  // 1000 failures per second
      // Distinct addresses: walk 11.0.0.0 upwards, skipping nothing private
      // below 100.0.0.0 except what IsPublicRoutableIP drops anyway.
      ip = V4((11u << 24) + static_cast<uint32_t>(i));
      e->EvaluateAccess(Event{ip, "rdp", 10, t});
      if (i % 60000 == 59999) {  // every 60 simulated seconds
        now->store(t);
        e->PruneIdleWindows();
        size_t used = Allocated() - base;
        peak = std::max(peak, used);
        if (i < total / 4) peak_first_quarter = std::max(peak_first_quarter, used);
      }
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_first_quarter_MiB"] = static_cast<double>(peak_first_quarter) / (1 << 20);
    state.counters["windows_at_end"] = static_cast<double>(e->WindowCount());
  }
}
BENCHMARK(BM_FloodWithPruning)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  In();  // build the inputs outside the timed loops
  kestrom::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("EvaluateAccess vs naive engine", "BM_EvaluateAccess", "BM_NaiveEvaluate");
  benchmark::Shutdown();
  return 0;
}
