// The Event Log reader against the scripted fake (Wine's EvtSubscribe is a
// stub, so this is how the loop runs in both builds).
#include "events/eventlog_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "base/util.h"
#include "platform/files/paths.h"
#include "testing/eventlog/fake_event_log.h"
#include "testing/log/captured_log.h"
#include "testing/scratch_dir.h"

namespace kestrom::events {
namespace {

using testing::FakeEventLog;
using W = platform::EventWaitResult;

std::string Rdp(const std::string& ip, const std::string& type = "10",
                const std::string& padding = "") {
  return "<Event><System><EventID>4625</EventID></System><EventData>" + padding +
         "<Data Name='LogonType'>" + type + "</Data><Data Name='IpAddress'>" + ip +
         "</Data></EventData></Event>";
}

// Receives the next event, failing the test after `ms`.
std::optional<Event> RecvWithin(EventChannel& ch, int ms = 5000) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::Duration(ms));
  auto ev = ch.Recv(ctx);
  cancel();
  return ev;
}

TEST(EventLogSourceTest, SourcesSubscribeWithTheirChannelAndQuery) {
  auto log = std::make_shared<FakeEventLog>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    rdpSource rdp(log);
    mssqlSource mssql(log);
    EXPECT_EQ(rdp.Name(), "rdp");
    EXPECT_EQ(mssql.Name(), "mssql");
    ASSERT_TRUE(rdp.Events(ctx).ok());
    ASSERT_TRUE(mssql.Events(ctx).ok());
    cancel();
  }
  EXPECT_EQ(log->With([](auto& s) { return s.subscriptions; }),
            (std::vector<std::string>{
                "Security|*[System[(EventID=4625)] and (EventData[Data[@Name='LogonType']='10'] "
                "or EventData[Data[@Name='LogonType']='3'])]",
                "Application|*[System[(EventID=18456)]]"}));
}

TEST(EventLogSourceTest, SubscribeFailureStartsNothing) {
  auto log = std::make_shared<FakeEventLog>();
  log->FailSubscribe(base::Error::New("EvtSubscribe Security: access denied"));
  rdpSource rdp(log);
  auto r = rdp.Events(base::Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "EvtSubscribe Security: access denied");
}

TEST(EventLogSourceTest, DeliversAcceptedEventsInOrderWithReadTime) {
  auto log = std::make_shared<FakeEventLog>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  rdpSource rdp(log);
  auto ch = rdp.Events(ctx);
  ASSERT_TRUE(ch.ok());
  int64_t before = base::NowUnix();
  log->Push(Rdp("203.0.113.7"));
  log->Push(Rdp("203.0.113.8", "2"));   // logon type rejected
  log->Push(Rdp("192.168.1.20"));       // private: rejected
  log->Push(Rdp("198.51.100.4", "3"));
  auto a = RecvWithin(**ch);
  auto b = RecvWithin(**ch);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->IP, "203.0.113.7");
  EXPECT_EQ(a->LogonType, 10);
  EXPECT_EQ(b->IP, "198.51.100.4");
  EXPECT_EQ(b->LogonType, 3);
  EXPECT_GE(a->TSUnix, before);
  EXPECT_LE(b->TSUnix, base::NowUnix());
  cancel();
  EXPECT_FALSE(RecvWithin(**ch));  // closed
  log->With([](auto& s) {
    EXPECT_TRUE(s.open.empty()) << "every record handle closed";
    EXPECT_EQ(s.batch_sizes.front(), 64u);
  });
}

TEST(EventLogSourceTest, LargeRecordGrowsTheBufferOnceAndKeepsIt) {
  auto log = std::make_shared<FakeEventLog>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  rdpSource rdp(log);
  auto ch = rdp.Events(ctx);
  ASSERT_TRUE(ch.ok());
  std::string big = Rdp("203.0.113.7", "10", std::string(40 * 1024, ' '));
  log->Push(big);
  log->Push(Rdp("203.0.113.8"));
  ASSERT_TRUE(RecvWithin(**ch));
  ASSERT_TRUE(RecvWithin(**ch));
  cancel();
  size_t grown = big.size() + 1 + 2;  // ASCII: one unit per byte, the NUL, two spare
  EXPECT_EQ(log->With([](auto& s) { return s.render_buffers; }),
            (std::vector<size_t>{16384, grown, grown}));
}

TEST(EventLogSourceTest, CancelWhileHandingOverClosesWithoutDelivering) {
  auto log = std::make_shared<FakeEventLog>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The parser tells when the reader holds its first event and is about to
  // hand it over; nobody receives, so the hand-off can only end by cancel.
  std::promise<void> handing_over;
  std::once_flag once;
  auto r = subscribeEventLog(ctx, log, kRDPChannel, kRDPQuery,
                             [&](std::string_view xml, int64_t now) {
                               std::call_once(once, [&] { handing_over.set_value(); });
                               return ParseRDP4625(xml, now);
                             });
  ASSERT_TRUE(r.ok());
  log->Push(Rdp("203.0.113.7"));
  log->Push(Rdp("203.0.113.8"));
  handing_over.get_future().wait();
  cancel();
  r->task.join();
  ASSERT_TRUE(r->events->closed());
  EXPECT_FALSE(r->events->TryRecv());
  log->With([](auto& s) {
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.calls.back(), "close");
    EXPECT_TRUE(s.open.empty()) << "the unread handle of the batch is released";
    EXPECT_EQ(s.render_buffers.size(), 1u);
  });
}

TEST(EventLogSourceTest, WaitFailuresOnlyDelay) {
  auto log = std::make_shared<FakeEventLog>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  mssqlSource mssql(log);
  auto ch = mssql.Events(ctx);
  ASSERT_TRUE(ch.ok());
  log->QueueWait(W::kFailed);
  log->QueueWait(W::kOther);
  log->Push("<Provider Name='MSSQLSERVER'/><Data>x</Data><Data> [CLIENT: 198.51.100.23]</Data>");
  auto ev = RecvWithin(**ch);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (Event{"198.51.100.23", "mssql", 0, ev->TSUnix}));
  // A record whose signal was missed arrives with the next timed-out wait.
  log->PushSilently("<Provider Name='MSSQL$SQLEXPRESS'/><Data> [CLIENT: 198.51.100.24]</Data>");
  ev = RecvWithin(**ch, 3000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->IP, "198.51.100.24");
  cancel();
}

// Ends a reader's context when a test leaves, so a failing check never
// leaves the test waiting for a reader that does not end by itself.
struct EndOnExit {
  base::CancelFunc cancel;
  ~EndOnExit() { cancel(); }
};

// A subscription that has gone bad answers every fetch with the same error
// (a log rollover: STALE; an Event Log restart: RPC errors or an invalid
// handle). Waiting on it again would read nothing for ever: the reader
// ends, says why, and closes its queue so the source is subscribed anew.
TEST(EventLogSourceTest, BadSubscriptionEndsTheReaderWithALoggedError) {
  struct Case {
    const char* what;
    uint32_t code;
  } cases[] = {{"stale result", platform::kErrorEvtQueryResultStale},
               {"unknown interface", platform::kRpcUnknownInterface},
               {"server unavailable", platform::kRpcServerUnavailable},
               {"call failed", platform::kRpcCallFailed},
               {"call failed, not executed", platform::kRpcCallFailedDidNotExecute},
               {"invalid handle", platform::kErrorInvalidHandle},
               {"access denied", 5}};
  for (const Case& c : cases) {
    auto log = std::make_shared<FakeEventLog>();
    testing::CapturedLog lines;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto r = subscribeEventLog(ctx, log, kMSSQLChannel, kMSSQLQuery, ParseMSSQL18456, "mssql",
                               lines.logf());
    ASSERT_TRUE(r.ok());
    EndOnExit end{cancel};
    log->QueueNextError(platform::EventLogError("EvtNext", c.what, c.code));
    // Behind the error: a record the broken handle never gives.
    log->Push("<Data> [CLIENT: 198.51.100.23]</Data>");
    EXPECT_FALSE(RecvWithin(*r->events));
    ASSERT_TRUE(r->events->closed()) << c.what << ": the reader must end";
    r->task.join();
    EXPECT_EQ(lines.Lines(),
              std::vector<std::string>{base::Sprintf(
                  "event reader mssql stopped: fetch records: EvtNext: %s (code %d)", c.what,
                  c.code)});
    EXPECT_TRUE(log->With([](auto& s) { return s.closed; })) << c.what;
  }
}

// One record that will not render is dropped; a run of them means the
// handle is dead.
TEST(EventLogSourceTest, RendersThatKeepFailingEndTheReader) {
  auto log = std::make_shared<FakeEventLog>();
  testing::CapturedLog lines;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto r = subscribeEventLog(ctx, log, kRDPChannel, kRDPQuery, ParseRDP4625, "rdp", lines.logf());
  ASSERT_TRUE(r.ok());
  EndOnExit end{cancel};
  log->FailRenders(kEventLogMaxRenderFailures - 1);
  for (int i = 1; i < kEventLogMaxRenderFailures; ++i) log->Push(Rdp("203.0.113.1"));
  log->Push(Rdp("203.0.113.2"));
  auto ev = RecvWithin(*r->events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->IP, "203.0.113.2") << "a shorter run only drops its records";
  log->FailRenders(kEventLogMaxRenderFailures);
  for (int i = 0; i <= kEventLogMaxRenderFailures; ++i) log->Push(Rdp("203.0.113.3"));
  EXPECT_FALSE(RecvWithin(*r->events));
  ASSERT_TRUE(r->events->closed());
  r->task.join();
  EXPECT_EQ(lines.Lines(),
            std::vector<std::string>{"event reader rdp stopped: 8 records in a row failed to "
                                     "render: fake: the remote procedure call failed"});
  EXPECT_TRUE(log->With([](auto& s) { return s.open.empty(); })) << "every handle released";
}

TEST(EventLogSourceTest, WaitsThatKeepFailingEndTheReader) {
  auto log = std::make_shared<FakeEventLog>();
  testing::CapturedLog lines;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto r = subscribeEventLog(ctx, log, kRDPChannel, kRDPQuery, ParseRDP4625, "rdp", lines.logf());
  ASSERT_TRUE(r.ok());
  EndOnExit end{cancel};
  log->QueueWait(W::kFailed);
  log->QueueWait(W::kOther);
  log->QueueWait(W::kFailed);
  EXPECT_FALSE(RecvWithin(*r->events));
  ASSERT_TRUE(r->events->closed());
  r->task.join();
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{
                               "event reader rdp stopped: waiting for records failed 3 times in a row"});
}

TEST(EventLogSourceTest, FileChannelStandIn) {
  // The stand-in behind SystemEventLog on POSIX, driven through a source.
  testing::ScratchDir scratch("eventlog-source");
  const std::string& dir = scratch.path();
  std::string path = platform::JoinPath(dir, "Security.xml");
  {
    std::ofstream(path, std::ios::binary) << "<Event><System><EventID>4625</EventID></System>"
                                          << "<Data Name='LogonType'>10</Data>"
                                          << "<Data Name='IpAddress'>203.0.113.1</Data></Event>\n";
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  rdpSource rdp(platform::FileEventLog(dir));
  auto ch = rdp.Events(ctx);
  ASSERT_TRUE(ch.ok());
  {
    std::ofstream(path, std::ios::binary | std::ios::app)
        << "<Event><System><EventID>4625</EventID></System><Data Name='LogonType'>3</Data>"
        << "<Data Name='IpAddress'>203.0.113.2</Data></Event>\n";
  }
  auto ev = RecvWithin(**ch);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->IP, "203.0.113.2") << "only records written after the subscription";
  cancel();
}

// One file-channel line of each kind, as the stand-in expects them.
std::string Line4625(const std::string& ip, const std::string& record_id) {
  return "<Event><System><EventID>4625</EventID><EventRecordID>" + record_id +
         "</EventRecordID></System><EventData><Data Name='LogonType'>3</Data>"
         "<Data Name='IpAddress'>" + ip + "</Data></EventData></Event>\n";
}
std::string Line140(const std::string& ip, const std::string& record_id, const std::string& id = "140") {
  return "<Event><System><Provider Name='Microsoft-Windows-RemoteDesktopServices-RdpCoreTS'/>"
         "<EventID>" + id + "</EventID><EventRecordID>" + record_id +
         "</EventRecordID></System><EventData><Data Name='IPString'>" + ip +
         "</Data></EventData></Event>\n";
}

// Both RDP sources over the file channels (the stand-in every build can
// use): a 4625 and a 140 of one attempt count once, a 140 whose 4625 has
// no address counts, 131/139/261 and bad addresses never do.
TEST(EventLogSourceTest, NLAPairOverFileChannelsCountsEachAttemptOnce) {
  testing::ScratchDir scratch("eventlog-nla");
  const std::string& dir = scratch.path();
  const std::string security = platform::JoinPath(dir, "Security.xml");
  const std::string core =
      platform::JoinPath(dir, "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS%4Operational.xml");
  auto sources = RDPSources(platform::FileEventLog(dir), {});
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]->Name(), "rdp");
  EXPECT_EQ(sources[1]->Name(), "rdp-nla");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> got;
  std::vector<std::jthread> readers;
  for (const auto& source : sources) {
    auto ch = source->Events(ctx);
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    readers.emplace_back([&, ch = *ch, ctx = ctx] {
      while (auto ev = ch->Recv(ctx)) {
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(*ev);
        cv.notify_all();
      }
    });
  }
  auto append = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  };
  append(security, Line4625("203.0.113.1", "10"));       // A: 4625 then 140
  append(core, Line140("203.0.113.1", "500"));
  append(security, Line4625("-", "11"));                  // B: NLA, 4625 without address
  append(core, Line140("203.0.113.2", "501"));
  append(core, Line140("203.0.113.2", "501"));            // the same record again
  append(core, Line140("203.0.113.3", "502", "131"));     // connection accepted: no failure
  append(core, Line140("203.0.113.3", "503", "139"));
  append(core, Line140("203.0.113.3", "504", "261"));
  append(core, Line140("fe80::1%4", "505"));
  append(core, Line140("10.0.0.5", "506"));
  append(core, Line140("-", "507"));
  append(core, Line140("", "508"));
  append(core, Line140("no address", "509"));
  // The last line of each channel: once both are in, all before them are.
  append(security, Line4625("198.51.100.9", "12"));
  append(core, Line140("198.51.100.10", "510"));
  std::vector<Event> seen;
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      auto has = [&](const char* ip) {
        return std::any_of(got.begin(), got.end(), [&](const Event& e) { return e.IP == ip; });
      };
      return has("198.51.100.9") && has("198.51.100.10");
    }));
    seen = got;
  }
  cancel();
  readers.clear();
  std::map<std::string, int> per_address;
  for (const Event& e : seen) {
    EXPECT_EQ(e.Service, "rdp");
    ++per_address[e.IP];
  }
  EXPECT_EQ(per_address, (std::map<std::string, int>{{"203.0.113.1", 1},
                                                     {"203.0.113.2", 1},
                                                     {"198.51.100.9", 1},
                                                     {"198.51.100.10", 1}}));
}

// As Windows renders them: with the time each record was written.
std::string Timed4625(const std::string& ip, int record, const std::string& when,
                      const std::string& type = "3") {
  return "<Event><System><EventID>4625</EventID><TimeCreated SystemTime='" + when +
         "'/><EventRecordID>" + std::to_string(record) +
         "</EventRecordID></System><EventData><Data Name='LogonType'>" + type +
         "</Data><Data Name='IpAddress'>" + ip + "</Data></EventData></Event>\n";
}
std::string Timed140(const std::string& ip, int record, const std::string& when) {
  return "<Event><System><Provider Name='Microsoft-Windows-RemoteDesktopServices-RdpCoreTS'/>"
         "<EventID>140</EventID><TimeCreated SystemTime='" + when + "'/><EventRecordID>" +
         std::to_string(record) + "</EventRecordID></System><EventData><Data Name='IPString'>" +
         ip + "</Data></EventData></Event>\n";
}

// One reader lags the other by 30 s (a flood on one log; the read clock
// jumps between the two): each attempt logged in both channels still
// counts once, whichever log is read first. The steps wait for the
// delivered events, not for time.
TEST(EventLogSourceTest, NLAPairingDoesNotDependOnReaderLag) {
  for (bool security_first : {true, false}) {
    testing::ScratchDir scratch("eventlog-nla-lag");
    const std::string& dir = scratch.path();
    const std::string security = platform::JoinPath(dir, "Security.xml");
    const std::string core = platform::JoinPath(
        dir, "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS%4Operational.xml");
    auto sources = RDPSources(platform::FileEventLog(dir), {});
    std::atomic<int64_t> clock{1797364900};
    for (auto& source : sources) {
      auto ev = std::dynamic_pointer_cast<EventLogSource>(source);
      ASSERT_TRUE(ev);
      ev->SetReadClock([&clock] { return clock.load(); });
    }
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> got;
    std::vector<std::jthread> readers;
    for (const auto& source : sources) {
      auto ch = source->Events(ctx);
      ASSERT_TRUE(ch.ok()) << ch.error().message();
      readers.emplace_back([&, ch = *ch, ctx = ctx] {
        while (auto ev = ch->Recv(ctx)) {
          std::lock_guard<std::mutex> lock(mu);
          got.push_back(*ev);
          cv.notify_all();
        }
      });
    }
    auto waitFor = [&](const std::string& ip) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(60), [&] {
        return std::any_of(got.begin(), got.end(), [&](const Event& e) { return e.IP == ip; });
      });
    };
    // Five attempts of 203.0.113.7, a second apart, each written to both
    // logs within milliseconds; a marker from another address last.
    std::string sec, rdp;
    for (int i = 0; i < 5; ++i) {
      const std::string at = "2026-12-15T20:01:5" + std::to_string(i);
      sec += Timed4625("203.0.113.7", 100 + i, at + ".100Z");
      rdp += Timed140("203.0.113.7", 900 + i, at + ".130Z");
    }
    sec += Timed4625("198.51.100.9", 200, "2026-12-15T20:02:00.000Z");
    rdp += Timed140("192.0.2.30", 990, "2026-12-15T20:02:00.000Z");
    const auto& [first_file, first_text, first_marker] =
        security_first ? std::tuple{security, sec, std::string("198.51.100.9")}
                       : std::tuple{core, rdp, std::string("192.0.2.30")};
    const auto& [second_file, second_text, second_marker] =
        security_first ? std::tuple{core, rdp, std::string("192.0.2.30")}
                       : std::tuple{security, sec, std::string("198.51.100.9")};
    std::ofstream(first_file, std::ios::binary | std::ios::app) << first_text;
    ASSERT_TRUE(waitFor(first_marker));
    clock += 30;  // the other reader gets to the same attempts 30 s later
    std::ofstream(second_file, std::ios::binary | std::ios::app) << second_text;
    ASSERT_TRUE(waitFor(second_marker));
    cancel();
    readers.clear();
    std::map<std::string, int> per_address;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const Event& e : got) ++per_address[e.IP];
    }
    EXPECT_EQ(per_address, (std::map<std::string, int>{
                               {"203.0.113.7", 5}, {"198.51.100.9", 1}, {"192.0.2.30", 1}}))
        << (security_first ? "Security" : "RdpCoreTS") << " read first";
  }
}

// A server without the RdpCoreTS channel (older Windows) refuses that
// subscription: the 4625 source still runs, and the failure names the
// channel (the protector logs it once).
TEST(EventLogSourceTest, MissingRDPCoreChannelLeavesTheSecuritySource) {
  class refusing : public platform::EventLog {
   public:
    explicit refusing(std::shared_ptr<platform::EventLog> inner) : inner_(std::move(inner)) {}
    base::Result<std::unique_ptr<platform::EventLogSubscription>> Subscribe(
        const std::string& channel, const std::string& query) override {
      if (channel == kRDPCoreChannel) return base::Error::New("the specified channel could not be found");
      return inner_->Subscribe(channel, query);
    }

   private:
    std::shared_ptr<platform::EventLog> inner_;
  };
  auto fake = std::make_shared<FakeEventLog>();
  auto sources = RDPSources(std::make_shared<refusing>(fake), {});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto nla = sources[1]->Events(ctx);
  ASSERT_FALSE(nla.ok());
  EXPECT_EQ(nla.error().message(),
            "channel Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational: "
            "the specified channel could not be found");
  auto ch = sources[0]->Events(ctx);
  ASSERT_TRUE(ch.ok());
  fake->Push(Rdp("203.0.113.7"));
  auto ev = RecvWithin(**ch);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->IP, "203.0.113.7");
  cancel();
}

// A reader that dies must say so: nothing else watches its channel.
TEST(EventLogSourceTest, ReaderFaultIsLoggedAndClosesTheQueue) {
  auto log = std::make_shared<FakeEventLog>();
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logf logf([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  });
  auto r = subscribeEventLog(
      base::Context(), log, kRDPChannel, kRDPQuery,
      [](std::string_view, int64_t) -> std::optional<Event> {
        throw std::runtime_error("render table corrupt");
      },
      "rdp", logf);
  ASSERT_TRUE(r.ok());
  log->Push(Rdp("203.0.113.7"));
  EXPECT_FALSE(r->events->Recv(base::Context()).has_value());  // closed by the dying reader
  r->task.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"event reader rdp stopped: render table corrupt"});
  EXPECT_TRUE(log->With([](auto& s) { return s.closed; }));
  EXPECT_TRUE(log->With([](auto& s) { return s.open.empty(); }));
}

}  // namespace
}  // namespace kestrom::events
