// Parts of the event-log facility shared by every implementation: the
// render-and-grow step and the UTF-16 <-> UTF-8 conversions.
#include "platform/eventlog/event_log.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace kestrom::platform {

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = base::kReplacementRune;
    }
    base::AppendRune(out, u);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = base::DecodeRune(s, i).value_or(base::kReplacementRune);
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

base::Result<std::string> RenderEventXML(EventLogSubscription& sub, EventRecordHandle record,
                                         std::vector<char16_t>& buffer) {
  // The record cannot grow between two attempts, so one enlargement
  // normally suffices; the bound only guards against a misbehaving system.
  for (int attempt = 0; attempt < 8; ++attempt) {
    EventRenderResult r = sub.Render(record, buffer);
    if (r.ok) {
      if (r.bytes_used < 2) return std::string();
      size_t units = std::min<size_t>(r.bytes_used / 2, buffer.size());
      std::u16string_view text(buffer.data(), units);
      text = text.substr(0, text.find(u'\0'));
      return Utf16ToUtf8(text);
    }
    if (r.error_code != kErrorInsufficientBuffer || r.bytes_used == 0) {
      return r.error.ok() ? base::Error::New("render event: failed") : r.error;
    }
    buffer = std::vector<char16_t>(r.bytes_used / 2 + 2);
  }
  return base::Error::New("render event: buffer size keeps changing");
}

uint32_t EventLogErrorCode(const base::Error& err) {
  const EventLogCode* c = err.Find<EventLogCode>();
  return c == nullptr ? 0 : c->code;
}

base::Error EventLogError(std::string_view what, std::string_view text, uint32_t code) {
  return base::Error::WithDetail(base::Sprintf("%s: %s (code %d)", what, text, code),
                                 EventLogCode{code});
}

base::Result<std::unique_ptr<EventLogSubscription>> EventLog::SubscribeAfter(
    const std::string& channel, const std::string& query, uint64_t /*record_id*/) {
  return Subscribe(channel, query);
}

base::Result<std::vector<std::string>> EventLog::QueryRecent(const std::string& channel,
                                                            const std::string&, size_t) {
  return base::Errorf("event log: %s: reading past records is not supported", channel);
}

}  // namespace kestrom::platform
