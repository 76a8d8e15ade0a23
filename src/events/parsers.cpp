#include "events/parsers.h"

#include <cctype>
#include <vector>

#include "base/netip.h"
#include "base/util.h"
#include "events_core/address.h"
#include "events_core/xml.h"

namespace kestrom::events {

std::string CanonicalRoutableIP(std::string_view text) {
  std::optional<base::IPAddr> ip = base::IPAddr::Parse(text);
  if (!ip || !IsPublicRoutableIP(*ip)) return "";
  return ip->Unmap().String();
}

std::optional<Event> ParseRDP4625(std::string_view xml, int64_t ts) {
  std::string logon_type = ExtractDataValue(xml, "LogonType");
  int64_t type = 0;
  if (logon_type == "3") {
    type = 3;
  } else if (logon_type == "10") {
    type = 10;
  } else {
    return std::nullopt;
  }
  std::string ip = CanonicalRoutableIP(ExtractIP(xml));
  if (ip.empty()) return std::nullopt;
  return Event{ip, kServiceRDP, type, ts};
}

namespace {

// The Name attribute of the record's <Provider> element, either quote style.
std::string_view ProviderName(std::string_view xml) {
  size_t p = xml.find("<Provider ");
  if (p == std::string_view::npos) return {};
  size_t end = xml.find('>', p);
  std::string_view tag = xml.substr(p, end == std::string_view::npos ? xml.size() - p : end - p);
  size_t name = tag.find(" Name=");
  if (name == std::string_view::npos || name + 7 > tag.size()) return {};
  char quote = tag[name + 6];
  if (quote != '\'' && quote != '"') return {};
  size_t start = name + 7;
  size_t stop = tag.find(quote, start);
  if (stop == std::string_view::npos) return {};
  return tag.substr(start, stop - start);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RecordEventID(std::string_view xml) { return std::string(ElementText(xml, "EventID")); }

std::string RecordID(std::string_view xml) { return std::string(ElementText(xml, "EventRecordID")); }

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int64_t digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as Unix milliseconds; -1 otherwise.
int64_t parseSystemTime(std::string_view t) {
  const int64_t y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  const int64_t h = digits(t, 11, 2), mi = digits(t, 14, 2), sec = digits(t, 17, 2);
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      sec < 0 || sec > 60) {
    return -1;
  }
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return -1;
  size_t pos = 19;
  int64_t ms = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < t.size() && pos - start < 9 && t[pos] >= '0' && t[pos] <= '9') {
      if (pos - start < 3) ms = ms * 10 + (t[pos] - '0');
      ++pos;
    }
    if (pos == start) return -1;
    for (size_t k = pos - start; k < 3; ++k) ms *= 10;
  }
  if (pos + 1 != t.size() || t[pos] != 'Z') return -1;
  return ((daysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + sec * 1000 + ms;
}

}  // namespace

RecordTime RecordTimeCreated(std::string_view xml) {
  size_t at = xml.find("<TimeCreated");
  if (at == std::string_view::npos) return {};
  size_t gt = xml.find('>', at);
  std::string_view tag = xml.substr(at, gt == std::string_view::npos ? std::string_view::npos
                                                                      : gt - at);
  size_t attr = tag.find("SystemTime=");
  if (attr == std::string_view::npos) return {};
  size_t open = attr + 11;
  if (open >= tag.size() || (tag[open] != '\'' && tag[open] != '"')) return {};
  size_t close = tag.find(tag[open], open + 1);
  if (close == std::string_view::npos || close - open - 1 > 40) return {};
  std::string_view value = tag.substr(open + 1, close - open - 1);
  int64_t ms = parseSystemTime(value);
  if (ms < 0) return {};
  return RecordTime{std::string(value), ms};
}

std::optional<Event> ParseRDP140(std::string_view xml, int64_t ts) {
  // The subscription asks for 140 only, but the channel also carries 131
  // (a connection accepted), 139 and 261 (listener events): none of them
  // is a failure, so the record's own id is checked too.
  if (RecordEventID(xml) != "140") return std::nullopt;
  if (!EqualFoldASCII(ProviderName(xml), kRDPCoreProvider)) return std::nullopt;
  const std::string raw = ExtractDataValue(xml, "IPString");
  std::string_view value = base::TrimSpace(raw);
  if (value.empty() || value == "-") return std::nullopt;
  std::string ip = CanonicalRoutableIP(NormalizeIP(value));
  if (ip.empty()) return std::nullopt;
  return Event{ip, kServiceRDP, 3, ts};
}

bool IsMSSQLProvider(std::string_view xml) {
  std::string_view name = ProviderName(xml);
  static constexpr std::string_view kNamedPrefix = "MSSQL$";
  if (EqualFoldASCII(name, "MSSQLSERVER")) return true;
  return name.size() > kNamedPrefix.size() &&
         EqualFoldASCII(name.substr(0, kNamedPrefix.size()), kNamedPrefix);
}

std::string ExtractMSSQLClientIP(std::string_view xml) {
  static constexpr std::string_view kMarker = "[CLIENT:";
  // SQL Server writes the client after the user name and the reason; a
  // user name may itself read "[CLIENT: ...]", so only the last marker of
  // the whole event data counts: in the last element that carries one
  // (Windows renders each insert as its own element), and inside that
  // element the last one (some tools render all inserts as one element).
  std::vector<std::string_view> data = DataElements(xml);
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    size_t start = it->rfind(kMarker);
    if (start == std::string_view::npos) continue;
    start += kMarker.size();
    size_t end = it->find(']', start);
    if (end == std::string_view::npos) return "";
    std::string_view v = base::TrimSpace(it->substr(start, end - start));
    if (v.empty() || base::HasPrefix(v, "<") || base::HasPrefix(v, "&lt;")) return "";
    return NormalizeIP(v);
  }
  return "";
}

std::optional<Event> ParseMSSQL18456(std::string_view xml, int64_t ts) {
  // Any program may write an 18456 entry to the Application log under a
  // source name of its own; only SQL Server's count.
  if (!IsMSSQLProvider(xml)) return std::nullopt;
  std::string ip = CanonicalRoutableIP(ExtractMSSQLClientIP(xml));
  if (ip.empty()) return std::nullopt;
  return Event{ip, kServiceMSSQL, 0, ts};
}

}  // namespace kestrom::events
