// A live source whose subscription goes bad comes back without a gap: the
// reader ends on the first failed fetch, the retrying source subscribes
// again after the last record handed on, and the records written while it
// was broken are read once each. Run against the file channels (the
// stand-in of every build) with their injected faults.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "events/eventlog_source.h"
#include "platform/files/paths.h"
#include "events/retrying_source.h"
#include "testing/log/captured_log.h"
#include "testing/scratch_dir.h"

namespace kestrom::events {
namespace {

using namespace std::chrono_literals;

std::string Line4625(const std::string& ip, int record_id) {
  return "<Event><System><EventID>4625</EventID><EventRecordID>" + std::to_string(record_id) +
         "</EventRecordID></System><EventData><Data Name='LogonType'>10</Data>"
         "<Data Name='IpAddress'>" + ip + "</Data></EventData></Event>\n";
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr RetryPolicy kFast{1ms, 4ms, 0};

void EveryRecordOnce(const std::shared_ptr<platform::EventLog>& event_log, const std::string& dir,
                     uint32_t seed);

// Collects what a source's channel delivers, so steps can wait for it.
class Collector {
 public:
  Collector(const base::Context& ctx, std::shared_ptr<EventChannel> ch)
      : task_([this, ctx, ch] {
          while (auto ev = ch->Recv(ctx)) {
            std::lock_guard<std::mutex> lock(mu_);
            got_.push_back(ev->IP);
            cv_.notify_all();
          }
        }) {}
  // Waits until `n` events have arrived (the bound only ends a broken run).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::jthread task_;
};

struct Fault {
  const char* name;
  uint32_t code;
};
constexpr Fault kFaults[] = {
    {"stale", platform::kErrorEvtQueryResultStale},
    {"rpc server unavailable", platform::kRpcServerUnavailable},
    {"rpc call failed", platform::kRpcCallFailed},
    {"invalid handle", platform::kErrorInvalidHandle},
};

// The scenario on `log`, whose channels are the files under `dir`.
void BreakAndResume(const std::shared_ptr<platform::EventLog>& log, const std::string& dir,
                    const Fault& fault) {
  SCOPED_TRACE(fault.name);
  const std::string records = platform::FileChannelPath(dir, kRDPChannel);
  const std::string faults = platform::FileChannelPath(dir, kRDPChannel, ".fault");
  Write(records, Line4625("198.51.100.200", 90));  // before the start: never read
  std::filesystem::remove(faults);
  testing::CapturedLog lines;
  auto inner = std::make_shared<rdpSource>(log, lines.logf());
  RetryingSource source(inner, lines.logf(), kFast);
  std::vector<SourceHealth> health;
  std::mutex health_mu;
  source.OnHealthChange([&](const SourceHealth& h) {
    std::lock_guard<std::mutex> lock(health_mu);
    health.push_back(h);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto ch = source.Events(ctx);
  ASSERT_TRUE(ch.ok());
  Collector got(ctx, *ch);

  Append(records, Line4625("203.0.113.1", 100));
  ASSERT_EQ(got.WaitFor(1).size(), 1u);
  // The handle goes bad; the attacker goes on meanwhile.
  Write(faults, std::to_string(fault.code) + " #1");
  Append(records, Line4625("203.0.113.2", 101) + Line4625("203.0.113.3", 102));
  EXPECT_EQ(got.WaitFor(3),
            (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3"}));
  ASSERT_TRUE(lines.WaitForLine("source rdp is running again"));
  EXPECT_EQ(lines.Count("event reader rdp stopped: fetch records: EvtNext: "), 1u);
  EXPECT_EQ(lines.Count("source rdp ended; starting it again"), 1u);

  // The new subscription is healthy and goes on with new records only.
  Append(records, Line4625("203.0.113.4", 103));
  EXPECT_EQ(got.WaitFor(4), (std::vector<std::string>{"203.0.113.1", "203.0.113.2",
                                                      "203.0.113.3", "203.0.113.4"}));
  const SourceHealth now = source.Health();
  EXPECT_EQ(now.source, "rdp");
  EXPECT_TRUE(now.subscribed);
  EXPECT_EQ(now.retrying_since, 0);
  EXPECT_GT(now.last_record_time, 0);
  EXPECT_NE(now.last_error.find(std::to_string(fault.code)), std::string::npos) << now.last_error;
  cancel();
  std::lock_guard<std::mutex> lock(health_mu);
  ASSERT_EQ(health.size(), 3u) << "subscribed, stopped, subscribed again";
  EXPECT_TRUE(health[0].subscribed);
  EXPECT_FALSE(health[1].subscribed);
  EXPECT_GT(health[1].retrying_since, 0);
  EXPECT_TRUE(health[2].subscribed);
}

TEST(ResubscribeTest, RecordsWrittenWhileBrokenAreReadOnceAfterResubscribing) {
  for (const Fault& fault : kFaults) {
    testing::ScratchDir scratch("resubscribe");
    BreakAndResume(platform::FileEventLog(scratch.path()), scratch.path(), fault);
  }
}

#ifdef _WIN32
// Under Wine: the Windows code unchanged (wevtapi.dll loaded from the
// system directory) against the stand-in wevtapi.dll placed there, which
// answers EvtNext with the injected code as Windows does and honours
// EvtSubscribeStartAfterBookmark. Wine's own file is put back afterwards.
class StandInWevtapi {
 public:
  explicit StandInWevtapi(const std::string& channel_dir) {
    wchar_t sys[MAX_PATH] = {};
    GetSystemDirectoryW(sys, MAX_PATH);
    target_ = std::filesystem::path(sys) / "wevtapi.dll";
    saved_ = target_;
    saved_ += ".kestrom-saved";
    loaded_ = target_;
    loaded_ += ".kestrom-loaded";
    std::error_code ec;
    std::filesystem::remove(loaded_, ec);  // left by an earlier run
    // A saved copy left by an interrupted run is Wine's file: keep it.
    if (!std::filesystem::exists(saved_, ec)) std::filesystem::rename(target_, saved_, ec);
    std::filesystem::copy_file(
        std::filesystem::path(platform::ExecutableDir()) / "standin" / "wevtapi.dll", target_,
        std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    dir_file_ = target_;
    dir_file_ += ".dir";
    std::ofstream(dir_file_, std::ios::binary | std::ios::trunc) << channel_dir << "\n";
  }
  ~StandInWevtapi() {
    std::error_code ec;
    std::filesystem::remove(dir_file_, ec);
    // This process keeps the stand-in loaded, so it cannot be deleted; it
    // is moved aside (and removed by the next run) to put Wine's back.
    std::filesystem::rename(target_, loaded_, ec);
    EXPECT_FALSE(ec) << "stand-in wevtapi.dll not moved aside: " << ec.message();
    std::filesystem::rename(saved_, target_, ec);
    EXPECT_FALSE(ec) << "Wine's wevtapi.dll not put back: " << ec.message();
  }

 private:
  std::filesystem::path target_, saved_, loaded_, dir_file_;
};

TEST(ResubscribeWineTest, StandInWevtapiResubscribesAfterItsBookmark) {
  testing::ScratchDir scratch("resubscribe-wine");
  StandInWevtapi dll(scratch.path());
  for (const Fault& fault : kFaults) {
    BreakAndResume(platform::SystemEventLog(), scratch.path(), fault);
  }
  for (uint32_t seed : {5u, 6u}) {
    for (const char* name : {"Security.xml", "Security.fault", "Security.subscribe-fault"}) {
      std::filesystem::remove(scratch.Join(name));
    }
    EveryRecordOnce(platform::SystemEventLog(), scratch.path(), seed);
  }
  // Every subscription was closed before its signal event.
  EXPECT_FALSE(std::filesystem::exists(scratch.Join("wevtapi-standin.log")))
      << "the stand-in saw a signal event closed before its subscription";
}
#endif

// The Event Log service is down for a while: the fetch fails, subscribing
// fails too until it is back; then the records of the outage are read.
TEST(ResubscribeTest, ServiceDownThenBackReadsTheOutagesRecords) {
  testing::ScratchDir scratch("resubscribe-down");
  const std::string records = platform::FileChannelPath(scratch.path(), kRDPChannel);
  const std::string faults = platform::FileChannelPath(scratch.path(), kRDPChannel, ".fault");
  const std::string down =
      platform::FileChannelPath(scratch.path(), kRDPChannel, ".subscribe-fault");
  testing::CapturedLog log;
  auto inner = std::make_shared<rdpSource>(platform::FileEventLog(scratch.path()), log.logf());
  RetryingSource source(inner, log.logf(), kFast);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SourceHealth> health;
  source.OnHealthChange([&](const SourceHealth& h) {
    std::lock_guard<std::mutex> lock(mu);
    health.push_back(h);
    cv.notify_all();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto ch = source.Events(ctx);
  ASSERT_TRUE(ch.ok());
  Collector got(ctx, *ch);
  Append(records, Line4625("203.0.113.1", 7));
  ASSERT_EQ(got.WaitFor(1).size(), 1u);
  Write(down, "1722");
  Write(faults, "1717");
  Append(records, Line4625("203.0.113.2", 8));
  {
    // The resubscription is refused while the service is down.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] {
      return !health.empty() && !health.back().subscribed &&
             health.back().last_error.find("(code 1722)") != std::string::npos;
    }));
    EXPECT_GT(health.back().retrying_since, 0);
  }
  std::filesystem::remove(down);
  EXPECT_EQ(got.WaitFor(2), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  EXPECT_TRUE(log.WaitForLine("source rdp is running again"));
  cancel();
}

// A cleared channel numbers its records afresh: they are new records, not
// repeats, and a break after the clear resumes after the last one read.
TEST(ResubscribeTest, ClearedChannelIsReadAfreshAndResumedAfterItsNewRecords) {
  testing::ScratchDir scratch("resubscribe-cleared");
  const std::string records = platform::FileChannelPath(scratch.path(), kRDPChannel);
  const std::string faults = platform::FileChannelPath(scratch.path(), kRDPChannel, ".fault");
  testing::CapturedLog log;
  auto inner = std::make_shared<rdpSource>(platform::FileEventLog(scratch.path()), log.logf());
  RetryingSource source(inner, log.logf(), kFast);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto ch = source.Events(ctx);
  ASSERT_TRUE(ch.ok());
  Collector got(ctx, *ch);
  Append(records, Line4625("203.0.113.1", 500) + Line4625("203.0.113.2", 501));
  ASSERT_EQ(got.WaitFor(2).size(), 2u);
  Write(records, Line4625("203.0.113.3", 1));  // cleared, then one new record
  ASSERT_EQ(got.WaitFor(3).size(), 3u);
  Write(faults, "15011");
  Append(records, Line4625("203.0.113.4", 2) + Line4625("203.0.113.5", 3));
  EXPECT_EQ(got.WaitFor(5), (std::vector<std::string>{"203.0.113.1", "203.0.113.2",
                                                      "203.0.113.3", "203.0.113.4",
                                                      "203.0.113.5"}));
  cancel();
}

// Invariant: every record appended after the source started is handed on
// exactly once and in order, whatever faults break its subscriptions and
// whenever they strike (between the reader's fetches, mid-batch, during
// an outage in which subscribing fails). Random interleavings of appends,
// faults and outages, the reader running freely beside them.
// One run on `log`, whose channels are the files under `dir` (empty).
void EveryRecordOnce(const std::shared_ptr<platform::EventLog>& event_log, const std::string& dir,
                     uint32_t seed) {
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string records = platform::FileChannelPath(dir, kRDPChannel);
    const std::string faults = platform::FileChannelPath(dir, kRDPChannel, ".fault");
    const std::string down = platform::FileChannelPath(dir, kRDPChannel, ".subscribe-fault");
    testing::CapturedLog log;
    auto inner = std::make_shared<rdpSource>(event_log, log.logf());
    RetryingSource source(inner, log.logf(), kFast);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto ch = source.Events(ctx);
    ASSERT_TRUE(ch.ok());
    Collector got(ctx, *ch);
    const uint32_t codes[] = {platform::kErrorEvtQueryResultStale, platform::kRpcUnknownInterface,
                              platform::kRpcServerUnavailable, platform::kRpcCallFailed,
                              platform::kRpcCallFailedDidNotExecute, platform::kErrorInvalidHandle};
    std::vector<std::string> want;
    int next_id = 1;
    int tag = 0;
    bool is_down = false;
    auto append = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i, ++next_id) {
        const std::string ip = "203.0." + std::to_string(next_id / 250) + "." +
                               std::to_string(next_id % 250 + 1);
        want.push_back(ip);
        text += Line4625(ip, next_id);
      }
      Append(records, text);
    };
    // The first record shows the source is running before anything breaks.
    append(1);
    ASSERT_EQ(got.WaitFor(1).size(), 1u);
    for (int op = 0; op < 40; ++op) {
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2:
          append(1 + static_cast<int>(rng() % 70));  // up to a batch and more
          break;
        case 3:
          Write(faults, std::to_string(codes[rng() % std::size(codes)]) + " #" +
                            std::to_string(++tag));
          break;
        case 4:
          if (is_down) {
            std::filesystem::remove(down);
          } else {
            Write(down, "1722");
          }
          is_down = !is_down;
          break;
        default:
          // Let the reader catch up now and then, so faults also meet an
          // idle subscription.
          if (!is_down) got.WaitFor(want.size());
          break;
      }
    }
    if (is_down) std::filesystem::remove(down);
    const std::vector<std::string> all = got.WaitFor(want.size());
    ASSERT_GE(all.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + want.size()), want);
    // Nothing more than that: a marker is the very next event.
    append(1);
    const std::vector<std::string> last = got.WaitFor(want.size());
    EXPECT_EQ(last, want);
    cancel();
  }
}

TEST(ResubscribeTest, PropertyEveryRecordOnceUnderRandomFaults) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    testing::ScratchDir scratch("resubscribe-property");
    EveryRecordOnce(platform::FileEventLog(scratch.path()), scratch.path(), seed);
  }
}

// The same record delivered twice (a replay around the bookmark) counts
// once; records without an id are never dropped.
TEST(RecordMarkTest, AdmitsEachRecordIdOnceAndMarksTheLast) {
  RecordMark mark;
  auto rec = [](const std::string& id) {
    return "<Event><System><EventRecordID>" + id + "</EventRecordID></System></Event>";
  };
  EXPECT_FALSE(mark.Last().has_value());
  EXPECT_TRUE(mark.Admit(rec("10")));
  EXPECT_FALSE(mark.Admit(rec("10")));
  EXPECT_TRUE(mark.Admit(rec("3")));
  EXPECT_EQ(mark.Last(), 3u);
  for (const std::string& odd : {std::string(""), std::string("-1"), std::string("12x"),
                                 std::string(30, '9')}) {
    EXPECT_TRUE(mark.Admit(rec(odd))) << odd;
    EXPECT_TRUE(mark.Admit(rec(odd))) << odd;
  }
  EXPECT_TRUE(mark.Admit("<Event/>"));
  EXPECT_EQ(mark.Last(), 3u);
  // Bounded: the oldest ids are forgotten.
  for (uint64_t i = 1000; i < 1000 + kRecordMarkIds; ++i) {
    ASSERT_TRUE(mark.Admit(rec(std::to_string(i))));
  }
  EXPECT_TRUE(mark.Admit(rec("10")));
  EXPECT_FALSE(mark.Admit(rec(std::to_string(1000 + kRecordMarkIds - 1))));
}

}  // namespace
}  // namespace kestrom::events
