#include <windows.h>
#include <winevt.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/eventlog/event_log.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// wevtapi.dll is loaded at run time, and only from the system directory:
// a DLL of that name planted next to the executable or on the search path
// must never be picked up by a service that runs as LocalSystem.
struct Wevtapi {
  decltype(&::EvtSubscribe) subscribe = nullptr;
  decltype(&::EvtNext) next = nullptr;
  decltype(&::EvtRender) render = nullptr;
  decltype(&::EvtClose) close = nullptr;
  decltype(&::EvtCreateBookmark) create_bookmark = nullptr;
  // Absent from some builds of the DLL (Wine's stand-in): then past records
  // cannot be read, and only that fails.
  decltype(&::EvtQuery) query = nullptr;
  base::Error load_error;
};

template <typename F>
void Resolve(HMODULE dll, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

const Wevtapi& Api() {
  static const Wevtapi api = [] {
    Wevtapi a;
    HMODULE dll = LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      a.load_error = win::LastError("load wevtapi.dll");
      return a;
    }
    Resolve(dll, "EvtSubscribe", a.subscribe);
    Resolve(dll, "EvtNext", a.next);
    Resolve(dll, "EvtRender", a.render);
    Resolve(dll, "EvtClose", a.close);
    Resolve(dll, "EvtCreateBookmark", a.create_bookmark);
    Resolve(dll, "EvtQuery", a.query);
    if (!a.subscribe || !a.next || !a.render || !a.close) {
      a.load_error = base::Error::New("load wevtapi.dll: missing Evt functions");
    }
    return a;
  }();
  return api;
}

EVT_HANDLE ToEvt(EventRecordHandle h) { return reinterpret_cast<EVT_HANDLE>(h); }
EventRecordHandle FromEvt(EVT_HANDLE h) { return reinterpret_cast<EventRecordHandle>(h); }

class WinSubscription : public EventLogSubscription {
 public:
  WinSubscription(win::UniqueHandle signal, EVT_HANDLE subscription)
      : signal_(std::move(signal)), subscription_(subscription) {}
  ~WinSubscription() override { Close(); }

  EventWaitResult Wait(int timeout_ms) override {
    DWORD r = WaitForSingleObject(signal_.get(), static_cast<DWORD>(timeout_ms));
    if (r == WAIT_OBJECT_0) return EventWaitResult::kSignaled;
    if (r == WAIT_TIMEOUT) return EventWaitResult::kTimeout;
    if (r == WAIT_FAILED) return EventWaitResult::kFailed;
    return EventWaitResult::kOther;
  }

  base::Result<size_t> Next(std::span<EventRecordHandle> slots, int timeout_ms) override {
    std::vector<EVT_HANDLE> handles(slots.size(), nullptr);
    DWORD returned = 0;
    if (!Api().next(subscription_, static_cast<DWORD>(handles.size()), handles.data(),
                    static_cast<DWORD>(timeout_ms), 0, &returned)) {
      DWORD code = GetLastError();
      // Only these mean "nothing now". A future-event subscription that is
      // healthy answers ERROR_INVALID_OPERATION when it has nothing; STALE
      // (a log rollover under a busy subscription), RPC errors and
      // ERROR_INVALID_HANDLE (an Event Log service restart) answer every
      // later call the same: the handle is dead.
      if (IsIdleFetchCode(code)) return size_t{0};
      return EventLogError("EvtNext", win::ErrorText(code), code);
    }
    size_t n = std::min<size_t>(returned, slots.size());
    for (size_t i = 0; i < n; ++i) slots[i] = FromEvt(handles[i]);
    return n;
  }

  EventRenderResult Render(EventRecordHandle record, std::span<char16_t> buffer) override {
    EventRenderResult r;
    DWORD used = 0;
    DWORD properties = 0;
    if (Api().render(nullptr, ToEvt(record), EvtRenderEventXml,
                     static_cast<DWORD>(buffer.size() * sizeof(char16_t)), buffer.data(), &used,
                     &properties)) {
      r.ok = true;
      r.bytes_used = used;
      return r;
    }
    r.error_code = GetLastError();
    r.bytes_used = used;
    r.error = win::SysError("EvtRender", r.error_code);
    return r;
  }

  void CloseRecord(EventRecordHandle record) override {
    if (record != 0) Api().close(ToEvt(record));
  }

  void Close() override {
    // The subscription first: until it is closed the Event Log may still
    // set the signal event, which must then still exist.
    if (subscription_ != nullptr) {
      Api().close(subscription_);
      subscription_ = nullptr;
    }
    signal_.reset();
  }

 private:
  win::UniqueHandle signal_;
  EVT_HANDLE subscription_;
};

std::string XmlAttribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

class WinEventLog : public EventLog {
 public:
  base::Result<std::unique_ptr<EventLogSubscription>> Subscribe(
      const std::string& channel, const std::string& query) override {
    return subscribe(channel, query, nullptr);
  }

  base::Result<std::unique_ptr<EventLogSubscription>> SubscribeAfter(
      const std::string& channel, const std::string& query, uint64_t record_id) override {
    const Wevtapi& api = Api();
    if (!api.load_error.ok()) return api.load_error;
    if (api.create_bookmark == nullptr) return subscribe(channel, query, nullptr);
    // The bookmark of one record, in the XML form EvtRender gives a
    // bookmark; the channel name is escaped for the attribute.
    const std::string xml = "<BookmarkList><Bookmark Channel='" + XmlAttribute(channel) +
                            "' RecordId='" + std::to_string(record_id) +
                            "' IsCurrent='true'/></BookmarkList>";
    EVT_HANDLE bookmark = api.create_bookmark(win::Widen(xml).c_str());
    if (bookmark == nullptr) return win::LastError("EvtCreateBookmark " + channel);
    auto sub = subscribe(channel, query, bookmark);
    api.close(bookmark);
    return sub;
  }

  base::Result<std::vector<std::string>> QueryRecent(const std::string& channel,
                                                     const std::string& query,
                                                     size_t max_records) override {
    const Wevtapi& api = Api();
    if (!api.load_error.ok()) return api.load_error;
    if (api.query == nullptr) return base::Error::New("load wevtapi.dll: no EvtQuery");
    EVT_HANDLE results =
        api.query(nullptr, win::Widen(channel).c_str(), win::Widen(query).c_str(),
                  EvtQueryChannelPath | EvtQueryReverseDirection);
    if (results == nullptr) return win::LastError("EvtQuery " + channel);
    std::vector<std::string> out;
    std::vector<char16_t> buffer(4096);
    // The result set is read with the subscription's fetch and render, so
    // the growing buffer is handled once.
    WinSubscription reader(win::UniqueHandle(), results);
    while (out.size() < max_records) {
      EventRecordHandle slots[16] = {};
      const size_t want = std::min<size_t>(std::size(slots), max_records - out.size());
      // A result set is read without a time limit (INFINITE): its records
      // are there already.
      base::Result<size_t> n = reader.Next(std::span<EventRecordHandle>(slots, want), -1);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      base::Error failed;
      for (size_t i = 0; i < *n; ++i) {
        if (failed.ok()) {
          base::Result<std::string> xml = RenderEventXML(reader, slots[i], buffer);
          if (xml.ok()) {
            out.push_back(std::move(*xml));
          } else {
            failed = xml.error();
          }
        }
        reader.CloseRecord(slots[i]);
      }
      if (!failed.ok()) return failed;
    }
    return out;
  }

 private:
  // Future records only without a bookmark; after the bookmarked record
  // (existing ones included, not strict: a record that is gone is no
  // error) with one.
  base::Result<std::unique_ptr<EventLogSubscription>> subscribe(const std::string& channel,
                                                                const std::string& query,
                                                                EVT_HANDLE bookmark) {
    const Wevtapi& api = Api();
    if (!api.load_error.ok()) return api.load_error;
    // Auto-reset, not signalled: the Event Log sets it when records arrive.
    win::UniqueHandle signal(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!signal.valid()) return win::LastError("create event");
    EVT_HANDLE sub = api.subscribe(
        nullptr, signal.get(), win::Widen(channel).c_str(), win::Widen(query).c_str(), bookmark,
        nullptr, nullptr,
        bookmark != nullptr ? EvtSubscribeStartAfterBookmark : EvtSubscribeToFutureEvents);
    if (sub == nullptr) {
      DWORD code = GetLastError();
      return base::Error::WithDetail(
          base::Sprintf("EvtSubscribe %s: %s", channel, win::ErrorText(code)), EventLogCode{code});
    }
    return std::unique_ptr<EventLogSubscription>(new WinSubscription(std::move(signal), sub));
  }
};

}  // namespace

std::shared_ptr<EventLog> SystemEventLog() {
  static const std::shared_ptr<EventLog> log = std::make_shared<WinEventLog>();
  return log;
}

}  // namespace kestrom::platform
