#include "runtime/protector.h"

#include <thread>

namespace kestrom::runtime {

Protector::Protector(std::shared_ptr<engine::Engine> engine, std::shared_ptr<firewall::Manager> fw,
                     std::shared_ptr<Reporter> reporter, Logf logf)
    : engine_(std::move(engine)),
      fw_(std::move(fw)),
      reporter_(std::move(reporter)),
      logf_(std::move(logf)) {}

void Protector::AddSource(std::shared_ptr<events::Source> source) {
  std::lock_guard<std::mutex> lock(mu_);
  sources_.push_back(std::move(source));
}

base::Error Protector::Run(const base::Context& ctx) {
  std::vector<std::shared_ptr<events::Source>> sources;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sources = sources_;
  }
  std::vector<std::jthread> readers;
  for (const auto& source : sources) {
    auto events = source->Events(ctx);
    if (!events.ok()) {
      logf_("source %s failed to start: %v", source->Name(), events.error());
      continue;
    }
    readers.emplace_back([this, ctx, source, ch = events.value()] {
      while (auto event = ch->Recv(ctx)) handle(ctx, *event);
      // A reader that ends while the service runs leaves its logons unwatched.
      if (!ctx.Done() && !source->Finite()) logf_("event source %s ended", source->Name());
    });
  }
  for (auto& reader : readers) reader.join();
  return ctx.Err();
}

void Protector::handle(const base::Context& ctx, const events::Event& event) {
  engine::Decision d = engine_->EvaluateAccess(event);
  if (d.Verdict == engine::VerdictAlreadyBanned) {
    if (reporter_ && !d.CIDR.empty()) {
      reporter_->Report(Reported{"", d.CIDR, d.Service, d.Reason, event.TSUnix, d.Attempts, true});
    }
    return;
  }
  if ((d.Verdict == engine::VerdictReputationBan || d.Verdict == engine::VerdictBan) && d.NewBan) {
    applyBans(ctx, d.Service);
    logf_("banned %s (%s) reason=%s", d.CIDR, d.Service, d.Reason);
    if (reporter_) {
      reporter_->Report(
          Reported{event.IP, d.CIDR, d.Service, d.Reason, event.TSUnix, d.Attempts, false});
    }
  }
}

void Protector::applyBans(const base::Context& ctx, const events::Service& service) {
  // Paused: the firewall stays empty; Reactivate writes the full state.
  if (engine_->Paused()) return;
  std::vector<std::string> ranges = engine_->BannedCIDRs(service);
  base::Error err = fw_->ApplyBans(ctx, service, ranges);
  if (!err.ok()) logf_("apply firewall bans for %s failed: %v", service, err);
}

void Protector::applyAllServices(const base::Context& ctx) {
  for (const events::Service& service : events::KnownServices()) applyBans(ctx, service);
}

void Protector::rebuildAllowRules(const base::Context& ctx) {
  if (!engine_->StrictMode()) return;
  if (engine_->Paused()) return;
  std::vector<std::string> ranges = engine_->AllowCIDRs();
  for (const events::Service& service : events::KnownServices()) {
    base::Error err = fw_->ApplyAllow(ctx, service, ranges);
    if (!err.ok()) logf_("apply allow rule for %s failed: %v", service, err);
  }
}

void Protector::ExpireBans(const base::Context& ctx) {
  std::vector<std::string> removed = engine_->ExpireDue();
  if (removed.empty()) return;
  applyAllServices(ctx);
  logf_("expired %d bans", removed.size());
}

void Protector::SyncGlobalBlock(const base::Context& ctx) {
  if (engine_->Paused()) return;
  std::optional<std::vector<std::string>> ranges = engine_->GlobalBlockFirewallCIDRs();
  base::Error err = fw_->ApplyGlobalBlock(ctx, ranges.value_or(std::vector<std::string>{}));
  if (!err.ok()) {
    logf_("apply global blocklist failed: %v", err);
    return;
  }
  if (ranges) logf_("global blocklist applied to firewall: %d CIDRs", ranges->size());
}

void Protector::AdoptFirewallBans(const base::Context& ctx) {
  for (const events::Service& service : events::KnownServices()) {
    firewall::ReadResult read = fw_->ReadBans(ctx, service);
    if (!read.error.ok()) {
      logf_("adopt: reading existing %s firewall rules failed: %v", service, read.error);
      continue;
    }
    int64_t adopted = 0;
    for (const std::string& range : read.addresses) {
      if (engine_->AdoptBan(range, service)) ++adopted;
    }
    if (adopted > 0) {
      logf_("adopted %d existing %s firewall block(s) left by a previous agent", adopted, service);
    }
  }
}

void Protector::ApplyServerCIDRBan(const base::Context& ctx, const std::string& range,
                                   const events::Service& service) {
  std::string key = engine_->BanCIDR(range, service);
  if (key.empty()) return;
  applyBans(ctx, service);
  logf_("applied server CIDR ban %s (%s)", key, service);
}

void Protector::Deactivate(const base::Context& ctx) {
  ++pause_gen_;
  engine_->SetPaused(true);
  base::Error err = fw_->ClearAll(ctx);
  if (!err.ok()) logf_("deactivate: clearing firewall failed: %v", err);
}

void Protector::Reactivate(const base::Context& ctx) {
  ++pause_gen_;
  engine_->SetPaused(false);
  applyAllServices(ctx);
  rebuildAllowRules(ctx);
  SyncGlobalBlock(ctx);
}

void Protector::SetActive(const base::Context& ctx, bool active) {
  if (engine_->Paused() != active) return;  // already in the asked state
  if (active) {
    Reactivate(ctx);
  } else {
    Deactivate(ctx);
  }
}

}  // namespace kestrom::runtime
