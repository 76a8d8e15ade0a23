#include "geo/country_rules.h"

#include <algorithm>

namespace kestrom::geo {
namespace {

bool SameCode(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool Listed(const std::vector<std::string>& list, std::string_view code) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& c) { return SameCode(c, code); });
}

}  // namespace

bool RuleBlocks(const engine::CountryRule& rule, std::string_view code) {
  if (rule.Block && Listed(*rule.Block, code)) return true;
  if (rule.AllowOnly && !Listed(*rule.AllowOnly, code)) return true;
  return false;
}

std::pair<bool, std::string> CountryRules::Blocked(const std::string& ip) {
  (void)ip;
  return {false, ""};  // rules are per service; see BlockedFor
}

std::pair<bool, std::string> CountryRules::BlockedFor(const std::string& ip,
                                                      const engine::Service& service,
                                                      const engine::Policy& policy) {
  if (!db_) return {false, ""};
  const auto& per = policy.CountryRules.PerService;
  auto it = per.find(service.empty() ? engine::Service("rdp") : service);
  if (it == per.end()) return {false, ""};
  std::string_view code = db_->Country(ip);
  if (code.empty()) return {false, ""};
  if (!RuleBlocks(it->second, code)) return {false, ""};
  return {true, std::string(code)};
}

std::string CountryRules::Country(const std::string& ip) {
  if (!db_) return "";
  return std::string(db_->Country(ip));
}

std::string CountryRulesNotInForce(const engine::Policy& policy, bool has_database) {
  const auto& cr = policy.CountryRules;
  if (cr.PerService.empty() && !cr.PreemptiveBlock) return "";
  if (!has_database) return "no country database";
  return "";
}

}  // namespace kestrom::geo
