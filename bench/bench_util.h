// Helpers shared by the benchmark programs: a console reporter that also
// remembers each benchmark's items per second, so a program can print the
// ratio between two of them at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace kestrom::bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  // Items per second of the first benchmark whose name starts with prefix.
  double Rate(const std::string& prefix) const {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(prefix, 0) == 0) return rate;
    }
    return 0;
  }
  void PrintRatio(const char* label, const std::string& fast, const std::string& slow) const {
    double a = Rate(fast), b = Rate(slow);
    if (a > 0 && b > 0) {
      std::printf("%s: %.3g/s vs %.3g/s, ratio %.0fx\n", label, a, b, a / b);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace kestrom::bench
