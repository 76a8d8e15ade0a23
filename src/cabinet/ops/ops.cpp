#include "cabinet/ops/ops.h"

#include <algorithm>
#include <climits>
#include <set>

#include "base/format.h"
#include "base/util.h"
#include "base/version.h"
#include "cabinet/api/api.h"
#include "cabinet/log/log.h"
#include "engine/ranges.h"
#include "platform/crypto/crypto.h"
#include "platform/system/host.h"
#include "wire/feeds.h"

namespace kestrom::cabinet {

namespace {

using base::Json;

constexpr int64_t kTenYears = 10LL * 366 * 86400;
// An agent told to update may take this long after its acknowledgement to
// fetch the build; its release cannot be withdrawn meanwhile.
constexpr int64_t kDownloadGraceSeconds = 3600;

OpStatus Ok() { return {}; }
OpStatus Invalid(std::string m) { return {OpCode::kInvalid, std::move(m)}; }
OpStatus NotFound(std::string m) { return {OpCode::kNotFound, std::move(m)}; }
OpStatus Conflict(std::string m) { return {OpCode::kConflict, std::move(m)}; }
OpStatus Unavailable(const base::Error& e) { return {OpCode::kUnavailable, e.message()}; }

template <typename T>
OpResult<T> Fail(OpStatus s) {
  OpResult<T> r;
  r.status = std::move(s);
  return r;
}

const std::set<std::string>& KnownServices() {
  static const std::set<std::string> names = {"rdp", "ftp", "mssql", "smb", "winrm"};
  return names;
}

// Operator names: letters, digits and ._@- (1-64), so they read the same
// everywhere they are shown.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '-';
  });
}

// Printable text of at most `max` bytes with no control characters.
bool ValidText(const std::string& s, size_t max) {
  if (s.size() > max) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The canonical form of a range the operator typed. A range given with a
// prefix must be given canonically, so one range is never stored twice
// under two spellings; a bare address is its /32 or /128.
std::string CanonicalRange(const std::string& text, bool require_canonical, std::string* err) {
  const std::string cidr = engine::HostCIDR(base::TrimSpace(text));
  if (cidr.empty()) {
    *err = base::Sprintf("%q is not an IP address or range", text.substr(0, 64));
    return "";
  }
  if (require_canonical && text.find('/') != std::string::npos && cidr != text) {
    *err = base::Sprintf("%q is not canonical; did you mean %s?", text.substr(0, 64), cidr);
    return "";
  }
  return cidr;
}

bool ValidVersion(const std::string& v) {
  return !v.empty() && v.size() <= 32 && v.find_first_not_of("0123456789.") == std::string::npos &&
         v.front() != '.' && v.back() != '.' && v.find("..") == std::string::npos;
}

// The keys a whole policy has, as PolicyToJson writes them.
constexpr const char* kPolicyKeys[] = {"mode", "threshold", "escalation", "whitelist", "services",
                                       "reputation", "global_blocklist", "always_on"};

struct SettingRule {
  const char* key;
  int64_t min;
  int64_t max;
};
constexpr SettingRule kSettings[] = {
    {"reputation_min_agents", 1, 10000},
    {"reputation_days", 1, 365},
    {"event_retention_days", 1, 3650},
};

}  // namespace

bool ValidOperatorName(const std::string& name) { return ValidName(name); }
bool ValidReleaseVersion(const std::string& version) { return ValidVersion(version); }

Actor LocalActor() {
  std::string user = platform::UserName();
  if (user.empty()) user = "unknown";
  return {"local:" + user, kRoleAdmin};
}

std::string CheckPolicy(const engine::Policy& p) {
  if (p.Mode != engine::kModeSoft && p.Mode != engine::kModeStrict) {
    return base::Sprintf("mode %q is neither soft nor strict", p.Mode);
  }
  auto threshold = [](const engine::Threshold& t, const std::string& what) -> std::string {
    if (t.Attempts < 0 || t.Attempts > 1000) return what + ": attempts are 1 to 1000 (0: the default)";
    if (t.WindowSeconds < 0 || t.WindowSeconds > 7 * 86400) {
      return what + ": the window is 1 s to 7 days (0: the default)";
    }
    return "";
  };
  if (auto e = threshold(p.Threshold, "threshold"); !e.empty()) return e;
  if (p.PerService) {
    if (p.PerService->size() > KnownServices().size()) return "per_service: too many entries";
    for (const auto& [service, t] : *p.PerService) {
      if (!KnownServices().contains(service)) return base::Sprintf("per_service: unknown service %q", service);
      if (auto e = threshold(t, "per_service " + service); !e.empty()) return e;
    }
  }
  if (p.Services) {
    if (p.Services->size() > KnownServices().size()) return "services: too many entries";
    for (const auto& s : *p.Services) {
      if (!KnownServices().contains(s)) return base::Sprintf("services: unknown service %q", s);
    }
  }
  if (p.Escalation.DurationsSeconds) {
    if (p.Escalation.DurationsSeconds->size() > 32) return "escalation: at most 32 steps";
    for (int64_t d : *p.Escalation.DurationsSeconds) {
      if (d < 0 || d > kTenYears) return "escalation: each step is 0 (for ever) to ten years in seconds";
    }
  }
  if (p.Whitelist) {
    if (p.Whitelist->size() > 1000) return "whitelist: at most 1000 ranges";
    for (const auto& w : *p.Whitelist) {
      const std::string cidr = engine::HostCIDR(w);
      if (cidr.empty()) return base::Sprintf("whitelist: %q is not an IP address or range", w);
      if (w.find('/') != std::string::npos && cidr != w) {
        return base::Sprintf("whitelist: %q is not canonical; did you mean %s?", w, cidr);
      }
    }
  }
  if (p.AlwaysOn.ProtectedAccounts) {
    if (p.AlwaysOn.ProtectedAccounts->size() > 200) return "always_on: at most 200 accounts";
    for (const auto& a : *p.AlwaysOn.ProtectedAccounts) {
      if (a.empty() || !ValidText(a, 256)) return "always_on: an account name is 1 to 256 printable characters";
    }
  }
  return "";
}

Operations::Operations(std::shared_ptr<Store> store, std::shared_ptr<PanelStore> panel, OpsOptions opts)
    : store_(std::move(store)), panel_(std::move(panel)), opts_(std::move(opts)) {}

int64_t Operations::Now() const { return opts_.now ? opts_.now() : base::NowUnix(); }

OpStatus Operations::Need(const Actor& who) const {
  if (!who.admin()) return {OpCode::kForbidden, "viewers cannot change anything"};
  return Ok();
}

void Operations::Changed(const std::string& kind, const std::string& agent) const {
  if (opts_.changed) opts_.changed(kind, agent);
}

void Operations::Audit(const std::string& who, const std::string& action, const std::string& detail) {
  (void)panel_->AddAudit({0, Now(), who, action, detail});
}

std::string Operations::PublicURL() {
  if (opts_.public_url) {
    if (std::string u = opts_.public_url(); !u.empty()) return u;
  }
  auto url = store_->GetSetting("public_url");
  return url.ok() && url.value() ? *url.value() : "";
}

OpResult<ReleaseRecord> Operations::FindRelease(const std::string& version) {
  auto releases = store_->ListReleases();
  if (!releases.ok()) return Fail<ReleaseRecord>(Unavailable(releases.error()));
  const ReleaseRecord* best = nullptr;
  for (const auto& r : releases.value()) {
    if (!version.empty() ? r.Version == version
                         : (best == nullptr || base::compareVersions(r.Version, best->Version) > 0)) {
      best = &r;
    }
  }
  if (best == nullptr) {
    return Fail<ReleaseRecord>(Invalid(version.empty() ? "no release published" : "version: not a published release"));
  }
  return {Ok(), *best};
}

// ---- commands and lifecycle ----

OpResult<std::vector<QueuedCommand>> Operations::Command(const Actor& who, const std::vector<std::string>& agents,
                                                         bool all, const CommandRequest& request) {
  using R = std::vector<QueuedCommand>;
  if (auto s = Need(who); !s.ok()) return Fail<R>(s);
  const int64_t now = Now();
  std::string type, payload, detail;
  std::optional<int64_t> paused_until;
  auto range = [&](std::string* out) -> OpStatus {
    std::string err;
    *out = CanonicalRange(request.cidr, false, &err);
    return out->empty() ? Invalid(err) : Ok();
  };
  if (request.verb == "pause") {
    if (!request.minutes || *request.minutes < 1 || *request.minutes > kMaxPauseMinutes) {
      return Fail<R>(Invalid(base::Sprintf("minutes: a whole number from 1 to %d", kMaxPauseMinutes)));
    }
    type = wire::kCommandPause;
    paused_until = now + *request.minutes * 60;
    detail = base::Sprintf("pause %d minutes", *request.minutes);
  } else if (request.verb == "resume") {
    type = wire::kCommandResume;
    paused_until = 0;
    detail = "resume";
  } else if (request.verb == "unban" || request.verb == "revoke") {
    std::string cidr;
    if (auto s = range(&cidr); !s.ok()) return Fail<R>(s);
    type = request.verb == "unban" ? wire::kCommandUnban : wire::kCommandRevoke;
    payload = request.verb == "unban" ? wire::UnbanPayload(cidr, "") : wire::RevokePayload(cidr);
    detail = request.verb + " " + cidr;
  } else if (request.verb == "grant") {
    std::string cidr;
    if (auto s = range(&cidr); !s.ok()) return Fail<R>(s);
    if (request.until != 0 && (request.until <= now || request.until > now + kTenYears)) {
      return Fail<R>(Invalid("until: a time in the future (within ten years), or 0 for no end"));
    }
    type = wire::kCommandGrant;
    payload = wire::GrantPayload(cidr, request.until);
    detail = base::Sprintf("grant %s until %d", cidr, request.until);
  } else if (request.verb == "apply-policy" || request.verb == "rotate-key") {
    type = request.verb == "apply-policy" ? wire::kCommandApplyPolicy : wire::kCommandRotateKey;
    detail = request.verb;
  } else if (request.verb == "update") {
    auto rel = FindRelease(request.version);
    if (!rel.ok()) return Fail<R>(rel.status);
    const std::string url = PublicURL();
    if (url.empty()) return Fail<R>(Conflict("the server's public address is unknown: start cabinet serve once"));
    wire::UpdateManifest m{rel.value.Version, url + "/releases/" + rel.value.SHA256 + "/kestrom.exe",
                           rel.value.SHA256};
    type = wire::kCommandUpdate;
    payload = wire::UpdatePayload(m, request.force);
    detail = "update to " + rel.value.Version;
  } else {
    return Fail<R>(Invalid(base::Sprintf("unknown command %q", request.verb.substr(0, 40))));
  }

  std::vector<std::string> targets;
  if (all) {
    auto list = store_->ListAgents(0);
    if (!list.ok()) return Fail<R>(Unavailable(list.error()));
    auto forgotten = panel_->ForgottenAgents();
    if (!forgotten.ok()) return Fail<R>(Unavailable(forgotten.error()));
    const std::set<std::string> hidden(forgotten->begin(), forgotten->end());
    for (const auto& a : list.value()) {
      if (a.Lifecycle != kLifecycleRevoked && !hidden.contains(a.ID)) targets.push_back(a.ID);
    }
    if (targets.empty()) return Fail<R>(Conflict("no agents enrolled"));
  } else {
    for (const auto& id : agents) {
      auto a = store_->GetAgent(id);
      if (!a.ok()) return Fail<R>(Unavailable(a.error()));
      if (!a.value()) return Fail<R>(NotFound(base::Sprintf("unknown agent %q", id.substr(0, 128))));
      if (a.value()->Lifecycle == kLifecycleRevoked) return Fail<R>(Conflict("the agent is revoked"));
      targets.push_back(id);
    }
    if (targets.empty()) return Fail<R>(Invalid("no agent given"));
  }
  auto ids = store_->Enqueue(targets, type, payload, paused_until, now);
  if (!ids.ok()) return Fail<R>(Unavailable(ids.error()));
  R out;
  for (size_t i = 0; i < targets.size(); ++i) {
    out.push_back({targets[i], i < ids.value().size() ? ids.value()[i] : ""});
    // One entry for a command to the whole fleet, however large it is.
    if (!all) Audit(who.name, "command", targets[i] + ": " + detail);
    Changed("agent", targets[i]);
  }
  if (all) Audit(who.name, "command", base::Sprintf("all %d agents: %s", targets.size(), detail));
  return {Ok(), out};
}

OpResult<std::string> Operations::Lifecycle(const Actor& who, const std::string& id, const std::string& action) {
  if (auto s = Need(who); !s.ok()) return Fail<std::string>(s);
  std::string state;
  if (action == "deactivate") {
    state = kLifecycleSuspended;
  } else if (action == "reactivate") {
    state = kLifecycleActive;
  } else if (action == "revoke" || action == "forget") {
    state = kLifecycleRevoked;
  } else {
    return Fail<std::string>(Invalid(base::Sprintf("unknown action %q", action.substr(0, 40))));
  }
  auto a = store_->GetAgent(id);
  if (!a.ok()) return Fail<std::string>(Unavailable(a.error()));
  if (!a.value()) return Fail<std::string>(NotFound(base::Sprintf("unknown agent %q", id.substr(0, 128))));
  if (a.value()->Lifecycle == kLifecycleRevoked && state != kLifecycleRevoked) {
    return Fail<std::string>(Conflict("the agent is revoked"));
  }
  if (base::Error e = store_->SetLifecycle(id, state); !e.ok()) return Fail<std::string>(Unavailable(e));
  if (action == "forget") {
    // Revoked (its key no longer works) and hidden from the lists; its
    // history stays for the audit.
    if (base::Error e = panel_->ForgetAgent(id, Now()); !e.ok()) return Fail<std::string>(Unavailable(e));
  }
  Audit(who.name, action, id);
  if (state == kLifecycleRevoked) log::Info("agent revoked", {{"agent", id}, {"by", who.name}, {"action", action}});
  Changed(action == "forget" ? "fleet" : "agent", id);
  return {Ok(), state};
}

// ---- policy ----

engine::Policy Operations::CurrentPolicy(const std::string& agent) {
  if (agent.empty()) return DefaultPolicyOf(*store_);
  auto a = store_->GetAgent(agent);
  if (!a.ok() || !a.value()) return DefaultPolicyOf(*store_);
  return EffectivePolicy(*store_, *a.value());
}

OpResult<PolicyView> Operations::GetPolicy(const std::string& agent) {
  PolicyView v;
  v.agent = agent;
  if (!agent.empty()) {
    auto a = store_->GetAgent(agent);
    if (!a.ok()) return Fail<PolicyView>(Unavailable(a.error()));
    if (!a.value()) return Fail<PolicyView>(NotFound(base::Sprintf("unknown agent %q", agent.substr(0, 128))));
    v.policy = EffectivePolicy(*store_, *a.value());
    v.override_set = !a.value()->PolicyOverride.empty();
  } else {
    v.policy = DefaultPolicyOf(*store_);
  }
  v.config_hash = ConfigHash(v.policy);
  return {Ok(), v};
}

OpResult<PolicyView> Operations::SetPolicy(const Actor& who, const std::string& agent,
                                           std::optional<int64_t> base_version, const Json& body) {
  if (auto s = Need(who); !s.ok()) return Fail<PolicyView>(s);
  if (!body.is_object()) return Fail<PolicyView>(Invalid("policy: an object"));
  auto parsed = engine::PolicyFromJson(body);
  if (!parsed.ok()) return Fail<PolicyView>(Invalid("policy: " + parsed.error().message()));
  engine::Policy policy = parsed.value();
  if (std::string err = CheckPolicy(policy); !err.empty()) return Fail<PolicyView>(Invalid("policy: " + err));
  // A policy is given whole (as it is shown): a missing key would silently
  // become its zero value on every agent.
  for (const char* key : kPolicyKeys) {
    if (!body.contains(key)) {
      return Fail<PolicyView>(Invalid(base::Sprintf(
          "policy: %q is missing; give the whole policy, as cabinet policy show prints it", key)));
    }
  }
  std::lock_guard<std::mutex> lock(policy_mu_);
  std::optional<AgentRecord> rec;
  if (!agent.empty()) {
    auto a = store_->GetAgent(agent);
    if (!a.ok()) return Fail<PolicyView>(Unavailable(a.error()));
    if (!a.value()) return Fail<PolicyView>(NotFound(base::Sprintf("unknown agent %q", agent.substr(0, 128))));
    rec = *a.value();
  }
  const engine::Policy current = rec ? EffectivePolicy(*store_, *rec) : DefaultPolicyOf(*store_);
  if (base_version && *base_version != current.Version) {
    return Fail<PolicyView>(Conflict(base::Sprintf(
        "the policy was changed meanwhile (now version %d); your edit started from version %d and was not saved",
        current.Version, *base_version)));
  }
  // Versions only go up, so agents can tell a new policy from an old one:
  // past the one in force, or to the one asked for when that is higher.
  if (policy.Version > kMaxPolicyVersion) {
    return Fail<PolicyView>(Invalid(base::Sprintf("policy: version: at most %d", kMaxPolicyVersion)));
  }
  if (current.Version >= kMaxPolicyVersion || current.Version < 0) {
    return Fail<PolicyView>(Conflict(base::Sprintf(
        "the policy version %d cannot go higher; no policy can be saved over it", current.Version)));
  }
  policy.Version = std::max(current.Version + 1, policy.Version);
  const std::string json = base::DumpCompact(engine::PolicyToJson(policy));
  base::Error err = rec ? store_->SetAgentPolicy(rec->ID, json) : store_->SetSetting("policy", json, true);
  if (!err.ok()) return Fail<PolicyView>(Unavailable(err));
  PolicyView v{agent, rec.has_value(), policy, ConfigHash(policy)};
  Audit(who.name, "policy-set",
        base::Sprintf("%s version %d, config hash %s", rec ? rec->ID : "default", policy.Version, v.config_hash));
  Changed(rec ? "agent" : "fleet", rec ? rec->ID : "");
  return {Ok(), v};
}

OpResult<PolicyView> Operations::ClearPolicy(const Actor& who, const std::string& agent,
                                             std::optional<int64_t> base_version) {
  if (auto s = Need(who); !s.ok()) return Fail<PolicyView>(s);
  if (agent.empty()) return Fail<PolicyView>(Invalid("only an agent's own policy can be removed"));
  std::lock_guard<std::mutex> lock(policy_mu_);
  auto a = store_->GetAgent(agent);
  if (!a.ok()) return Fail<PolicyView>(Unavailable(a.error()));
  if (!a.value()) return Fail<PolicyView>(NotFound(base::Sprintf("unknown agent %q", agent.substr(0, 128))));
  const engine::Policy current = EffectivePolicy(*store_, *a.value());
  if (base_version && *base_version != current.Version) {
    return Fail<PolicyView>(Conflict(base::Sprintf(
        "the policy was changed meanwhile (now version %d); your edit started from version %d and was not saved",
        current.Version, *base_version)));
  }
  // Back to the default policy, whose version must still move on for the
  // agent to take it: the default's version is raised past this one.
  engine::Policy def = DefaultPolicyOf(*store_);
  if (def.Version <= current.Version) {
    if (current.Version >= kMaxPolicyVersion || current.Version < 0) {
      return Fail<PolicyView>(Conflict(base::Sprintf(
          "the policy version %d cannot go higher; no policy can be saved over it", current.Version)));
    }
    def.Version = current.Version + 1;
    if (base::Error e = store_->SetSetting("policy", base::DumpCompact(engine::PolicyToJson(def)), true); !e.ok()) {
      return Fail<PolicyView>(Unavailable(e));
    }
  }
  if (base::Error e = store_->SetAgentPolicy(agent, ""); !e.ok()) return Fail<PolicyView>(Unavailable(e));
  Audit(who.name, "policy-clear", agent);
  Changed("agent", agent);
  return GetPolicy(agent);
}

// ---- settings ----

const std::vector<std::string>& Operations::SettingKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& s : kSettings) k.emplace_back(s.key);
    return k;
  }();
  return keys;
}

// The setting's value as a number within its limits, or the refusal.
static OpStatus CheckSetting(const std::string& key, const std::string& value, int64_t* out) {
  const SettingRule* rule = nullptr;
  for (const auto& s : kSettings) {
    if (key == s.key) rule = &s;
  }
  if (rule == nullptr) {
    return Invalid(base::Sprintf("unknown setting %q (known: %v)", key.substr(0, 64), Operations::SettingKeys()));
  }
  int64_t n = 0;
  const bool digits = !value.empty() && value.size() <= 12 && value.find_first_not_of("0123456789") == std::string::npos;
  if (digits) n = std::strtoll(value.c_str(), nullptr, 10);
  if (!digits || n < rule->min || n > rule->max) {
    return Invalid(base::Sprintf("%s: a whole number from %d to %d", key, rule->min, rule->max));
  }
  *out = n;
  return Ok();
}

OpStatus Operations::SetSetting(const Actor& who, const std::string& key, const std::string& value) {
  if (auto s = Need(who); !s.ok()) return s;
  int64_t n = 0;
  if (OpStatus st = CheckSetting(key, value, &n); !st.ok()) return st;
  if (base::Error e = store_->SetSetting(key, std::to_string(n), false); !e.ok()) return Unavailable(e);
  Audit(who.name, "setting-set", base::Sprintf("%s = %d", key, n));
  Changed("fleet", "");
  return Ok();
}

OpStatus Operations::SetReputation(const Actor& who, int64_t min_agents, int64_t days) {
  if (auto s = Need(who); !s.ok()) return s;
  int64_t n = 0, d = 0;
  if (OpStatus st = CheckSetting("reputation_min_agents", min_agents < 0 ? "-" : std::to_string(min_agents), &n);
      !st.ok()) {
    return st;
  }
  if (OpStatus st = CheckSetting("reputation_days", days < 0 ? "-" : std::to_string(days), &d); !st.ok()) return st;
  if (base::Error e = store_->SetSetting("reputation_min_agents", std::to_string(min_agents), false); !e.ok()) {
    return Unavailable(e);
  }
  if (base::Error e = store_->SetSetting("reputation_days", std::to_string(days), false); !e.ok()) {
    return Unavailable(e);
  }
  Audit(who.name, "reputation-set", base::Sprintf("N=%d D=%d", min_agents, days));
  Changed("fleet", "");
  return Ok();
}

// ---- blocklist and fleet bans ----

OpStatus Operations::AddBlock(const Actor& who, const std::string& text, const std::string& note) {
  if (auto s = Need(who); !s.ok()) return s;
  std::string err;
  const std::string cidr = CanonicalRange(text, true, &err);
  if (cidr.empty()) return Invalid(err);
  // The global blocklist reaches every agent that uses it: the same width
  // limit as fleet bans (the agents refuse wider entries anyway).
  if (std::string why = engine::FleetRangeRefusal(cidr); !why.empty()) return Invalid(why);
  if (!ValidText(note, kMaxNote)) return Invalid(base::Sprintf("note: at most %d printable characters", kMaxNote));
  auto list = store_->ListBlocks();
  if (!list.ok()) return Unavailable(list.error());
  if (list->size() >= kMaxBlocklist) return Conflict(base::Sprintf("the blocklist is full (%d ranges)", kMaxBlocklist));
  if (base::Error e = store_->AddBlock({cidr, "", note, Now()}); !e.ok()) return Unavailable(e);
  Audit(who.name, "blocklist-add", cidr + (note.empty() ? "" : " (" + note + ")"));
  Changed("fleet", "");
  return Ok();
}

OpStatus Operations::RemoveBlock(const Actor& who, const std::string& text) {
  if (auto s = Need(who); !s.ok()) return s;
  std::string err;
  const std::string cidr = CanonicalRange(text, true, &err);
  if (cidr.empty()) return Invalid(err);
  auto removed = store_->RemoveBlock(cidr);
  if (!removed.ok()) return Unavailable(removed.error());
  if (!removed.value()) return NotFound(cidr + " is not listed");
  Audit(who.name, "blocklist-remove", cidr);
  Changed("fleet", "");
  return Ok();
}

OpResult<ConsensusView> Operations::ListConsensus(const Actor& who) {
  (void)who;  // every operator may read it
  auto v = cabinet::ConsensusList(*store_, Now());
  if (!v.ok()) return Fail<ConsensusView>(Unavailable(v.error()));
  return {Ok(), std::move(v.value())};
}

OpResult<std::string> Operations::ConsensusAction(const Actor& who, const std::string& action,
                                                  const std::string& cidr, const std::string& note) {
  if (auto s = Need(who); !s.ok()) return Fail<std::string>(s);
  base::Result<std::string> done = base::Error::New("unknown action");
  if (action == "drop") {
    done = ConsensusDrop(*store_, *panel_, who.name, cidr, Now());
  } else if (action == "block") {
    done = ConsensusBlock(*store_, *panel_, who.name, cidr, note, Now());
  } else if (action == "unblock") {
    done = ConsensusUnblock(*store_, *panel_, who.name, cidr, Now());
  } else {
    return Fail<std::string>(Invalid(base::Sprintf("unknown consensus action %q", action.substr(0, 40))));
  }
  if (!done.ok()) {
    const std::string& m = done.error().message();
    if (m.starts_with("store:")) return Fail<std::string>(Unavailable(done.error()));
    if (m.ends_with("is not in the consensus") || m.ends_with("is not blocked")) {
      return Fail<std::string>(NotFound(m));
    }
    return Fail<std::string>(Invalid(m));
  }
  Changed("fleet", "");
  return {Ok(), done.value()};
}

OpStatus Operations::AddFleetBan(const Actor& who, const std::string& text, const std::string& service,
                                 const std::string& note) {
  if (auto s = Need(who); !s.ok()) return s;
  std::string err;
  const std::string cidr = CanonicalRange(text, true, &err);
  if (cidr.empty()) return Invalid(err);
  // Every agent of the fleet applies a fleet ban: one that is too wide
  // would close the service to a large part of the internet (0.0.0.0/0 to
  // all of it), the operators' own addresses among them.
  if (std::string why = engine::FleetRangeRefusal(cidr); !why.empty()) return Invalid(why);
  if (!KnownServices().contains(service)) {
    return Invalid(base::Sprintf("service: one of rdp, ftp, mssql, smb, winrm (not %q)", service.substr(0, 32)));
  }
  if (!ValidText(note, kMaxNote)) return Invalid(base::Sprintf("note: at most %d printable characters", kMaxNote));
  auto list = store_->ListFleetBans();
  if (!list.ok()) return Unavailable(list.error());
  if (list->size() >= kMaxFleetBans) return Conflict(base::Sprintf("the fleet bans are full (%d ranges)", kMaxFleetBans));
  if (base::Error e = store_->AddFleetBan({cidr, service, note, Now()}); !e.ok()) return Unavailable(e);
  Audit(who.name, "fleet-ban-add", cidr + " " + service + (note.empty() ? "" : " (" + note + ")"));
  Changed("fleet", "");
  return Ok();
}

OpStatus Operations::RemoveFleetBan(const Actor& who, const std::string& text) {
  if (auto s = Need(who); !s.ok()) return s;
  std::string err;
  const std::string cidr = CanonicalRange(text, true, &err);
  if (cidr.empty()) return Invalid(err);
  auto removed = store_->RemoveFleetBan(cidr);
  if (!removed.ok()) return Unavailable(removed.error());
  if (!removed.value()) return NotFound(cidr + " is not listed");
  Audit(who.name, "fleet-ban-remove", cidr);
  Changed("fleet", "");
  return Ok();
}

// ---- enrollment tokens ----

OpResult<EnrollmentSecret> Operations::CreateEnrollment(const Actor& who, bool claim, int64_t uses,
                                                        int64_t expires_seconds, const std::string& label) {
  if (auto s = Need(who); !s.ok()) return Fail<EnrollmentSecret>(s);
  if (uses < 0 || uses > kMaxTokenUses) return Fail<EnrollmentSecret>(Invalid("uses: 0 (unlimited) to 100000"));
  if (expires_seconds < 0 || expires_seconds > kMaxTokenHours * 3600) {
    return Fail<EnrollmentSecret>(Invalid("expires: 0 (never) to 8784 hours"));
  }
  if (!ValidText(label, kMaxLabel)) {
    return Fail<EnrollmentSecret>(Invalid(base::Sprintf("label: at most %d printable characters", kMaxLabel)));
  }
  const int64_t now = Now();
  EnrollmentSecret out;
  out.secret = NewSecret(claim ? "bkc_" : "bkt_");
  out.record = TokenRecord{HashSecret(out.secret), uses == 0 ? -1 : uses, expires_seconds == 0 ? 0 : now + expires_seconds,
                           now, label, claim};
  base::Error err = claim ? store_->CreateClaim(out.record) : store_->CreateToken(out.record);
  if (!err.ok()) return Fail<EnrollmentSecret>(Unavailable(err));
  Audit(who.name, claim ? "claim-create" : "token-create",
        base::Sprintf("%s, %s uses, expires %d%s", out.record.Hash.substr(0, kTokenIdLength),
                      uses == 0 ? "unlimited" : std::to_string(uses), out.record.ExpiresAt,
                      label.empty() ? "" : ", " + label));
  return {Ok(), out};
}

OpResult<std::vector<TokenRecord>> Operations::ListEnrollment(const Actor&) {
  auto list = store_->ListTokens();
  if (!list.ok()) return Fail<std::vector<TokenRecord>>(Unavailable(list.error()));
  return {Ok(), list.value()};
}

OpStatus Operations::RevokeEnrollment(const Actor& who, const std::string& id) {
  if (auto s = Need(who); !s.ok()) return s;
  if (id.size() != kTokenIdLength || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Invalid(base::Sprintf("a token id is %d hexadecimal digits, as token list shows it", kTokenIdLength));
  }
  auto removed = store_->RevokeToken(id);
  if (!removed.ok()) return Unavailable(removed.error());
  if (!removed.value()) return NotFound("unknown token " + id);
  Audit(who.name, "token-revoke", id);
  return Ok();
}

// ---- releases ----

OpResult<ReleaseRecord> Operations::PublishRelease(const Actor& who, const std::string& version,
                                                   const std::string& bytes) {
  if (auto s = Need(who); !s.ok()) return Fail<ReleaseRecord>(s);
  if (!ValidVersion(version)) return Fail<ReleaseRecord>(Invalid("version: dotted numbers such as 1.2.4"));
  if (bytes.empty() || bytes.size() > kMaxReleaseBytes) return Fail<ReleaseRecord>(Invalid("a build is 1 byte to 128 MiB"));
  if (std::string why = CheckWindowsBuild(bytes); !why.empty()) {
    return Fail<ReleaseRecord>(Invalid("not a signed 64-bit Windows executable: " + why));
  }
  const std::string sha = base::HexEncode(platform::Sha256(bytes));
  // Kept in the store, so every node serves the build.
  ReleaseRecord r{version, sha, static_cast<int64_t>(bytes.size()), "", Now()};
  if (base::Error e = store_->PublishRelease(r, bytes); !e.ok()) {
    if (e.message() == "release exists") {
      return Fail<ReleaseRecord>(Conflict(base::Sprintf(
          "version %s is published already; a published release never changes (publish a new version)", version)));
    }
    return Fail<ReleaseRecord>(Unavailable(e));
  }
  Audit(who.name, "release-publish", base::Sprintf("%s sha256 %s (%d bytes)", version, sha, bytes.size()));
  Changed("fleet", "");
  return {Ok(), r};
}

OpStatus Operations::WithdrawRelease(const Actor& who, const std::string& version) {
  if (auto s = Need(who); !s.ok()) return s;
  if (!ValidVersion(version)) return Invalid("version: dotted numbers such as 1.2.4");
  auto removed = store_->WithdrawRelease(version, Now() - kDownloadGraceSeconds);
  if (!removed.ok()) {
    if (removed.error().message() == "release in use") {
      return Conflict(base::Sprintf("version %s cannot be withdrawn: agents are being moved to it", version));
    }
    return Unavailable(removed.error());
  }
  if (!removed.value()) return NotFound("version: not a published release");
  Audit(who.name, "release-withdraw", version);
  Changed("fleet", "");
  return Ok();
}

OpResult<std::vector<std::string>> Operations::Rollout(const Actor& who, const std::string& version,
                                                       const std::vector<std::string>& agents, bool all, bool force) {
  using R = std::vector<std::string>;
  if (auto s = Need(who); !s.ok()) return Fail<R>(s);
  if (version.empty()) return Fail<R>(Invalid("version: not a published release"));
  auto rel = FindRelease(version);
  if (!rel.ok()) return Fail<R>(rel.status);
  auto list = store_->ListAgents(0);
  if (!list.ok()) return Fail<R>(Unavailable(list.error()));
  auto forgotten = panel_->ForgottenAgents();
  if (!forgotten.ok()) return Fail<R>(Unavailable(forgotten.error()));
  const std::set<std::string> hidden(forgotten->begin(), forgotten->end());
  std::set<std::string> enrolled;
  for (const auto& a : list.value()) {
    if (a.Lifecycle != kLifecycleRevoked && !hidden.contains(a.ID)) enrolled.insert(a.ID);
  }
  R targets;
  if (all) {
    targets.assign(enrolled.begin(), enrolled.end());
  } else {
    if (agents.empty() || agents.size() > 100000) return Fail<R>(Invalid("agents: a list of agent ids (or all: true)"));
    std::set<std::string> seen;
    for (const auto& id : agents) {
      if (!enrolled.contains(id)) return Fail<R>(Invalid("agents: unknown or revoked agent " + id.substr(0, 64)));
      if (seen.insert(id).second) targets.push_back(id);
    }
  }
  if (targets.empty()) return Fail<R>(Invalid("no agents to update"));
  const std::string url = PublicURL();
  if (url.empty()) return Fail<R>(Conflict("the server's public address is unknown: start cabinet serve once"));
  wire::UpdateManifest m{rel.value.Version, url + "/releases/" + rel.value.SHA256 + "/kestrom.exe", rel.value.SHA256};
  auto ids = store_->Enqueue(targets, wire::kCommandUpdate, wire::UpdatePayload(m, force), std::nullopt, Now());
  if (!ids.ok()) return Fail<R>(Unavailable(ids.error()));
  Audit(who.name, "release-rollout", base::Sprintf("%s to %d agent(s): %v", rel.value.Version, targets.size(), targets));
  for (const auto& t : targets) Changed("agent", t);
  return {Ok(), targets};
}

// ---- operators ----

OpStatus Operations::AddOperator(const Actor& who, const std::string& name, const std::string& role,
                                 const std::string& password) {
  if (auto s = Need(who); !s.ok()) return s;
  if (!ValidName(name)) return Invalid("name: 1 to 64 letters, digits or . _ @ -");
  if (role != kRoleAdmin && role != kRoleViewer) return Invalid("role: admin or viewer");
  auto hash = HashPassword(password, opts_.password_cost);
  if (!hash.ok()) return Invalid("password: " + hash.error().message());
  base::Error e = panel_->CreateOperator({name, role, hash.value(), Now()});
  if (!e.ok()) {
    if (e.message() == "operator exists") return Conflict(base::Sprintf("operator %q exists", name));
    return Unavailable(e);
  }
  Audit(who.name, "operator-add", name + " (" + role + ")");
  return Ok();
}

OpStatus Operations::KeepAnAdmin(const std::string& name) {
  auto list = panel_->ListOperators();
  if (!list.ok()) return Unavailable(list.error());
  for (const auto& o : list.value()) {
    if (o.Name != name && o.Role == kRoleAdmin && !o.Disabled) return Ok();
  }
  return Conflict("the last enabled administrator stays one (add another administrator first)");
}

OpStatus Operations::SetOperatorRole(const Actor& who, const std::string& name, const std::string& role) {
  if (auto s = Need(who); !s.ok()) return s;
  if (role != kRoleAdmin && role != kRoleViewer) return Invalid("role: admin or viewer");
  std::lock_guard<std::mutex> lock(operators_mu_);
  auto op = panel_->GetOperator(name);
  if (!op.ok()) return Unavailable(op.error());
  if (!op.value()) return NotFound(base::Sprintf("unknown operator %q", name.substr(0, 64)));
  if (op.value()->Role == role) return Ok();
  if (role != kRoleAdmin) {
    if (auto s = KeepAnAdmin(name); !s.ok()) return s;
  }
  auto changed = panel_->SetOperatorRole(name, role);
  if (!changed.ok()) return Unavailable(changed.error());
  Audit(who.name, "operator-role", name + " (" + role + ")");
  return Ok();
}

OpStatus Operations::SetOperatorDisabled(const Actor& who, const std::string& name, bool disabled) {
  if (auto s = Need(who); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(operators_mu_);
  auto op = panel_->GetOperator(name);
  if (!op.ok()) return Unavailable(op.error());
  if (!op.value()) return NotFound(base::Sprintf("unknown operator %q", name.substr(0, 64)));
  if (disabled && op.value()->Role == kRoleAdmin) {
    if (auto s = KeepAnAdmin(name); !s.ok()) return s;
  }
  auto changed = panel_->SetOperatorDisabled(name, disabled);
  if (!changed.ok()) return Unavailable(changed.error());
  // A disabled account's sessions and tokens end with it.
  if (disabled) {
    if (base::Error e = panel_->EndSessions(name, "", true); !e.ok()) return Unavailable(e);
  }
  Audit(who.name, disabled ? "operator-disable" : "operator-enable", name);
  return Ok();
}

OpStatus Operations::DeleteOperator(const Actor& who, const std::string& name) {
  if (auto s = Need(who); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(operators_mu_);
  auto op = panel_->GetOperator(name);
  if (!op.ok()) return Unavailable(op.error());
  if (!op.value()) return NotFound(base::Sprintf("unknown operator %q", name.substr(0, 64)));
  if (op.value()->Role == kRoleAdmin) {
    if (auto s = KeepAnAdmin(name); !s.ok()) return s;
  }
  auto removed = panel_->DeleteOperator(name);
  if (!removed.ok()) return Unavailable(removed.error());
  Audit(who.name, "operator-delete", name);
  return Ok();
}

OpStatus Operations::ResetPassword(const Actor& who, const std::string& name, const std::string& password) {
  if (auto s = Need(who); !s.ok()) return s;
  auto hash = HashPassword(password, opts_.password_cost);
  if (!hash.ok()) return Invalid("password: " + hash.error().message());
  auto changed = panel_->SetOperatorPassword(name, hash.value());
  if (!changed.ok()) return Unavailable(changed.error());
  if (!changed.value()) return NotFound(base::Sprintf("unknown operator %q", name.substr(0, 64)));
  if (base::Error e = panel_->EndSessions(name, "", true); !e.ok()) return Unavailable(e);
  Audit(who.name, "operator-password-reset", name);
  return Ok();
}

OpStatus Operations::ChangeOwnPassword(const Actor& who, const std::string& current, const std::string& password,
                                       const std::string& keep_session_hash) {
  auto op = panel_->GetOperator(who.name);
  if (!op.ok()) return Unavailable(op.error());
  if (!op.value()) return NotFound(base::Sprintf("unknown operator %q", who.name.substr(0, 64)));
  if (!VerifyPassword(op.value()->PasswordHash, current)) return {OpCode::kForbidden, "current password: wrong"};
  auto hash = HashPassword(password, opts_.password_cost);
  if (!hash.ok()) return Invalid("password: " + hash.error().message());
  auto changed = panel_->SetOperatorPassword(who.name, hash.value());
  if (!changed.ok()) return Unavailable(changed.error());
  // Whoever knew the old password is logged out; this session stays.
  if (base::Error e = panel_->EndSessions(who.name, keep_session_hash, false); !e.ok()) return Unavailable(e);
  Audit(who.name, "password-change", who.name);
  return Ok();
}

OpStatus Operations::EndSessions(const Actor& who, const std::string& name, bool tokens) {
  if (name != who.name) {
    if (auto s = Need(who); !s.ok()) return s;
  }
  auto op = panel_->GetOperator(name);
  if (!op.ok()) return Unavailable(op.error());
  if (!op.value()) return NotFound(base::Sprintf("unknown operator %q", name.substr(0, 64)));
  if (base::Error e = panel_->EndSessions(name, "", tokens); !e.ok()) return Unavailable(e);
  Audit(who.name, name == who.name ? "logout-everywhere" : "operator-sessions-end", name);
  return Ok();
}

OpResult<ApiTokenSecret> Operations::CreateApiToken(const Actor& who, const std::string& label, int64_t expires_days) {
  if (auto s = Need(who); !s.ok()) return Fail<ApiTokenSecret>(s);
  if (!ValidText(label, kMaxLabel)) {
    return Fail<ApiTokenSecret>(Invalid(base::Sprintf("label: at most %d printable characters", kMaxLabel)));
  }
  if (expires_days < 0 || expires_days > kMaxApiTokenDays) {
    return Fail<ApiTokenSecret>(Invalid(base::Sprintf("expires_days: 0 (no end) to %d", kMaxApiTokenDays)));
  }
  const int64_t now = Now();
  ApiTokenSecret out;
  out.token = NewSecret("kpt_");
  out.record = ApiTokenRecord{base::RandomID().substr(0, 12), HashSecret(out.token), who.name, label, now,
                              expires_days == 0 ? 0 : now + expires_days * 86400};
  if (base::Error e = panel_->CreateApiToken(out.record); !e.ok()) return Fail<ApiTokenSecret>(Unavailable(e));
  Audit(who.name, "api-token-create",
        out.record.ID + (label.empty() ? "" : " (" + label + ")") +
            (out.record.ExpiresAt == 0 ? "" : base::Sprintf(", expires %d", out.record.ExpiresAt)));
  return {Ok(), out};
}

OpResult<std::vector<ApiTokenRecord>> Operations::ListApiTokens(const Actor& who, bool everyone) {
  using R = std::vector<ApiTokenRecord>;
  if (everyone) {
    if (auto s = Need(who); !s.ok()) return Fail<R>(s);
  }
  auto list = everyone ? panel_->ListAllApiTokens() : panel_->ListApiTokens(who.name);
  if (!list.ok()) return Fail<R>(Unavailable(list.error()));
  return {Ok(), list.value()};
}

OpStatus Operations::RevokeApiToken(const Actor& who, const std::string& id) {
  // Anyone may revoke their own token; an administrator anyone's.
  auto removed = panel_->DeleteApiToken(who.admin() ? "" : who.name, id);
  if (!removed.ok()) return Unavailable(removed.error());
  if (!removed.value()) return NotFound("unknown token");
  Audit(who.name, "api-token-delete", id.substr(0, 64));
  return Ok();
}

}  // namespace kestrom::cabinet
