// The Windows Event Log sources of failed logons: rdpSource (Security,
// event 4625 with logon type 10 or 3), rdpNLASource (RdpCoreTS
// Operational, event 140: failed RDP logons under Network Level
// Authentication, paired with the 4625s by an NLACorrelator so one attempt
// counts once) and mssqlSource (Application, event 18456), and the
// subscription reader they share with the lockout watcher.
//
// The reader waits up to 1000 ms for the subscription's signal and, on a
// signal or a timeout alike (so a missed signal costs at most a second),
// drains the subscription in batches of record handles, renders each record
// as XML into a buffer that starts at 16384 UTF-16 units and only grows,
// closes each record handle, and hands the XML on. A failed wait costs a
// 250 ms pause, any other wait outcome 100 ms; a record that fails to
// render is dropped.
//
// A subscription that has gone bad is never waited on for ever: a fetch
// error (anything but "nothing now", see platform::IsIdleFetchCode), three
// failed or odd waits in a row, or eight records in a row that fail to
// render end the reader with an error, which it logs ("event reader %s
// stopped: %v"); it then closes the subscription (the subscription first,
// then its signal event) and the queue, and the RetryingSource around the
// source subscribes again. The new subscription starts after the last
// record the old one handed on (its RecordMark), so records written while
// it was broken are read, and a record read twice is handed on once.
//
// Thread-safety: a source may be used from any thread. Each Events() call
// starts one reader task that alone owns its subscription and buffer; the
// source's destructor waits for its tasks, so end their contexts first.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "events/nla_correlator.h"
#include "events/parsers.h"
#include "events_core/event.h"
#include "platform/eventlog/event_log.h"

namespace kestrom::events {

inline constexpr char kRDPChannel[] = "Security";
inline constexpr char kRDPQuery[] =
    "*[System[(EventID=4625)] and (EventData[Data[@Name='LogonType']='10'] or "
    "EventData[Data[@Name='LogonType']='3'])]";
inline constexpr char kRDPCoreChannel[] =
    "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational";
inline constexpr char kRDPCoreQuery[] = "*[System[(EventID=140)]]";
inline constexpr char kRDPNLASourceName[] = "rdp-nla";
inline constexpr char kMSSQLChannel[] = "Application";
inline constexpr char kMSSQLQuery[] = "*[System[(EventID=18456)]]";

// Reader constants.
inline constexpr int kEventLogWaitMs = 1000;
inline constexpr int kEventLogWaitFailedPauseMs = 250;
inline constexpr int kEventLogWaitOtherPauseMs = 100;
inline constexpr size_t kEventLogSlots = 64;
inline constexpr size_t kEventLogRenderUnits = 16384;
inline constexpr int kEventLogMaxWaitFailures = 3;
inline constexpr int kEventLogMaxRenderFailures = 8;
// Record ids remembered for de-duplication across subscriptions.
inline constexpr size_t kRecordMarkIds = 4096;

// Runs the wait/drain loop on `sub` until `ctx` ends (checked at the top of
// every round) or `deliver` returns false (then no error), or until the
// subscription has gone bad (then the error that shows it: see the header
// comment). `deliver` receives each rendered record's XML and may block
// (it should give up when ctx ends). Handles still open when the loop
// leaves are closed. Does not close `sub`.
base::Error ReadEventLog(const base::Context& ctx, platform::EventLogSubscription& sub,
                         size_t slots, const std::function<bool(const std::string& xml)>& deliver);

// Where a channel's reading got to: the record id of the last record a
// reader handed on (its EventRecordID), and the ids handed on lately
// (kRecordMarkIds of them), so that a subscription made again starts after
// the mark and a record it delivers a second time is dropped. Ids are
// compared as they are, not by order: a cleared log numbers its records
// afresh. Records without an id are always handed on and move nothing.
// Thread-safe.
class RecordMark {
 public:
  // True when the record was not handed on lately; then it becomes the mark.
  bool Admit(std::string_view xml);
  std::optional<uint64_t> Last() const;

 private:
  mutable std::mutex mu_;
  std::optional<uint64_t> last_;     // Guarded by mu_.
  std::deque<uint64_t> order_;       // Guarded by mu_. Oldest first.
  std::unordered_set<uint64_t> ids_;  // Guarded by mu_.
};

// Subscribes to `channel` with `query` and starts the one reader task every
// event-log consumer uses: after `mark`'s record when there is one
// (SubscribeAfter), else to future records only. The task runs ReadEventLog
// with `on_record`, dropping records `mark` has seen; when it leaves (ctx
// ended, `on_record` returned false, the subscription went bad, or a fault
// was thrown) it closes the subscription and then calls `on_end` with the
// reason ("" for an ordinary end). A reader never ends silently while ctx
// runs: it logs "event reader <name> stopped: <what>". The subscription's
// error is returned when it cannot be made; then nothing runs and `on_end`
// is not called. `mark` may be null (no bookmark, no de-duplication).
base::Result<std::jthread> StartEventLogReader(
    const base::Context& ctx, platform::EventLog& log, const std::string& name,
    const std::string& channel, const std::string& query, size_t slots,
    std::function<bool(const std::string& xml)> on_record,
    std::function<void(const std::string& reason)> on_end, base::Logf logf,
    std::shared_ptr<RecordMark> mark = nullptr);

// One running subscription: the queue the reader fills and the task.
struct EventLogReader {
  std::shared_ptr<EventChannel> events;
  std::jthread task;
  // Set as the task's last step (the task is then about to end).
  std::shared_ptr<std::atomic<bool>> ended;
};

// Subscribes to `channel` with `query` and starts the reader task, which
// parses each record with `parser` (timestamp: the wall clock at parse
// time) and hands accepted events over the zero-capacity queue, leaving at
// once when ctx ends during a hand-off. The subscription's error is
// returned when it cannot be made; then nothing runs. A fault in the reader
// is logged through `logf` under the name `name`.
// `mark` as for StartEventLogReader. `on_end` (may be absent) receives the
// reason the reader ended, before the queue closes.
base::Result<EventLogReader> subscribeEventLog(
    const base::Context& ctx, std::shared_ptr<platform::EventLog> log, const std::string& channel,
    const std::string& query, eventParser parser, const std::string& name = "",
    base::Logf logf = {}, std::function<int64_t()> read_clock = {},
    std::shared_ptr<RecordMark> mark = nullptr,
    std::function<void(const std::string& reason)> on_end = {});

// Shared part of the three sources: owns the reader tasks it started.
class EventLogSource : public Source {
 public:
  ~EventLogSource() override;
  EventLogSource(const EventLogSource&) = delete;
  EventLogSource& operator=(const EventLogSource&) = delete;

  // The first call subscribes to future records; a later one (after a
  // reader ended) resumes after the last record handed on.
  base::Result<std::shared_ptr<EventChannel>> Events(const base::Context& ctx) override;
  std::string Name() const override { return name_; }
  std::string EndReason() const override;

  // The clock giving each record's read time (Unix seconds; default the
  // wall clock). For tests that make one reader lag; set before Events.
  void SetReadClock(std::function<int64_t()> clock);

 protected:
  // `parser` turns a record into an event; its result is final (a
  // correlating source folds its check into the parser).
  EventLogSource(std::shared_ptr<platform::EventLog> log, std::string name, std::string channel,
                 std::string query, eventParser parser, base::Logf logf);

 private:
  const std::shared_ptr<platform::EventLog> log_;
  const std::string name_;
  const std::string channel_;
  const std::string query_;
  const eventParser parser_;
  const base::Logf logf_;
  const std::shared_ptr<RecordMark> mark_ = std::make_shared<RecordMark>();
  mutable std::mutex mu_;
  std::function<int64_t()> read_clock_;  // Guarded by mu_.
  // Why the last reader ended, written by the readers (their own lock: the
  // destructor joins them under mu_).
  struct endNote {
    std::mutex mu;
    std::string reason;  // Guarded by mu.
  };
  const std::shared_ptr<endNote> end_ = std::make_shared<endNote>();
  // The readers started, with their end marks: a source started again
  // after an end joins the ended ones instead of keeping them.
  struct task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::vector<task> tasks_;  // Guarded by mu_.
};

// Failed Remote Desktop and network logons; named "rdp".
class rdpSource : public EventLogSource {
 public:
  // `logf` receives the line of a reader that stopped on a fault. With a
  // correlator, a 4625 that is the second record of an attempt already
  // counted from its event 140 is dropped.
  explicit rdpSource(std::shared_ptr<platform::EventLog> log = platform::SystemEventLog(),
                     base::Logf logf = {}, std::shared_ptr<NLACorrelator> nla = nullptr);
};

// Failed Remote Desktop logons reported by the RDP stack (event 140 with
// the client's IPString); named "rdp-nla", events for the service "rdp".
// Windows releases without the RdpCoreTS channel refuse the subscription:
// Events then fails with "channel <name>: <cause>" and the protector logs
// it once and runs on 4625 alone.
class rdpNLASource : public EventLogSource {
 public:
  rdpNLASource(std::shared_ptr<platform::EventLog> log, base::Logf logf,
               std::shared_ptr<NLACorrelator> nla);
  base::Result<std::shared_ptr<EventChannel>> Events(const base::Context& ctx) override;
};

// The two RDP sources sharing one correlator: the 4625 source first.
std::vector<std::shared_ptr<Source>> RDPSources(std::shared_ptr<platform::EventLog> log,
                                                base::Logf logf);

// Failed SQL Server logins; named "mssql".
class mssqlSource : public EventLogSource {
 public:
  explicit mssqlSource(std::shared_ptr<platform::EventLog> log = platform::SystemEventLog(),
                       base::Logf logf = {});
};

}  // namespace kestrom::events
