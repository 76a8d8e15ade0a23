// Detection latency: from a failed logon appended to the Security channel
// to the first firewall tool launch, through the real reader (rdpSource and
// its Event Log loop), protector, engine and firewall manager.
//
// The boundary at each end:
//   - the channel is an in-memory Event Log whose signal wakes the reader
//     at once, and which notes when the reader fetches each record (Next);
//   - the firewall applier notes when Replace is entered, which is where
//     the real applier launches netsh.
// Two figures per ban, over 1,000 attackers (each in its own /24), the
// record that crosses the threshold being timed:
//   reader_wait: append -> fetched by the reader (the wake-up of the
//                reader's wait on the channel's signal, not our code);
//   own:         fetched -> tool launch (parse, evaluate, plan, queue, and
//                the firewall writer's hand-off).
// p50 and p99 of both are reported as counters, in microseconds.
//
// BM_Flood feeds the same pipeline a million distinct attackers (each in
// its own /24, five failures each, so every one is banned) as fast as the
// reader takes them, and reports events/s, bans/s, firewall writes/s after
// coalescing, the process's peak memory growth and the detection->write
// latency of every ban (from the reader's fetch of the record that crossed
// the threshold to the write whose rule set first holds the ban).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "engine/engine.h"
#include "engine/policy.h"
#include "events/eventlog_source.h"
#include "firewall/manager.h"
#include "platform/eventlog/event_log.h"
#include "runtime/protector.h"

namespace {

using namespace kestrom;
using Clock = std::chrono::steady_clock;

// A record's XML rendered into the reader's buffer as EvtRender does:
// UTF-16 with its terminator, or "insufficient buffer" with the size needed.
platform::EventRenderResult RenderInto(const std::string& xml, std::span<char16_t> buffer) {
  platform::EventRenderResult r;
  std::u16string text = platform::Utf8ToUtf16(xml);
  text.push_back(u'\0');
  r.bytes_used = static_cast<uint32_t>(text.size() * 2);
  if (text.size() > buffer.size()) {
    r.error_code = platform::kErrorInsufficientBuffer;
    return r;
  }
  std::copy(text.begin(), text.end(), buffer.begin());
  r.ok = true;
  return r;
}

// One channel; records are fetched in order and each fetch is timed.
class TimedLog : public platform::EventLog {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> pending;
    bool signaled = false;
    std::map<platform::EventRecordHandle, std::string> open;
    platform::EventRecordHandle last = 0;
    Clock::time_point fetched;  // when the last record was handed out
  };

  void Push(std::string xml) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->pending.push_back(std::move(xml));
    s_->signaled = true;
    s_->cv.notify_all();
  }
  Clock::time_point Fetched() {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->fetched;
  }

  base::Result<std::unique_ptr<platform::EventLogSubscription>> Subscribe(
      const std::string&, const std::string&) override {
    return std::unique_ptr<platform::EventLogSubscription>(new Sub(s_));
  }

 private:
  class Sub : public platform::EventLogSubscription {
   public:
    explicit Sub(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    platform::EventWaitResult Wait(int timeout_ms) override {
      std::unique_lock<std::mutex> lock(s_->mu);
      if (!s_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return s_->signaled; })) {
        return platform::EventWaitResult::kTimeout;
      }
      s_->signaled = false;
      return platform::EventWaitResult::kSignaled;
    }
    base::Result<size_t> Next(std::span<platform::EventRecordHandle> slots, int) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      size_t n = 0;
      while (n < slots.size() && !s_->pending.empty()) {
        s_->open[++s_->last] = std::move(s_->pending.front());
        s_->pending.pop_front();
        slots[n++] = s_->last;
      }
      if (n > 0) s_->fetched = Clock::now();
      return n;
    }
    platform::EventRenderResult Render(platform::EventRecordHandle record,
                                       std::span<char16_t> buffer) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      return RenderInto(s_->open[record], buffer);
    }
    void CloseRecord(platform::EventRecordHandle record) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->open.erase(record);
    }
    void Close() override {}

   private:
    std::shared_ptr<Shared> s_;
  };

  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// Plans the rules as the shell applier does and notes when each write
// reaches the tool boundary; launches nothing.
class TimedApplier : public firewall::Applier {
 public:
  base::Result<std::vector<std::string>> Read(const base::Context&, const firewall::Direction&,
                                              const std::string&, int64_t) override {
    return std::vector<std::string>{};
  }
  base::Error Replace(const base::Context&, const firewall::Direction& direction,
                      const std::string& category, int64_t port,
                      const firewall::RuleAddresses& addresses) override {
    auto rules = addresses.typed
                     ? firewall::PlanRangeRules(direction, category, port, addresses.nets)
                     : firewall::PlanRules(direction, category, port, addresses.texts);
    benchmark::DoNotOptimize(rules);
    std::lock_guard<std::mutex> lock(mu_);
    launched_ = Clock::now();
    ++writes_;
    cv_.notify_all();
    return {};
  }
  // Waits for the write after `seen` writes and returns its time.
  Clock::time_point WaitWrite(int64_t seen) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return writes_ > seen; });
    return launched_;
  }
  int64_t Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point launched_;
  int64_t writes_ = 0;
};

std::string FailedLogon(const std::string& ip) {
  return "<Event><System><EventID>4625</EventID></System><EventData>"
         "<Data Name='TargetUserName'>administrator</Data><Data Name='LogonType'>10</Data>"
         "<Data Name='IpAddress'>" +
         ip + "</Data></EventData></Event>";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_DetectionLatency(benchmark::State& state) {
  const int64_t sources = state.range(0);
  std::vector<double> own, wait;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = std::make_shared<TimedLog>();
    auto applier = std::make_shared<TimedApplier>();
    auto fw = std::make_shared<firewall::Manager>(applier);
    fw->SetPorts("rdp", {3389});
    engine::Policy policy = engine::DefaultPolicy();
    auto eng = engine::Engine::New(
        [] { return std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count(); },
        policy);
    auto protector = std::make_shared<runtime::Protector>(eng, fw, nullptr, base::Logf());
    protector->AddSource(std::make_shared<events::rdpSource>(log));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread runner([&, ctx = ctx] { (void)protector->Run(ctx); });
    const int64_t threshold = 5;
    state.ResumeTiming();

    for (int64_t s = 0; s < sources; ++s) {
      // Public addresses (reserved ranges are never banned), one /24 each.
      const std::string ip =
          "81." + std::to_string(s / 256) + "." + std::to_string(s % 256) + ".7";
      const std::string record = FailedLogon(ip);
      const int64_t before = applier->Writes();
      for (int64_t i = 0; i + 1 < threshold; ++i) log->Push(record);
      const Clock::time_point pushed = Clock::now();
      log->Push(record);
      const Clock::time_point launched = applier->WaitWrite(before);
      const Clock::time_point fetched = log->Fetched();
      wait.push_back(std::chrono::duration<double, std::micro>(fetched - pushed).count());
      own.push_back(std::chrono::duration<double, std::micro>(launched - fetched).count());
    }

    state.PauseTiming();
    cancel();
    runner.join();
    state.ResumeTiming();
  }
  state.counters["own_p50_us"] = Percentile(own, 0.50);
  state.counters["own_p99_us"] = Percentile(own, 0.99);
  state.counters["reader_wait_p50_us"] = Percentile(wait, 0.50);
  state.counters["reader_wait_p99_us"] = Percentile(wait, 0.99);
  state.SetItemsProcessed(state.iterations() * sources);
}
BENCHMARK(BM_DetectionLatency)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A channel that makes its records as the reader asks for them (five
// failures of each attacker in turn), so a flood of millions of records
// holds no memory of its own, and notes when each threshold record was
// fetched.
class FloodLog : public platform::EventLog {
 public:
  static constexpr int64_t kPerAttacker = 5;
  explicit FloodLog(int64_t attackers)
      : total_(attackers * kPerAttacker), fetched_(static_cast<size_t>(attackers)) {}

  static std::string Address(int64_t attacker) {
    uint32_t v = (11u << 24) + static_cast<uint32_t>(attacker) * 256u + 7u;
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
  }
  Clock::time_point FetchedThreshold(int64_t attacker) const {
    return fetched_[static_cast<size_t>(attacker)];
  }
  int64_t Handed() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }

  base::Result<std::unique_ptr<platform::EventLogSubscription>> Subscribe(
      const std::string&, const std::string&) override {
    return std::unique_ptr<platform::EventLogSubscription>(new Sub(this));
  }

 private:
  class Sub : public platform::EventLogSubscription {
   public:
    explicit Sub(FloodLog* log) : log_(log) {}
    platform::EventWaitResult Wait(int timeout_ms) override {
      std::unique_lock<std::mutex> lock(log_->mu_);
      if (log_->next_ < log_->total_) return platform::EventWaitResult::kSignaled;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 50)));
      return platform::EventWaitResult::kTimeout;
    }
    base::Result<size_t> Next(std::span<platform::EventRecordHandle> slots, int) override {
      std::lock_guard<std::mutex> lock(log_->mu_);
      size_t n = 0;
      const Clock::time_point now = Clock::now();
      while (n < slots.size() && log_->next_ < log_->total_) {
        int64_t r = log_->next_++;
        if (r % kPerAttacker == kPerAttacker - 1) {
          log_->fetched_[static_cast<size_t>(r / kPerAttacker)] = now;
        }
        slots[n++] = static_cast<platform::EventRecordHandle>(r + 1);
      }
      return n;
    }
    platform::EventRenderResult Render(platform::EventRecordHandle record,
                                       std::span<char16_t> buffer) override {
      int64_t attacker = (static_cast<int64_t>(record) - 1) / kPerAttacker;
      return RenderInto(FailedLogon(Address(attacker)), buffer);
    }
    void CloseRecord(platform::EventRecordHandle) override {}
    void Close() override {}

   private:
    FloodLog* log_;
  };

  std::mutex mu_;
  const int64_t total_;
  int64_t next_ = 0;  // Guarded by mu_.
  // Written under mu_ before the record is handed on; read after the write
  // that holds the ban, which the reader's hand-off orders after it.
  std::vector<Clock::time_point> fetched_;
};

// Notes every write's time and how many ranges it held.
class CountingApplier : public firewall::Applier {
 public:
  base::Result<std::vector<std::string>> Read(const base::Context&, const firewall::Direction&,
                                              const std::string&, int64_t) override {
    return std::vector<std::string>{};
  }
  base::Error Replace(const base::Context&, const firewall::Direction& direction,
                      const std::string& category, int64_t port,
                      const firewall::RuleAddresses& addresses) override {
    auto rules = addresses.typed
                     ? firewall::PlanRangeRules(direction, category, port, addresses.nets)
                     : firewall::PlanRules(direction, category, port, addresses.texts);
    benchmark::DoNotOptimize(rules);
    std::lock_guard<std::mutex> lock(mu_);
    int64_t n = static_cast<int64_t>(addresses.typed ? addresses.nets.size() : addresses.texts.size());
    writes_.push_back({Clock::now(), n});
    cv_.notify_all();
    return {};
  }
  void WaitFor(int64_t ranges) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !writes_.empty() && writes_.back().second >= ranges; });
  }
  std::vector<std::pair<Clock::time_point, int64_t>> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, int64_t>> writes_;
};

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Flood(benchmark::State& state) {
  const int64_t attackers = state.range(0);
  for (auto _ : state) {
    auto log = std::make_shared<FloodLog>(attackers);
    auto applier = std::make_shared<CountingApplier>();
    auto fw = std::make_shared<firewall::Manager>(applier);
    fw->SetPorts("rdp", {3389});
    auto eng = engine::Engine::New(
        [] { return std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count(); },
        engine::DefaultPolicy());
    auto protector = std::make_shared<runtime::Protector>(eng, fw, nullptr, base::Logf());
    protector->AddSource(std::make_shared<events::rdpSource>(log));
    const long rss_before = PeakRssKiB();
    const Clock::time_point start = Clock::now();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread runner([&, ctx = ctx] { (void)protector->Run(ctx); });
    applier->WaitFor(attackers);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    cancel();
    runner.join();

    // Ban k is the k-th range written (every attacker has its own /24 and
    // bans never lapse here), so the first write holding at least k+1
    // ranges is the one that enforced it.
    std::vector<double> latency;
    latency.reserve(static_cast<size_t>(attackers));
    int64_t covered = 0;
    auto writes = applier->Writes();
    for (const auto& [at, n] : writes) {
      for (; covered < std::min(n, attackers); ++covered) {
        latency.push_back(
            std::chrono::duration<double, std::micro>(at - log->FetchedThreshold(covered)).count());
      }
    }
    state.counters["events_per_s"] = static_cast<double>(attackers * FloodLog::kPerAttacker) / secs;
    state.counters["bans_per_s"] = static_cast<double>(attackers) / secs;
    state.counters["writes"] = static_cast<double>(writes.size());
    state.counters["writes_per_s"] = static_cast<double>(writes.size()) / secs;
    state.counters["detect_to_write_p50_us"] = Percentile(latency, 0.50);
    state.counters["detect_to_write_p99_us"] = Percentile(latency, 0.99);
    state.counters["peak_rss_growth_MiB"] =
        static_cast<double>(PeakRssKiB() - rss_before) / 1024.0;
  }
}
BENCHMARK(BM_Flood)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
