#include "firewall/rules.h"

#include <algorithm>
#include <unordered_set>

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

std::string canonicalAddress(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return "";
  if (s.find('/') != std::string_view::npos) {
    auto prefix = base::IPPrefix::Parse(s);
    return prefix ? prefix->String() : "";
  }
  auto addr = base::IPAddr::Parse(s);
  return addr ? addr->String() : "";
}

std::vector<std::string> dedupeSort(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  std::unordered_set<std::string> seen;
  seen.reserve(addresses.size());
  for (const auto& entry : addresses) {
    std::string canon = canonicalAddress(entry);
    if (canon.empty()) continue;
    if (seen.insert(canon).second) out.push_back(std::move(canon));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<RuleSpec> PlanRules(const Direction& direction, const std::string& category,
                                int64_t port, const std::vector<std::string>& addresses) {
  std::vector<std::string> cleaned = dedupeSort(addresses);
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

}  // namespace kestrom::firewall
