#include "events/parsers.h"

#include "base/netip.h"
#include "base/util.h"
#include "events_core/address.h"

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

std::string ExtractMSSQLClientIP(std::string_view xml) {
  static constexpr std::string_view kMarker = "[CLIENT:";
  size_t start = xml.find(kMarker);
  if (start == std::string_view::npos) return "";
  start += kMarker.size();
  size_t end = xml.find(']', start);
  if (end == std::string_view::npos) return "";
  std::string_view v = base::TrimSpace(xml.substr(start, end - start));
  if (v.empty() || base::HasPrefix(v, "<") || base::HasPrefix(v, "&lt;")) return "";
  return NormalizeIP(v);
}

std::optional<Event> ParseMSSQL18456(std::string_view xml, int64_t ts) {
  std::string ip = CanonicalRoutableIP(ExtractMSSQLClientIP(xml));
  if (ip.empty()) return std::nullopt;
  return Event{ip, kServiceMSSQL, 0, ts};
}

}  // namespace kestrom::events
