// Server commands and the firewall effects of a policy change.
#include <algorithm>

#include "base/json.h"
#include "runtime/protector.h"

namespace kestrom::runtime {

namespace {

// Decodes a command payload leniently: absent or broken JSON leaves every
// field at its zero value, and the command goes on with those.
struct Payload {
  explicit Payload(const std::string& text) {
    if (text.empty()) return;
    auto doc = base::ParseJson(text);
    if (doc.ok()) json = std::move(doc.value());
  }
  std::string String(const char* key) const {
    std::string out;
    base::JsonReader(json).String(key, out);
    return out;
  }
  int64_t Int(const char* key) const {
    int64_t out = 0;
    base::JsonReader(json).Int(key, out);
    return out;
  }
  bool Bool(const char* key) const {
    bool out = false;
    base::JsonReader(json).Bool(key, out);
    return out;
  }
  base::Json json;
};

}  // namespace

bool Protector::ApplyCommand(const base::Context& ctx, const RotateKeyFunc& rotateKey,
                             const UpdateAgentFunc& updateAgent, const SyncPolicyFunc& syncPolicy,
                             const std::string& /*id*/, const std::string& type,
                             const std::string& payload) {
  if (type == "pause" || type == "deactivate") {
    Deactivate(ctx);
    logf_("command %s: protection deactivated, firewall cleared", type);
  } else if (type == "resume" || type == "reactivate") {
    Reactivate(ctx);
    logf_("command %s: protection reactivated, firewall rebuilt", type);
  } else if (type == "unban") {
    Payload p(payload);
    std::string cidr = p.String("cidr");
    if (engine_->Unban(cidr)) {
      applyAllServices(ctx);
      logf_("command unban %s applied", cidr);
    }
  } else if (type == "grant_access") {
    Payload p(payload);
    int64_t expires_at = p.Int("expires_at");
    std::string key = engine_->AddGrant(p.String("cidr"), expires_at);
    if (!key.empty()) {
      rebuildAllowRules(ctx);
      logf_("command grant_access %s until %d", key, expires_at);
    }
  } else if (type == "revoke_access") {
    Payload p(payload);
    std::string cidr = p.String("cidr");
    if (engine_->RemoveGrant(cidr)) {
      rebuildAllowRules(ctx);
      logf_("command revoke_access %s", cidr);
    }
  } else if (type == "apply_policy") {
    if (syncPolicy) {
      base::Error err = syncPolicy(ctx);
      if (!err.ok()) logf_("command apply_policy failed: %v", err);
    }
  } else if (type == "rotate_key") {
    if (rotateKey) {
      base::Error err = rotateKey(ctx);
      if (!err.ok()) logf_("command rotate_key failed: %v", err);
    }
  } else if (type == "update_agent") {
    if (updateAgent) {
      Payload p(payload);
      base::Error err = updateAgent(ctx, p.String("version"), p.String("url"), p.String("sha256"),
                                    p.Bool("force"));
      if (!err.ok()) logf_("command update_agent failed: %v", err);
    }
  } else {
    logf_("command %q not recognized (acked for forward-compat)", type);
  }
  return true;
}

void Protector::ApplyPolicyEffects(const base::Context& ctx) {
  // The policy may have switched the live-session guard on or off.
  RefreshLiveSessions(ctx);
  SyncGlobalBlock(ctx);
  // The policy may have moved the bans between rules and filters; a set
  // that stays where it is costs no write.
  applyAllServices(ctx);
  if (engine_->StrictMode()) {
    rebuildAllowRules(ctx);
    return;
  }
  auto group = std::make_shared<writeCount>();
  {
    std::lock_guard<std::mutex> lock(fw_mu_);
    for (const events::Service& service : events::KnownServices()) {
      fw_->SubmitAllow(service, {}, track(group, [logf = logf_, service](const base::Error& err) {
                         if (!err.ok()) logf("clear allow rule for %s failed: %v", service, err);
                       }));
    }
  }
  group->Wait(ctx);
}

void Protector::ApplyAlwaysOn(bool enabled, int64_t lockout_threshold) {
  engine_->SetLockoutThreshold(lockout_threshold);
  if (!enabled || lockout_threshold <= 0) return;
  int64_t attempts = engine_->CurrentPolicy().Threshold.Attempts;
  int64_t cap = std::max<int64_t>(lockout_threshold - 1, 1);
  int64_t clamped = std::max<int64_t>(std::min(cap, attempts), 1);
  if (clamped < attempts) {
    logf_("always-on: ban threshold clamped %d -> %d (Windows lockout threshold %d)", attempts,
          clamped, lockout_threshold);
  }
}

}  // namespace kestrom::runtime
