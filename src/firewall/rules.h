// The agent's Windows Firewall rule namespace and the plan that turns one
// list of remote addresses into the chunked rules carrying it.
//
// Every rule the agent owns is inbound TCP and named
// "Brakmor-<direction>-<category>-<port>-<chunk>", for example
// Brakmor-block-rdp-3389-0. The names are the only link between the agent
// and its rules: rules are deleted, rewritten and read back by name alone.
//
// Only canonical address text ever reaches a rule: planning parses every
// address it is given and writes its canonical form (a range as
// "network/bits", a single address as the plain address); anything that
// does not parse as exactly one address or range ("any", "localsubnet",
// lists, zones) is dropped.
//
// Thread-safety: pure functions and constants; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace kestrom::firewall {

// A parsed address range, as the engine hands them over.
using Net = base::IPPrefix;

// The rule's action word: "block" or "allow". Every rule is inbound.
using Direction = std::string;
inline constexpr const char kBlock[] = "block";
inline constexpr const char kAllow[] = "allow";

// The category of the global blocklist rules (the others are service names).
inline constexpr const char kBlocklistCategory[] = "blocklist";
// The first word of every rule name the agent owns.
inline constexpr const char kRuleWord[] = "Brakmor";
// The description written on every rule.
inline constexpr const char kRuleDescription[] = "Managed by Brakmor (do not edit)";

// At most this many addresses go into one rule.
inline constexpr size_t kMaxAddressesPerRule = 1000;
// At most this many characters in a rule's "remoteip=" argument. Windows
// limits a whole command line to 32,767 characters; the other ten
// arguments of an add and the path of netsh (at most MAX_PATH) take well
// under 700 of them.
inline constexpr size_t kMaxRemoteIPArgument = 32000;

// One planned rule.
struct PlannedRule {
  std::string Name;                    // "Brakmor-block-rdp-3389-0"
  firewall::Direction Direction;       // "block" or "allow"
  std::string Service;                 // a service name or "blocklist"
  int64_t Port = 0;                    // the local TCP port
  std::vector<std::string> RemoteIPs;  // 1 to 1000 canonical addresses, ascending byte order

  bool operator==(const PlannedRule&) const = default;
};

// "Brakmor-<direction>-<category>-<port>-": the name of every chunk of one
// (direction, category, port) triple without its index.
std::string RulePrefix(std::string_view direction, std::string_view category, int64_t port);
// The rule name of chunk `index` of the triple.
std::string RuleName(std::string_view direction, std::string_view category, int64_t port,
                     int64_t index);

// The canonical text of one address or range after trimming white space;
// "" when it is not exactly one IPv4/IPv6 address or "address/bits" range.
// A range keeps its form even for a single host (10.0.0.1/32 stays a
// range), a bare address stays bare.
std::string canonicalAddress(std::string_view text);

// The cleaned list: each entry trimmed and made canonical, entries that are
// empty or do not parse dropped, exact duplicates dropped, the rest sorted
// in ascending byte order.
std::vector<std::string> dedupeSort(const std::vector<std::string>& addresses);

// The rules that carry `addresses` for the triple, in chunk order (index 0
// first): the cleaned list cut into consecutive chunks of at most 1000
// addresses whose "remoteip=" argument stays within kMaxRemoteIPArgument
// characters (a chunk is cut early only when 1000 addresses would not
// fit). Empty when no address survives cleaning.
std::vector<PlannedRule> PlanRules(const Direction& direction, const std::string& category,
                                int64_t port, const std::vector<std::string>& addresses);

// The same for parsed ranges: each range's text ("network/bits", the form
// the engine stores) is made here, once, and the texts are planned as
// above (repeats dropped, ascending byte order, the same chunk cuts).
std::vector<PlannedRule> PlanRangeRules(const Direction& direction, const std::string& category,
                                     int64_t port, const std::vector<Net>& ranges);

// The cleaned texts of `ranges`: canonical "network/bits", no repeats,
// ascending byte order (what PlanRules cuts into chunks).
std::vector<std::string> rangeTexts(const std::vector<Net>& ranges);

// Cuts an already cleaned, sorted list into the triple's chunks.
std::vector<PlannedRule> chunkRules(const Direction& direction, const std::string& category,
                                 int64_t port, std::vector<std::string> cleaned);

}  // namespace kestrom::firewall
