// Stand-in wevtapi.dll: EvtSubscribe, EvtNext, EvtRender, EvtClose and
// EvtCreateBookmark over the file channels of platform::FileEventLog, with
// their failures: a fault injected into a channel (see event_log.h) makes
// EvtNext answer its code (STALE, an RPC error, ERROR_INVALID_HANDLE) as
// the real Event Log does, and EvtSubscribe honours
// EvtSubscribeStartAfterBookmark with a bookmark made from its XML. The channel folder is named
// by the file "wevtapi.dll.dir" beside this DLL (one line, a Windows path),
// since a service started by the service manager does not inherit the
// test's environment.
//
// Misuse the real Event Log would punish at random (closing a
// subscription's signal event before the subscription) is written to
// "wevtapi-standin.log" in the channel folder.
//
// A subscription's signal event is set by a watcher thread while the
// channel holds unread records; the reader drains them with EvtNext and
// renders each with EvtRender, as it does against the real Event Log.
#include <windows.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/util.h"
#include "platform/eventlog/event_log.h"

namespace {

using kestrom::platform::EventLogSubscription;
using kestrom::platform::EventRecordHandle;

constexpr DWORD kRenderEventXml = 1;  // EvtRenderEventXml

struct Subscription {
  std::mutex mu;
  std::unique_ptr<EventLogSubscription> sub;
  HANDLE signal = nullptr;
  std::atomic<bool> stop{false};
  std::thread watcher;
};

// What an EVT_HANDLE points at: a subscription, one of its records, or a
// bookmark (owner empty).
struct Handle {
  std::shared_ptr<Subscription> owner;
  EventRecordHandle record = 0;  // 0: the subscription itself
  std::optional<uint64_t> bookmark;
};

constexpr DWORD kSubscribeOriginMask = 3;
constexpr DWORD kSubscribeStartAfterBookmark = 3;

// The value of attribute `name` in bookmark XML (either quote style).
std::string Attribute(const std::string& xml, const std::string& name) {
  for (char q : {'\'', '"'}) {
    const std::string key = name + "=" + q;
    size_t pos = xml.find(key);
    if (pos == std::string::npos) continue;
    size_t start = pos + key.size();
    size_t end = xml.find(q, start);
    if (end == std::string::npos) return "";
    return xml.substr(start, end - start);
  }
  return "";
}

std::string ModuleDir() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ModuleDir), &self);
  wchar_t path[MAX_PATH * 4] = {};
  DWORD n = GetModuleFileNameW(self, path, static_cast<DWORD>(std::size(path)));
  std::u16string p(reinterpret_cast<const char16_t*>(path), n);
  return kestrom::platform::Utf16ToUtf8(p);
}

std::string ChannelDir() {
  std::ifstream in(ModuleDir() + ".dir", std::ios::binary);
  std::string line;
  std::getline(in, line);
  return std::string(kestrom::base::TrimSpace(line));
}

std::string Narrow(const wchar_t* s) {
  if (s == nullptr) return "";
  return kestrom::platform::Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(s)));
}

}  // namespace

extern "C" {

HANDLE WINAPI EvtCreateBookmark(const wchar_t* bookmark_xml) {
  auto* h = new Handle{};
  if (bookmark_xml == nullptr) return h;  // an empty bookmark
  const std::string xml = Narrow(bookmark_xml);
  const std::string id = Attribute(xml, "RecordId");
  if (xml.find("<BookmarkList") == std::string::npos || id.empty() || id.size() > 19 ||
      id.find_first_not_of("0123456789") != std::string::npos) {
    delete h;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  h->bookmark = std::stoull(id);
  return h;
}

HANDLE WINAPI EvtSubscribe(HANDLE /*session*/, HANDLE signal, const wchar_t* channel,
                           const wchar_t* query, HANDLE bookmark, void* /*context*/,
                           void* callback, DWORD flags) {
  std::string dir = ChannelDir();
  auto* mark = static_cast<Handle*>(bookmark);
  const bool after = (flags & kSubscribeOriginMask) == kSubscribeStartAfterBookmark;
  if (signal == nullptr || callback != nullptr || dir.empty() ||
      (after && (mark == nullptr || mark->owner != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A channel such as "Provider/Operational" is the file
  // "Provider%4Operational.xml", as the file event log names it everywhere.
  auto log = kestrom::platform::FileEventLog(dir);
  auto sub = after && mark->bookmark
                 ? log->SubscribeAfter(Narrow(channel), Narrow(query), *mark->bookmark)
                 : log->Subscribe(Narrow(channel), Narrow(query));
  if (!sub.ok()) {
    uint32_t code = kestrom::platform::EventLogErrorCode(sub.error());
    SetLastError(code != 0 ? code : kestrom::platform::kErrorEvtChannelNotFound);
    return nullptr;
  }
  auto s = std::make_shared<Subscription>();
  s->sub = std::move(*sub);
  s->signal = signal;
  s->watcher = std::thread([raw = s.get()] {
    while (!raw->stop.load()) {
      bool pending;
      {
        std::lock_guard<std::mutex> lock(raw->mu);
        pending = raw->sub->Wait(0) == kestrom::platform::EventWaitResult::kSignaled;
      }
      if (pending) SetEvent(raw->signal);
      Sleep(20);
    }
  });
  return new Handle{s, 0};
}

BOOL WINAPI EvtNext(HANDLE result_set, DWORD count, HANDLE* events, DWORD timeout,
                    DWORD /*flags*/, DWORD* returned) {
  auto* h = static_cast<Handle*>(result_set);
  if (h == nullptr || h->owner == nullptr || h->record != 0 || events == nullptr ||
      returned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<EventRecordHandle> slots(count);
  kestrom::base::Result<size_t> n = 0;
  {
    std::lock_guard<std::mutex> lock(h->owner->mu);
    n = h->owner->sub->Next(slots, static_cast<int>(timeout));
  }
  if (!n.ok()) {
    uint32_t code = kestrom::platform::EventLogErrorCode(n.error());
    SetLastError(code != 0 ? code : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *returned = static_cast<DWORD>(*n);
  if (*n == 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  for (size_t i = 0; i < *n; ++i) events[i] = new Handle{h->owner, slots[i]};
  return TRUE;
}

BOOL WINAPI EvtRender(HANDLE /*context*/, HANDLE fragment, DWORD flags, DWORD buffer_size,
                      void* buffer, DWORD* used, DWORD* property_count) {
  auto* h = static_cast<Handle*>(fragment);
  if (h == nullptr || h->owner == nullptr || h->record == 0 || flags != kRenderEventXml ||
      used == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (property_count != nullptr) *property_count = 0;
  kestrom::platform::EventRenderResult r;
  {
    std::lock_guard<std::mutex> lock(h->owner->mu);
    r = h->owner->sub->Render(
        h->record, std::span<char16_t>(static_cast<char16_t*>(buffer), buffer_size / 2));
  }
  *used = r.bytes_used;
  if (!r.ok) {
    SetLastError(r.error_code != 0 ? r.error_code : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI EvtClose(HANDLE object) {
  auto* h = static_cast<Handle*>(object);
  if (h == nullptr) return TRUE;
  if (h->owner == nullptr) {
    // a bookmark
  } else if (h->record != 0) {
    std::lock_guard<std::mutex> lock(h->owner->mu);
    h->owner->sub->CloseRecord(h->record);
  } else {
    // The Event Log may set a subscription's signal event until the
    // subscription is closed, so a caller must close the subscription
    // first. One that closed the event before is told on record, in
    // "wevtapi-standin.log" of the channel folder, for its tests to see.
    DWORD info = 0;
    if (!GetHandleInformation(h->owner->signal, &info)) {
      std::ofstream(ChannelDir() + "\\wevtapi-standin.log", std::ios::binary | std::ios::app)
          << "EvtClose: the signal event was closed before the subscription\n";
    }
    h->owner->stop = true;
    if (h->owner->watcher.joinable()) h->owner->watcher.join();
    std::lock_guard<std::mutex> lock(h->owner->mu);
    h->owner->sub->Close();
  }
  delete h;
  return TRUE;
}

}  // extern "C"
