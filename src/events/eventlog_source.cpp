#include "events/eventlog_source.h"

#include <algorithm>
#include <chrono>

#include "base/util.h"

namespace kestrom::events {

void ReadEventLog(const base::Context& ctx, platform::EventLogSubscription& sub, size_t slots,
                  const std::function<bool(const std::string& xml)>& deliver) {
  std::vector<platform::EventRecordHandle> handles(slots, 0);
  std::vector<char16_t> buffer(kEventLogRenderUnits);
  while (!ctx.Done()) {
    platform::EventWaitResult w = sub.Wait(kEventLogWaitMs);
    if (w == platform::EventWaitResult::kFailed) {
      base::SleepFor(ctx, base::Duration(kEventLogWaitFailedPauseMs));
      continue;
    }
    if (w == platform::EventWaitResult::kOther) {
      base::SleepFor(ctx, base::Duration(kEventLogWaitOtherPauseMs));
      continue;
    }
    // Signalled or timed out: drain until a batch is empty or fails.
    for (;;) {
      std::fill(handles.begin(), handles.end(), 0);
      base::Result<size_t> n = sub.Next(handles, 0);
      if (!n.ok() || *n == 0) break;
      size_t count = std::min(*n, handles.size());
      for (size_t i = 0; i < count; ++i) {
        if (handles[i] == 0) continue;
        base::Result<std::string> xml = platform::RenderEventXML(sub, handles[i], buffer);
        sub.CloseRecord(handles[i]);
        handles[i] = 0;
        if (!xml.ok()) continue;
        bool more = false;
        try {
          more = deliver(*xml);
        } catch (...) {
          for (size_t j = i + 1; j < count; ++j) sub.CloseRecord(handles[j]);
          throw;
        }
        if (!more) {
          // Leaving mid-batch: release the handles not yet looked at.
          for (size_t j = i + 1; j < count; ++j) sub.CloseRecord(handles[j]);
          return;
        }
      }
    }
  }
}

base::Result<std::jthread> StartEventLogReader(
    const base::Context& ctx, platform::EventLog& log, const std::string& name,
    const std::string& channel, const std::string& query, size_t slots,
    std::function<bool(const std::string& xml)> on_record, std::function<void()> on_end,
    base::Logf logf) {
  base::Result<std::unique_ptr<platform::EventLogSubscription>> sub = log.Subscribe(channel, query);
  if (!sub.ok()) return sub.error();
  return std::jthread([ctx, name, slots, on_record = std::move(on_record),
                       on_end = std::move(on_end), logf = std::move(logf),
                       sub = std::shared_ptr<platform::EventLogSubscription>(std::move(*sub))] {
    // Nothing may escape a task, and a reader that dies must say so: it is
    // the only thing watching its channel.
    try {
      ReadEventLog(ctx, *sub, slots, on_record);
    } catch (const std::exception& e) {
      logf("event reader %s stopped: %s", name, e.what());
    } catch (...) {
      logf("event reader %s stopped: unknown exception", name);
    }
    sub->Close();
    if (on_end) on_end();
  });
}

base::Result<EventLogReader> subscribeEventLog(const base::Context& ctx,
                                               std::shared_ptr<platform::EventLog> log,
                                               const std::string& channel,
                                               const std::string& query, eventParser parser,
                                               const std::string& name, base::Logf logf,
                                               std::function<int64_t()> read_clock) {
  auto events = std::make_shared<EventChannel>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  if (!read_clock) read_clock = [] { return base::NowUnix(); };
  base::Result<std::jthread> task = StartEventLogReader(
      ctx, *log, name.empty() ? channel : name, channel, query, kEventLogSlots,
      [ctx, events, parser = std::move(parser), read_clock](const std::string& xml) {
        std::optional<Event> ev = parser(xml, read_clock());
        if (!ev) return true;
        return events->Send(ctx, std::move(*ev));
      },
      [events, ended] {
        events->Close();
        ended->store(true);
      },
      std::move(logf));
  if (!task.ok()) return task.error();
  EventLogReader reader;
  reader.events = std::move(events);
  reader.task = std::move(*task);
  reader.ended = std::move(ended);
  return reader;
}

EventLogSource::EventLogSource(std::shared_ptr<platform::EventLog> log, std::string name,
                               std::string channel, std::string query, eventParser parser,
                               base::Logf logf)
    : log_(std::move(log)),
      name_(std::move(name)),
      channel_(std::move(channel)),
      query_(std::move(query)),
      parser_(std::move(parser)),
      logf_(std::move(logf)) {}

EventLogSource::~EventLogSource() {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.clear();  // Joins each task.
}

void EventLogSource::SetReadClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  read_clock_ = std::move(clock);
}

base::Result<std::shared_ptr<EventChannel>> EventLogSource::Events(const base::Context& ctx) {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clock = read_clock_;
  }
  base::Result<EventLogReader> r =
      subscribeEventLog(ctx, log_, channel_, query_, parser_, name_, logf_, std::move(clock));
  if (!r.ok()) return r.error();
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(tasks_, [](const task& t) { return t.ended->load(); });  // joins them
  tasks_.push_back(task{r->ended, std::move(r->task)});
  return r->events;
}

namespace {

// A parser whose accepted events also pass the correlator, which pairs by
// the time each record was written (falling back to the read time when the
// record carries none) and spots duplicates by record id and time.
eventParser Correlated(eventParser parse, NLACorrelator::Origin origin,
                       std::shared_ptr<NLACorrelator> nla) {
  if (!nla) return parse;
  return [parse = std::move(parse), origin, nla = std::move(nla)](
             std::string_view xml, int64_t ts) -> std::optional<Event> {
    std::optional<Event> ev = parse(xml, ts);
    if (!ev) return std::nullopt;
    NLACorrelator::Record r;
    r.origin = origin;
    r.ip = ev->IP;
    RecordTime written = RecordTimeCreated(xml);
    std::string id = RecordID(xml);
    if (!id.empty()) r.key = id + "@" + written.text;
    r.written_time = written.unix_ms > 0;
    r.t = r.written_time ? written.unix_ms : ts * 1000;
    // Only a network logon's 4625 can be the Security side of an NLA
    // attempt; a remote-interactive one (no NLA) has no 140.
    r.can_pair = origin == NLACorrelator::Origin::kRDPCore140 || ev->LogonType == 3;
    if (!nla->Admit(r)) return std::nullopt;
    return ev;
  };
}

}  // namespace

rdpSource::rdpSource(std::shared_ptr<platform::EventLog> log, base::Logf logf,
                     std::shared_ptr<NLACorrelator> nla)
    : EventLogSource(std::move(log), kServiceRDP, kRDPChannel, kRDPQuery,
                     Correlated(ParseRDP4625, NLACorrelator::Origin::kSecurity4625, std::move(nla)),
                     std::move(logf)) {}

rdpNLASource::rdpNLASource(std::shared_ptr<platform::EventLog> log, base::Logf logf,
                           std::shared_ptr<NLACorrelator> nla)
    : EventLogSource(std::move(log), kRDPNLASourceName, kRDPCoreChannel, kRDPCoreQuery,
                     Correlated(ParseRDP140, NLACorrelator::Origin::kRDPCore140, std::move(nla)),
                     std::move(logf)) {}

base::Result<std::shared_ptr<EventChannel>> rdpNLASource::Events(const base::Context& ctx) {
  base::Result<std::shared_ptr<EventChannel>> r = EventLogSource::Events(ctx);
  if (!r.ok()) return base::Error::Wrap(std::string("channel ") + kRDPCoreChannel, r.error());
  return r;
}

std::vector<std::shared_ptr<Source>> RDPSources(std::shared_ptr<platform::EventLog> log,
                                                base::Logf logf) {
  auto nla =
      std::make_shared<NLACorrelator>(kNLAReadWindowMs, kNLAMaxPending, kNLARecordWindowMs);
  return {std::make_shared<rdpSource>(log, logf, nla),
          std::make_shared<rdpNLASource>(log, logf, nla)};
}

mssqlSource::mssqlSource(std::shared_ptr<platform::EventLog> log, base::Logf logf)
    : EventLogSource(std::move(log), kServiceMSSQL, kMSSQLChannel, kMSSQLQuery, ParseMSSQL18456,
                     std::move(logf)) {}

}  // namespace kestrom::events
