// The event reporter sits on the event path: Report must stay constant
// time whether it merges a repeat or drops the oldest ban report of a full
// queue.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "controlplane/reporter.h"

namespace {

using kestrom::controlplane::Reported;
using kestrom::controlplane::Reporter;

// Repeats spread over `range(0)` banned ranges, merged in place.
void BM_ReportRepeat(benchmark::State& state) {
  Reporter rep;
  std::vector<Reported> items;
  for (int64_t i = 0; i < state.range(0); ++i) {
    items.push_back(Reported{"", "10." + std::to_string(i % 256) + "." + std::to_string(i / 256) +
                                     ".0/24",
                             "rdp", "banned", i, 1, true});
  }
  size_t i = 0;
  for (auto _ : state) {
    rep.Report(items[i]);
    if (++i == items.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportRepeat)->Arg(1)->Arg(1000)->Arg(65536);

// Ban reports into a queue that is full: each one drops the oldest.
void BM_ReportBanFullQueue(benchmark::State& state) {
  Reporter rep(state.range(0));
  const Reported ban{"203.0.113.5", "203.0.113.0/24", "rdp", "threshold", 1, 5, false};
  for (int64_t i = 0; i < state.range(0); ++i) rep.Report(ban);
  for (auto _ : state) rep.Report(ban);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportBanFullQueue)->Arg(16)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
