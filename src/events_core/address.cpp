#include "events_core/address.h"

#include <array>

#include "base/netip.h"
#include "base/util.h"

namespace kestrom::events {

std::string NormalizeIP(std::string_view s) {
  std::string_view v = base::TrimSpace(s);
  constexpr std::string_view kMapped = "::ffff:";
  if (v.substr(0, kMapped.size()) == kMapped) v.remove_prefix(kMapped.size());
  return std::string(v);
}

std::string ExtractIP(std::string_view xml) {
  std::string v(base::TrimSpace(ExtractDataValue(xml, "IpAddress")));
  if (v.empty() || v == "-") return "";
  return NormalizeIP(v);
}

namespace {

// The non-routable ranges, in the order they are checked.
const std::array<base::IPPrefix, 9>& NonRoutableRanges() {
  static const std::array<base::IPPrefix, 9> ranges = [] {
    const char* texts[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                           "127.0.0.0/8",    "169.254.0.0/16", "100.64.0.0/10",
                           "::1/128",        "fc00::/7",       "fe80::/10"};
    std::array<base::IPPrefix, 9> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = *base::IPPrefix::Parse(texts[i]);
    return out;
  }();
  return ranges;
}

// Prefix containment on the bytes, for an address of the range's own
// family (the caller has unmapped IPv4 addresses, and none of the IPv6
// ranges above reaches into the mapped space). Every failed logon passes
// here, so it avoids building masked copies.
bool InRange(const base::IPAddr& ip, const base::IPPrefix& range) {
  if (ip.is4() != range.is4()) return false;
  const auto& a = ip.bytes();
  const auto& n = range.addr().bytes();
  int bits = range.bits();
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != n[i]) return false;
  }
  if (bits % 8 == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
  return (a[full] & mask) == n[full];
}

}  // namespace

bool IsPublicRoutableIP(std::string_view s) {
  std::optional<base::IPAddr> parsed = base::IPAddr::Parse(s);
  if (!parsed) return false;
  return IsPublicRoutableIP(*parsed);
}

bool IsPublicRoutableIP(const base::IPAddr& parsed) {
  // A mapped IPv4 address is judged as the IPv4 address it carries.
  base::IPAddr ip = parsed.Unmap();
  if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() ||
      ip.IsMulticast() || ip.IsUnspecified()) {
    return false;
  }
  for (const base::IPPrefix& range : NonRoutableRanges()) {
    if (InRange(ip, range)) return false;
  }
  return true;
}

}  // namespace kestrom::events
