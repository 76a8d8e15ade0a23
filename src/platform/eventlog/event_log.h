// Event Log subscriptions: the small interface the event readers are written
// against (subscribe to a channel with a query, wait for the signal, fetch
// a batch of record handles, render one record as XML, close).
//
// Windows: the real Event Log through wevtapi.dll, loaded on first use from
// the system directory only. A subscription delivers only records written
// after it was made (EvtSubscribeToFutureEvents), or, made again after a
// failure, the records after the last one its reader handed on
// (EvtSubscribeStartAfterBookmark, not strict).
//
// A subscription handle can go bad for good: the Security log rolling over
// under a busy pull subscription answers ERROR_EVT_QUERY_RESULT_STALE, and
// after an Event Log service restart the handle answers RPC errors or
// ERROR_INVALID_HANDLE to every call. Next reports those as errors; only
// "nothing now" (ERROR_NO_MORE_ITEMS, ERROR_TIMEOUT, and
// ERROR_INVALID_OPERATION, which healthy future-event subscriptions report)
// is 0 records. The cure is to close the handle and subscribe again.
//
// POSIX stand-in (and usable in both builds): a channel is the file
// "<dir>/<Channel>.xml" holding one rendered event XML per line. A
// subscription starts at the end of the file (future records only), keeps
// the lines whose <EventID> is one of the query's "EventID=N" values (every
// line when the query names none), and signals when the file grows.
//
// The functions mirror EvtNext / EvtRender closely on purpose: the reader
// loop above them owns the slot array and the growing render buffer, and
// tests drive it with a scripted implementation of this interface.
//
// Thread-safety: an EventLog may be used from any thread. A subscription
// and its record handles belong to the one task that reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// One record of a subscription; 0 is "no record".
using EventRecordHandle = uint64_t;

// Windows error codes the reader distinguishes.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorInvalidOperation = 4317;
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;
inline constexpr uint32_t kErrorEvtQueryResultStale = 15011;
inline constexpr uint32_t kRpcUnknownInterface = 1717;      // RPC_S_UNKNOWN_IF
inline constexpr uint32_t kRpcServerUnavailable = 1722;     // RPC_S_SERVER_UNAVAILABLE
inline constexpr uint32_t kRpcCallFailed = 1726;            // RPC_S_CALL_FAILED
inline constexpr uint32_t kRpcCallFailedDidNotExecute = 1727;  // RPC_S_CALL_FAILED_DNE

// The system error code an event-log error carries (its detail); 0 when
// it carries none.
struct EventLogCode {
  uint32_t code = 0;
};
uint32_t EventLogErrorCode(const base::Error& err);
// "<what>: <text> (code N)" carrying EventLogCode{code}.
base::Error EventLogError(std::string_view what, std::string_view text, uint32_t code);

// The fetch results that mean "nothing now" on a healthy subscription.
inline bool IsIdleFetchCode(uint32_t code) {
  return code == kErrorNoMoreItems || code == kErrorTimeout || code == kErrorInvalidOperation;
}

enum class EventWaitResult {
  kSignaled,  // new records may be there (WAIT_OBJECT_0)
  kTimeout,   // WAIT_TIMEOUT
  kOther,     // any other wait outcome (abandoned, ...)
  kFailed,    // the wait call itself failed
};

struct EventRenderResult {
  // True when the record was rendered into the buffer.
  bool ok = false;
  // On success the bytes written (the XML with its terminating NUL); on
  // failure the bytes required, when the system reports them.
  uint32_t bytes_used = 0;
  // On failure: the system error code (kErrorInsufficientBuffer when the
  // buffer is too small) and its error.
  uint32_t error_code = 0;
  base::Error error;
};

class EventLogSubscription {
 public:
  virtual ~EventLogSubscription() = default;

  // Waits up to `timeout_ms` for the subscription's signal (auto-reset).
  virtual EventWaitResult Wait(int timeout_ms) = 0;

  // Fills up to slots.size() record handles and returns how many it wrote.
  // Nothing available (IsIdleFetchCode) is 0 and no error; any other
  // failure is an error carrying its code (EventLogErrorCode), after which
  // the subscription is not to be trusted again. The caller closes every
  // handle it received with CloseRecord.
  virtual base::Result<size_t> Next(std::span<EventRecordHandle> slots, int timeout_ms) = 0;

  // Renders `record` as XML (UTF-16, NUL-terminated) into `buffer`.
  virtual EventRenderResult Render(EventRecordHandle record, std::span<char16_t> buffer) = 0;

  // Releases one record handle; 0 is ignored.
  virtual void CloseRecord(EventRecordHandle record) = 0;

  // Closes the subscription, then its signal event (the Event Log may set
  // the event until the subscription is gone). Further calls do nothing;
  // the destructor closes what is still open.
  virtual void Close() = 0;
};

class EventLog {
 public:
  virtual ~EventLog() = default;

  // Subscribes to future records of `channel` that match `query` (an XPath
  // filter such as "*[System[(EventID=4625)]]"). An error when the
  // subscription cannot be made (unknown channel, no access, no Event Log
  // service), carrying the system's error code where there is one.
  virtual base::Result<std::unique_ptr<EventLogSubscription>> Subscribe(
      const std::string& channel, const std::string& query) = 0;

  // Subscribes to the records of `channel` matching `query` that come
  // after the record `record_id` (its EventRecordID), the ones already in
  // the log included: what a subscription made again after a failure
  // uses, so that records written while it was broken are read. When that
  // record is no longer in the log (the log was cleared or rolled over),
  // reading starts after the record closest to it, as Windows does for a
  // bookmark that is not strict. This default, for logs without
  // bookmarks, subscribes to future records only.
  virtual base::Result<std::unique_ptr<EventLogSubscription>> SubscribeAfter(
      const std::string& channel, const std::string& query, uint64_t record_id);

  // Up to `max_records` records already in `channel` that match `query`,
  // newest first, each rendered as XML (UTF-8). Windows evaluates the whole
  // XPath filter (EvtQuery, reverse direction); the file channels honour
  // only its EventID values, its Data[@Name='N']='V' terms (the values
  // given for one name are alternatives, different names must all hold)
  // and a TimeCreated[@SystemTime>='T'] bound (to the second), so callers
  // still check the records' contents themselves. An error when the channel cannot be read; this default
  // (for logs that only deliver future records) always answers one.
  virtual base::Result<std::vector<std::string>> QueryRecent(const std::string& channel,
                                                             const std::string& query,
                                                             size_t max_records);
};

// The machine's Event Log: wevtapi on Windows, the file channels under
// kDefaultEventLogDir elsewhere.
std::shared_ptr<EventLog> SystemEventLog();

// Where the POSIX stand-in keeps its channel files.
inline constexpr char kDefaultEventLogDir[] = "/var/lib/brakmor/eventlog";

// File channels under `dir` (see the header comment). A "/" inside a
// channel name is written "%4" in its file name, as Windows names the
// channel's .evtx file ("Microsoft-Windows-X/Operational" is
// "Microsoft-Windows-X%4Operational.xml"); a name with "\\", ":", "%",
// "..", or a leading, trailing or doubled "/" is refused.
std::shared_ptr<EventLog> FileEventLog(std::string dir);

// Whether `record` (rendered XML) matches `query` as far as the stand-ins
// evaluate queries (see QueryRecent): EventID values, Data[@Name='N']='V'
// terms and a TimeCreated[@SystemTime>='T'] bound.
bool StandInQueryMatches(std::string_view query, std::string_view record);

// Failure injection for the file channels, read by every subscription of
// a channel on each fetch (so the stand-in wevtapi.dll, built on them,
// answers the same under Wine):
// - "<Channel>.fault" holds a Windows error code, optionally followed by a
//   tag ("15011 #2"). Every subscription made before the file got its
//   current text is broken for good from its next fetch: Next answers that
//   code (STALE, an RPC error, ERROR_INVALID_HANDLE) on every call, as a
//   handle does after a log rollover or an Event Log restart. Records
//   appended meanwhile stay in the file for the next subscription.
//   Subscriptions made after the text was written are healthy; writing a
//   new text (a new tag) breaks them too.
// - "<Channel>.subscribe-fault" holds a code: while it exists every
//   Subscribe and SubscribeAfter of the channel fails with that code (the
//   service is down).
// Clearing the channel is truncating or replacing its file.
// The file of `channel` under `dir` with `suffix` (".xml" for the records,
// ".fault" and ".subscribe-fault" for the injected failures); empty for a
// channel name that is refused.
std::string FileChannelPath(const std::string& dir, const std::string& channel,
                            std::string_view suffix = ".xml");

// Renders `record` into `buffer` and returns the XML as UTF-8, up to the
// first NUL. When the buffer is too small and the system says how much is
// needed, `buffer` is replaced by one of (required bytes / 2) + 2 units and
// rendering is tried again; the larger buffer stays with the caller for
// later records (it never shrinks). Other failures return the error and
// leave `buffer` as it was.
base::Result<std::string> RenderEventXML(EventLogSubscription& sub, EventRecordHandle record,
                                         std::vector<char16_t>& buffer);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace kestrom::platform
