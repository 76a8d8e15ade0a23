// Event Log subscriptions: the small interface the event readers are written
// against (subscribe to a channel with a query, wait for the signal, fetch
// a batch of record handles, render one record as XML, close).
//
// Windows: the real Event Log through wevtapi.dll, loaded on first use from
// the system directory only. A subscription delivers only records written
// after it was made (EvtSubscribeToFutureEvents).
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
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNoMoreItems = 259;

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
  // Nothing available (ERROR_NO_MORE_ITEMS) is 0 and no error. The caller
  // closes every handle it received with CloseRecord.
  virtual base::Result<size_t> Next(std::span<EventRecordHandle> slots, int timeout_ms) = 0;

  // Renders `record` as XML (UTF-16, NUL-terminated) into `buffer`.
  virtual EventRenderResult Render(EventRecordHandle record, std::span<char16_t> buffer) = 0;

  // Releases one record handle; 0 is ignored.
  virtual void CloseRecord(EventRecordHandle record) = 0;

  // Closes the signal event, then the subscription. Further calls do
  // nothing; the destructor closes what is still open.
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

  // Up to `max_records` records already in `channel` that match `query`,
  // newest first, each rendered as XML (UTF-8). Windows evaluates the whole
  // XPath filter (EvtQuery, reverse direction); the file channels honour
  // only its EventID values, so callers check the records' contents
  // themselves. An error when the channel cannot be read; this default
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
