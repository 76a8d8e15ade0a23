#include "events/eventlog_source.h"

#include <algorithm>
#include <chrono>

#include "base/util.h"
#include "events/parsers.h"

namespace kestrom::events {

base::Error ReadEventLog(const base::Context& ctx, platform::EventLogSubscription& sub,
                         size_t slots, const std::function<bool(const std::string& xml)>& deliver) {
  std::vector<platform::EventRecordHandle> handles(slots, 0);
  std::vector<char16_t> buffer(kEventLogRenderUnits);
  int wait_failures = 0;    // failed or odd waits in a row
  int render_failures = 0;  // records in a row that did not render
  while (!ctx.Done()) {
    platform::EventWaitResult w = sub.Wait(kEventLogWaitMs);
    if (w == platform::EventWaitResult::kFailed || w == platform::EventWaitResult::kOther) {
      // A wait that keeps failing means the signal event is gone: only a
      // new subscription brings a new one.
      if (++wait_failures >= kEventLogMaxWaitFailures) {
        return base::Errorf("waiting for records failed %d times in a row", wait_failures);
      }
      base::SleepFor(ctx, base::Duration(w == platform::EventWaitResult::kFailed
                                             ? kEventLogWaitFailedPauseMs
                                             : kEventLogWaitOtherPauseMs));
      continue;
    }
    wait_failures = 0;
    // Signalled or timed out: drain until a batch is empty. A failed fetch
    // is no "nothing now": the handle is stale or the service is gone, and
    // waiting on it again would read nothing for ever.
    for (;;) {
      std::fill(handles.begin(), handles.end(), 0);
      base::Result<size_t> n = sub.Next(handles, 0);
      if (!n.ok()) return base::Error::Wrap("fetch records", n.error());
      if (*n == 0) break;
      size_t count = std::min(*n, handles.size());
      for (size_t i = 0; i < count; ++i) {
        if (handles[i] == 0) continue;
        base::Result<std::string> xml = platform::RenderEventXML(sub, handles[i], buffer);
        sub.CloseRecord(handles[i]);
        handles[i] = 0;
        if (!xml.ok()) {
          if (++render_failures >= kEventLogMaxRenderFailures) {
            for (size_t j = i + 1; j < count; ++j) sub.CloseRecord(handles[j]);
            return base::Error::Wrap(
                base::Sprintf("%d records in a row failed to render", render_failures),
                xml.error());
          }
          continue;
        }
        render_failures = 0;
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
          return {};
        }
      }
    }
  }
  return {};
}

bool RecordMark::Admit(std::string_view xml) {
  const std::string text = RecordID(xml);
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return true;
  }
  const uint64_t id = std::stoull(text);
  std::lock_guard<std::mutex> lock(mu_);
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > kRecordMarkIds) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  last_ = id;
  return true;
}

std::optional<uint64_t> RecordMark::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

base::Result<std::jthread> StartEventLogReader(
    const base::Context& ctx, platform::EventLog& log, const std::string& name,
    const std::string& channel, const std::string& query, size_t slots,
    std::function<bool(const std::string& xml)> on_record,
    std::function<void(const std::string& reason)> on_end, base::Logf logf,
    std::shared_ptr<RecordMark> mark) {
  std::optional<uint64_t> after = mark ? mark->Last() : std::nullopt;
  base::Result<std::unique_ptr<platform::EventLogSubscription>> sub =
      after ? log.SubscribeAfter(channel, query, *after) : log.Subscribe(channel, query);
  if (!sub.ok()) return sub.error();
  return std::jthread([ctx, name, slots, on_record = std::move(on_record),
                       on_end = std::move(on_end), logf = std::move(logf), mark = std::move(mark),
                       sub = std::shared_ptr<platform::EventLogSubscription>(std::move(*sub))] {
    // Nothing may escape a task, and a reader that dies must say so: it is
    // the only thing watching its channel.
    std::string reason;
    try {
      base::Error err = ReadEventLog(ctx, *sub, slots, [&](const std::string& xml) {
        if (mark && !mark->Admit(xml)) return true;  // read before: handed on already
        return on_record(xml);
      });
      if (!err.ok() && !ctx.Done()) reason = err.message();
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown exception";
    }
    if (!reason.empty()) logf("event reader %s stopped: %s", name, reason);
    sub->Close();
    if (on_end) on_end(reason);
  });
}

base::Result<EventLogReader> subscribeEventLog(
    const base::Context& ctx, std::shared_ptr<platform::EventLog> log, const std::string& channel,
    const std::string& query, eventParser parser, const std::string& name, base::Logf logf,
    std::function<int64_t()> read_clock, std::shared_ptr<RecordMark> mark,
    std::function<void(const std::string& reason)> on_end) {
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
      [events, ended, on_end = std::move(on_end)](const std::string& reason) {
        if (on_end) on_end(reason);
        events->Close();
        ended->store(true);
      },
      std::move(logf), std::move(mark));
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

std::string EventLogSource::EndReason() const {
  std::lock_guard<std::mutex> lock(end_->mu);
  return end_->reason;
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
  base::Result<EventLogReader> r = subscribeEventLog(
      ctx, log_, channel_, query_, parser_, name_, logf_, std::move(clock), mark_,
      [end = end_](const std::string& reason) {
        std::lock_guard<std::mutex> lock(end->mu);
        end->reason = reason;
      });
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
