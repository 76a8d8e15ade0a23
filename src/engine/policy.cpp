#include "engine/policy.h"

#include <utility>

namespace kestrom::engine {

Policy DefaultPolicy() {
  Policy p;
  p.Version = 1;
  p.Mode = kModeSoft;
  p.Threshold = {5, 600};
  p.Escalation.DurationsSeconds = std::vector<int64_t>{0};
  p.Services = std::vector<Service>{"rdp"};
  p.AlwaysOn.Enabled = true;
  return p;
}

namespace {

base::Json ThresholdToJson(const Threshold& t) {
  base::Json j = base::Json::object();
  j["attempts"] = t.Attempts;
  j["window_seconds"] = t.WindowSeconds;
  return j;
}

void ReadThreshold(base::JsonReader& r, Threshold& t) {
  r.Int("attempts", t.Attempts);
  r.Int("window_seconds", t.WindowSeconds);
}

}  // namespace

base::Json PolicyToJson(const Policy& p) {
  base::Json j = base::Json::object();
  j["version"] = p.Version;
  j["mode"] = p.Mode;
  j["threshold"] = ThresholdToJson(p.Threshold);
  base::Json esc = base::Json::object();
  esc["durations_seconds"] = base::OptionalList(p.Escalation.DurationsSeconds);
  j["escalation"] = std::move(esc);
  j["whitelist"] = base::OptionalList(p.Whitelist);
  j["services"] = base::OptionalList(p.Services);
  base::Json rep = base::Json::object();
  rep["enabled"] = p.Reputation.Enabled;
  rep["preemptive_block"] = p.Reputation.PreemptiveBlock;
  j["reputation"] = std::move(rep);
  base::Json global = base::Json::object();
  global["enabled"] = p.GlobalBlocklist.Enabled;
  j["global_blocklist"] = std::move(global);
  if (p.SingleIPBan) j["single_ip_ban"] = true;
  base::Json always_on = base::Json::object();
  always_on["enabled"] = p.AlwaysOn.Enabled;
  if (p.AlwaysOn.ProtectedAccounts && !p.AlwaysOn.ProtectedAccounts->empty()) {
    always_on["protected_accounts"] = base::OptionalList(p.AlwaysOn.ProtectedAccounts);
  }
  j["always_on"] = std::move(always_on);
  if (p.PerService && !p.PerService->empty()) {
    // std::map iterates in ascending key order, which is the order written.
    base::Json per = base::Json::object();
    for (const auto& [service, threshold] : *p.PerService) {
      per[service] = ThresholdToJson(threshold);
    }
    j["per_service"] = std::move(per);
  }
  if (p.BanLiveSessions) j["ban_live_sessions"] = true;
  if (!p.CountryRules.PerService.empty() || p.CountryRules.PreemptiveBlock) {
    base::Json cr = base::Json::object();
    base::Json per = base::Json::object();
    for (const auto& [service, rule] : p.CountryRules.PerService) {
      base::Json r = base::Json::object();
      if (rule.Block) r["block"] = *rule.Block;
      if (rule.AllowOnly) r["allow_only"] = *rule.AllowOnly;
      per[service] = std::move(r);
    }
    cr["per_service"] = std::move(per);
    cr["preemptive_block"] = p.CountryRules.PreemptiveBlock;
    j["country_rules"] = std::move(cr);
  }
  if (!p.BlockSets.Bans.empty() || !p.BlockSets.Blocklist.empty()) {
    base::Json sets = base::Json::object();
    if (!p.BlockSets.Bans.empty()) sets["bans"] = p.BlockSets.Bans;
    if (!p.BlockSets.Blocklist.empty()) sets["blocklist"] = p.BlockSets.Blocklist;
    j["block_sets"] = std::move(sets);
  }
  return j;
}

bool BlockSetInFilters(const Policy& policy, bool blocklist) {
  return (blocklist ? policy.BlockSets.Blocklist : policy.BlockSets.Bans) == kTargetFilters;
}

base::Result<Policy> PolicyFromJson(const base::Json& value, Policy* partial) {
  Policy p;
  base::JsonReader r(value);
  r.Int("version", p.Version);
  r.String("mode", p.Mode);
  r.Object("threshold", [&](base::JsonReader& t) { ReadThreshold(t, p.Threshold); });
  r.Object("escalation", [&](base::JsonReader& e) {
    e.IntList("durations_seconds", p.Escalation.DurationsSeconds);
  });
  r.StringList("whitelist", p.Whitelist);
  r.StringList("services", p.Services);
  r.Object("reputation", [&](base::JsonReader& rep) {
    rep.Bool("enabled", p.Reputation.Enabled);
    rep.Bool("preemptive_block", p.Reputation.PreemptiveBlock);
  });
  r.Object("global_blocklist",
           [&](base::JsonReader& g) { g.Bool("enabled", p.GlobalBlocklist.Enabled); });
  r.Bool("single_ip_ban", p.SingleIPBan);
  r.Object("always_on", [&](base::JsonReader& a) {
    a.Bool("enabled", p.AlwaysOn.Enabled);
    a.StringList("protected_accounts", p.AlwaysOn.ProtectedAccounts);
  });
  // An empty object is a present (empty) map, as opposed to an absent key.
  if (const base::Json* per = r.Raw("per_service"); per != nullptr && per->is_object()) {
    p.PerService.emplace();
  }
  r.Map("per_service", [&](const std::string& service, base::JsonReader& t) {
    Threshold threshold;
    ReadThreshold(t, threshold);
    (*p.PerService)[service] = threshold;
  });
  r.Bool("ban_live_sessions", p.BanLiveSessions);
  r.Object("country_rules", [&](base::JsonReader& cr) {
    cr.Map("per_service", [&](const std::string& service, base::JsonReader& rule) {
      CountryRule& out = p.CountryRules.PerService[service];
      rule.StringList("block", out.Block);
      rule.StringList("allow_only", out.AllowOnly);
    });
    cr.Bool("preemptive_block", p.CountryRules.PreemptiveBlock);
  });
  r.Object("block_sets", [&](base::JsonReader& b) {
    b.String("bans", p.BlockSets.Bans);
    b.String("blocklist", p.BlockSets.Blocklist);
  });
  if (partial != nullptr) *partial = p;
  if (!r.error().ok()) return base::Error::Wrap("policy", r.error());
  return p;
}

std::string EncodePolicy(const Policy& policy) { return base::Dump(PolicyToJson(policy)); }

std::string EncodePolicyCompact(const Policy& policy) {
  return base::DumpCompact(PolicyToJson(policy));
}

base::Result<Policy> DecodePolicy(std::string_view text) {
  base::Result<base::Json> parsed = base::ParseJson(text);
  if (!parsed.ok()) return base::Error::Wrap("policy", parsed.error());
  return PolicyFromJson(parsed.value());
}

}  // namespace kestrom::engine
