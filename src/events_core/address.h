// Address rules: what a usable source address of a failed logon is.
//
// NormalizeIP trims and strips a lower-case "::ffff:" prefix; ExtractIP
// reads the "IpAddress" data item of a rendered event; IsPublicRoutableIP
// rejects loopback, link-local, multicast, unspecified and private ranges.
// The XML readers they use are in events_core/xml.h.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/netip.h"
#include "events_core/xml.h"

namespace kestrom::events {

// Trims surrounding white space, then removes a leading "::ffff:" (exactly
// that, lower case). Nothing else is changed or checked.
std::string NormalizeIP(std::string_view s);

// The "IpAddress" data item of an event's XML, trimmed; empty when missing,
// empty or "-" (Windows' mark for no address); otherwise NormalizeIP of it.
std::string ExtractIP(std::string_view xml);

// True for an address (IPv4, IPv6, or IPv4 in mapped IPv6 form; no trimming)
// that is not loopback, link-local, multicast, unspecified, nor inside
// 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16, 100.64/10, ::1/128,
// fc00::/7 or fe80::/10. False for text that is no address.
bool IsPublicRoutableIP(std::string_view s);
// The same test for an already parsed address.
bool IsPublicRoutableIP(const base::IPAddr& ip);

}  // namespace kestrom::events
