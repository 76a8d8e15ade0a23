// IPv4/IPv6 range arithmetic on canonical range text.
//
// Every range the engine stores, compares, reports or hands to the firewall
// is identified by its canonical text: network address (RFC 5952 for IPv6),
// "/", prefix length in decimal (203.0.113.0/24, 2001:db8::/64). Parsing is
// strict (see base/netip.h): no zones, no dotted masks, no leading zeros.
// Nothing here fails loudly: text that does not parse gives nullopt, the
// empty string or false, and callers skip it.
//
// The lower-case functions are the engine's own helpers; they are exposed
// for the firewall and state modules and for tests.
//
// Thread-safety: the free functions are pure. CIDRSet has no lock of its
// own: mutating calls need exclusive access; concurrent const calls
// (Contains, List, Len) on an unchanging set are safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace kestrom::engine {

using Net = base::IPPrefix;

// Trims white space. Text without "/" is one address: IPv4 (the mapped
// ::ffff:a.b.c.d form included) gives /32, IPv6 /128. Text with "/" is
// address/prefix, reduced to its network address. nullopt otherwise.
std::optional<Net> parseNet(std::string_view s);

// Canonical text of parseNet(s), or "". A bare address gives /32 or /128;
// a range keeps its width.
std::string HostCIDR(std::string_view s);

// The range a subnet ban covers: a bare IPv4 address gives its /24, an IPv6
// address its /64; a range keeps its own prefix. "" when it does not parse.
std::string SubnetCIDR(std::string_view s);

// How wide a range from outside may be. Every range is measured as the
// addresses it covers: an IPv6 range that covers IPv4-mapped addresses
// (::ffff:0:0/96) is measured as the IPv4 range it maps, so ::/32 or
// ::ffff:0:0/96 count as all of IPv4.
//
// The widest range the control plane may hand an agent (fleet bans,
// consensus, the global blocklist): /8 for IPv4, /32 for IPv6. Nothing the
// server sends may close a port to the whole internet.
inline constexpr int kWidestServerPrefix4 = 8;
inline constexpr int kWidestServerPrefix6 = 32;
// The widest range an agent ever bans, and so the widest the cabinet takes
// from an agent's report: /24 for IPv4, /64 for IPv6 (a bare address is
// its /32 or /128).
inline constexpr int kWidestReportPrefix4 = 24;
inline constexpr int kWidestReportPrefix6 = 64;

// True when n is no wider than /prefix4 (IPv4, mapped addresses included)
// or /prefix6 (IPv6).
bool RangeWithin(const Net& n, int prefix4, int prefix6);
// RangeWithin with the control plane's widths.
bool ServerRangeAllowed(const Net& n);
// RangeWithin with an agent's widths.
bool ReportedRangeAllowed(const Net& n);
// Why an operator's fleet ban or blocklist range is refused, or "" when it
// is acceptable; `cidr` is canonical range text.
std::string FleetRangeRefusal(std::string_view cidr);

// Text of parseNet(s)'s network address (203.0.113.0 for 203.0.113.0/24),
// or "".
std::string banBaseIP(std::string_view s);

// a contains b: same family, b's prefix not shorter, b's network in a.
bool netContains(const Net& a, const Net& b);
// a contains b's network address, or b contains a's.
bool netsOverlap(const Net& a, const Net& b);
// The two halves (prefix + 1) of a range; nullopt for a single address.
std::optional<std::pair<Net, Net>> splitNet(const Net& n);

// Appends to `out` the largest ranges covering n minus every allowed range.
// Always true: every range yields its pieces, however many (at most the
// prefix depth times the allowed ranges inside n), because a range left
// out would not be blocked at all. The result is kept for callers that
// test it.
bool subtractNet(const Net& n, const std::vector<Net>& allow, std::vector<Net>& out);

// Every range minus the allowed ones, as canonical texts without repeats,
// sorted ascending by byte value. Every range is kept, whole or in
// pieces, however fragmented the allow-list makes it.
std::vector<std::string> subtractWhitelist(const std::vector<Net>& ranges,
                                           const std::vector<Net>& allow);

// The same pieces as parsed ranges, without repeats, ordered by family,
// network address and width (not by text).
std::vector<Net> subtractWhitelistNets(const std::vector<Net>& ranges,
                                       const std::vector<Net>& allow);

// A set of ranges keyed by canonical text, with fast membership: Contains
// answers from sorted disjoint intervals per family (binary search behind a
// 16-bit index), built on first use after a change, instead of scanning the
// members. Answers are those of a scan with Net::Contains over every member.
class CIDRSet {
 public:
  CIDRSet();
  ~CIDRSet();
  CIDRSet(const CIDRSet& other);
  CIDRSet& operator=(const CIDRSet& other);
  CIDRSet(CIDRSet&& other) noexcept;
  CIDRSet& operator=(CIDRSet&& other) noexcept;

  // Parses s (parseNet); stores it under its canonical text, replacing an
  // equal entry, and returns that text. "" and no change when it does not
  // parse.
  std::string Add(std::string_view s);
  // Removes the entry with s's canonical text; true when one existed.
  bool Remove(std::string_view s);
  // Trims ip and parses it as one address; true when a member contains it.
  bool Contains(std::string_view ip) const;
  // The same for an already parsed address.
  bool Contains(const base::IPAddr& ip) const;
  // All canonical texts, ascending by byte value.
  std::vector<std::string> List() const;
  // All members' parsed ranges, in List() order.
  std::vector<Net> Nets() const;
  size_t Len() const { return members_.size(); }

 private:
  struct Index;
  const Index& index() const;

  std::map<std::string, Net> members_;
  // Lookup structure, rebuilt lazily after changes. The double-checked
  // `dirty_` flag lets concurrent const readers build it once.
  mutable std::atomic<bool> dirty_{true};
  mutable std::mutex build_mu_;
  mutable std::unique_ptr<Index> index_;
};

}  // namespace kestrom::engine
