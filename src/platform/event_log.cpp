// Parts of the event-log facility shared by every implementation: the
// render-and-grow step and the UTF-16 <-> UTF-8 conversions.
#include "platform/event_log.h"

#include <algorithm>

namespace kestrom::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid input (bad lead,
// truncated or overlong sequence, surrogate, beyond U+10FFFF) gives U+FFFD
// and consumes one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  char32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return r;
}

}  // namespace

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
      u = kReplacement;
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeUtf8(s, i);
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

}  // namespace kestrom::platform
