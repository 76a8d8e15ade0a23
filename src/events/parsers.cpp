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
