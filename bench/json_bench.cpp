// Parsing outside JSON: a wide object (the pipe's 1 MiB holds about
// 110,000 keys), a document at the nesting limit, a 20,000-deep one that is
// refused, and nlohmann's own ordered parser on the wide object for
// comparison (its per-key linear search makes wide objects quadratic).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

std::string WideObject(int keys) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void BM_ParseWideObject(benchmark::State& state) {
  std::string text = WideObject(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = kestrom::base::ParseJson(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(1000)->Arg(110000)->Unit(benchmark::kMillisecond);

void BM_LibraryOrderedParseWideObject(benchmark::State& state) {
  std::string text = WideObject(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = kestrom::base::Json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_LibraryOrderedParseWideObject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseNested(benchmark::State& state) {
  std::string text = Nested(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = kestrom::base::ParseJson(text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseNested)->Arg(64)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
