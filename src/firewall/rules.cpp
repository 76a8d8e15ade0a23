#include "firewall/rules.h"

#include <algorithm>

#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"

namespace kestrom::firewall {

std::string RulePrefix(std::string_view direction, std::string_view category, int64_t port) {
  return base::Sprintf("%s-%s-%s-%d-", kRuleWord, direction, category, port);
}

std::string RuleName(std::string_view direction, std::string_view category, int64_t port,
                     int64_t index) {
  return base::Sprintf("%s-%s-%s-%d-%d", kRuleWord, direction, category, port, index);
}

namespace {

// True when `bits` is a prefix length written the canonical way: decimal,
// no sign, no leading zero.
bool CanonicalBits(std::string_view bits) {
  if (bits.empty() || bits.size() > 3) return false;
  if (bits.size() > 1 && bits[0] == '0') return false;
  return bits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Eight bytes of `s` from `from` as a big-endian number (zero-padded), so
// comparing keys agrees with comparing the texts byte-wise as far as the
// keys go. Canonical address text never holds a NUL byte.
uint64_t SortKey(const std::string& s, size_t from) {
  uint64_t key = 0;
  for (size_t i = from; i < from + 8; ++i) {
    key = (key << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  }
  return key;
}

}  // namespace

std::string canonicalAddress(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return "";
  size_t slash = s.find('/');
  if (slash != std::string_view::npos) {
    auto prefix = base::IPPrefix::Parse(s);
    if (!prefix) return "";
    // The strict parser accepts IPv4 only in its canonical dotted form, so
    // an IPv4 range without host bits and with a plainly written length is
    // already canonical; this spares formatting for the common case.
    std::string_view addr_text = s.substr(0, slash);
    if (prefix->is4() && CanonicalBits(s.substr(slash + 1))) {
      auto addr = base::IPAddr::Parse(addr_text);
      if (addr && addr->is4() && *addr == prefix->addr()) return std::string(s);
    }
    return prefix->String();
  }
  auto addr = base::IPAddr::Parse(s);
  if (!addr) return "";
  if (addr->is4()) return std::string(s);
  return addr->String();
}

namespace {

// Sorts texts in ascending byte order through a small key, so most
// comparisons are one integer compare instead of a memcmp; equal texts end
// up side by side and are kept once.
std::vector<std::string> SortUnique(std::vector<std::string> canon) {
  struct Item {
    uint64_t hi, lo;  // the first sixteen bytes
    size_t index;
  };
  std::vector<Item> items(canon.size());
  for (size_t i = 0; i < canon.size(); ++i) {
    items[i] = Item{SortKey(canon[i], 0), SortKey(canon[i], 8), i};
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return canon[a.index] < canon[b.index];
  });
  std::vector<std::string> out;
  out.reserve(canon.size());
  for (const auto& item : items) {
    std::string& c = canon[item.index];
    if (!out.empty() && out.back() == c) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<std::string> dedupeSort(const std::vector<std::string>& addresses) {
  std::vector<std::string> canon;
  canon.reserve(addresses.size());
  for (const auto& entry : addresses) {
    std::string c = canonicalAddress(entry);
    if (!c.empty()) canon.push_back(std::move(c));
  }
  return SortUnique(std::move(canon));
}

std::vector<std::string> rangeTexts(const std::vector<Net>& ranges) {
  std::vector<std::string> canon;
  canon.reserve(ranges.size());
  for (const Net& n : ranges) canon.push_back(n.String());
  return SortUnique(std::move(canon));
}

std::vector<RuleSpec> chunkRules(const Direction& direction, const std::string& category,
                                 int64_t port, std::vector<std::string> cleaned) {
  std::vector<RuleSpec> rules;
  const size_t kArgumentWord = std::string_view("remoteip=").size();
  size_t i = 0;
  while (i < cleaned.size()) {
    RuleSpec rule;
    rule.Name = RuleName(direction, category, port, static_cast<int64_t>(rules.size()));
    rule.Direction = direction;
    rule.Service = category;
    rule.Port = port;
    // Greedy over the sorted list: take addresses while the chunk has room
    // for another and its joined text stays within the argument limit. The
    // first address always goes in (no canonical address comes close to
    // the limit), so every chunk is non-empty and the cut is deterministic.
    size_t length = kArgumentWord;
    rule.RemoteIPs.reserve(std::min(kMaxAddressesPerRule, cleaned.size() - i));
    while (i < cleaned.size() && rule.RemoteIPs.size() < kMaxAddressesPerRule) {
      size_t add = cleaned[i].size() + (rule.RemoteIPs.empty() ? 0 : 1);
      if (!rule.RemoteIPs.empty() && length + add > kMaxRemoteIPArgument) break;
      length += add;
      rule.RemoteIPs.push_back(std::move(cleaned[i]));
      ++i;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<RuleSpec> PlanRules(const Direction& direction, const std::string& category,
                                int64_t port, const std::vector<std::string>& addresses) {
  return chunkRules(direction, category, port, dedupeSort(addresses));
}

std::vector<RuleSpec> PlanRangeRules(const Direction& direction, const std::string& category,
                                     int64_t port, const std::vector<Net>& ranges) {
  return chunkRules(direction, category, port, rangeTexts(ranges));
}

}  // namespace kestrom::firewall
