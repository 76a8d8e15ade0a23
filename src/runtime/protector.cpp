#include "runtime/protector.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/util.h"
#include "firewall/rules.h"

namespace kestrom::runtime {

Protector::Protector(std::shared_ptr<engine::Engine> engine, std::shared_ptr<firewall::Manager> fw,
                     std::shared_ptr<Reporter> reporter, Logf logf)
    : engine_(std::move(engine)),
      fw_(std::move(fw)),
      reporter_(std::move(reporter)),
      logf_(std::move(logf)),
      all_writes_(std::make_shared<writeCount>()),
      failures_(std::make_shared<failureLog>()) {
  failures_->logf = logf_;
  // A rule set written again after failed writes (by the manager's retries
  // or by a newer write): its recovery is logged once.
  fw_->SetRecoveryHook([failures = failures_](const firewall::Direction& direction,
                                              const std::string& category, int64_t /*port*/,
                                              int64_t failed) {
    std::string subject, line;
    if (category == firewall::kBlocklistCategory) {
      subject = "global";
      line = base::Sprintf("global blocklist written after %d failed attempts", failed);
    } else if (direction == firewall::kAllow) {
      subject = "allow " + category;
      line = base::Sprintf("allow rule for %s written after %d failed attempts", category, failed);
    } else {
      subject = "bans " + category;
      line = base::Sprintf("firewall bans for %s written after %d failed attempts", category,
                           failed);
    }
    bool was_failing;
    {
      std::lock_guard<std::mutex> lock(failures->mu);
      was_failing = failures->failing.erase(subject) > 0;
    }
    if (was_failing) failures->logf("%s", line);
  });
  ban_task_ = std::thread([this] { banLoop(); });
}

Protector::~Protector() {
  {
    std::lock_guard<std::mutex> lock(ban_mu_);
    ban_stop_ = true;
  }
  ban_cv_.notify_all();
  ban_task_.join();
  // The writes' callbacks log through logf_; let them finish first. Each
  // tool launch is bounded, so this ends.
  all_writes_->Wait(base::Context());
}

void Protector::markBanned(const events::Service& service) {
  bool fresh;
  {
    std::lock_guard<std::mutex> lock(ban_mu_);
    fresh = banned_marks_.insert(service).second;
    // Counted until the ban task has queued the list; one count per mark.
    if (fresh) all_writes_->Begin();
  }
  if (fresh) ban_cv_.notify_one();
}

void Protector::banLoop() {
  std::unique_lock<std::mutex> lock(ban_mu_);
  for (;;) {
    ban_cv_.wait(lock, [&] { return ban_stop_ || !banned_marks_.empty(); });
    if (banned_marks_.empty()) return;  // stopped, nothing left to write
    std::set<events::Service> marked;
    marked.swap(banned_marks_);
    lock.unlock();
    // Every ban marked before this point is in the engine, so the lists
    // computed now hold them; bans marked meanwhile mark again. The task
    // waits for these writes before it computes the next lists: computing a
    // list takes the engine's lock for time in proportion to the bans, so
    // one list per write (not one per ban) keeps the readers evaluating
    // during a flood, and the manager would keep only the newest anyway.
    auto group = std::make_shared<writeCount>();
    for (const events::Service& service : marked) {
      queueBans(service, group);
      all_writes_->End();
    }
    group->Wait(base::Context());
    lock.lock();
  }
}

firewall::WriteDone Protector::failureLogger(const std::shared_ptr<writeCount>& group,
                                             std::string subject, std::string message,
                                             std::function<void(const base::Error&)> also) {
  return track(group, [failures = failures_, subject = std::move(subject),
                       message = std::move(message), also = std::move(also)](const base::Error& err) {
    if (!err.ok()) {
      bool first;
      {
        std::lock_guard<std::mutex> lock(failures->mu);
        first = failures->failing.insert(subject).second;
      }
      // The manager retries until the rule set is written; one line per
      // streak of failures.
      if (first) failures->logf(message, err);
    }
    if (also) also(err);
  });
}

base::Error Protector::Flush(const base::Context& ctx) {
  if (all_writes_->Wait(ctx)) return base::Error();
  return ctx.Err();
}

firewall::WriteDone Protector::track(const std::shared_ptr<writeCount>& group,
                                     std::function<void(const base::Error&)> report) {
  all_writes_->Begin();
  if (group) group->Begin();
  return [all = all_writes_, group, report = std::move(report)](const base::Error& err) {
    if (report) report(err);
    if (group) group->End();
    all->End();
  };
}

void Protector::AddSource(std::shared_ptr<events::Source> source) {
  std::lock_guard<std::mutex> lock(mu_);
  sources_.push_back(std::move(source));
}

base::Error Protector::Run(const base::Context& ctx, const std::function<void()>& on_watching) {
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
  if (on_watching) on_watching();
  for (auto& reader : readers) reader.join();
  return ctx.Err();
}

void Protector::handle(const base::Context& /*ctx*/, const events::Event& event) {
  engine::Decision d = engine_->EvaluateAccess(event);
  if (d.Verdict == engine::VerdictAlreadyBanned) {
    if (reporter_ && !d.CIDR.empty()) {
      reporter_->Report(Reported{"", d.CIDR, d.Service, d.Reason, event.TSUnix, d.Attempts, true});
    }
    return;
  }
  if ((d.Verdict == engine::VerdictReputationBan || d.Verdict == engine::VerdictBan) && d.NewBan) {
    logf_("banned %s (%s) reason=%s", d.CIDR, d.Service, d.Reason);
    updateLiveSessions();
    // Queued, not waited for: the reader goes on with the next event, and
    // the bans that arrive while a list is computed or written are
    // coalesced into one write of the newest list.
    markBanned(d.Service);
    if (reporter_) {
      reporter_->Report(
          Reported{event.IP, d.CIDR, d.Service, d.Reason, event.TSUnix, d.Attempts, false});
    }
  }
}

void Protector::SetLiveSessions(LiveSessionsFunc query) {
  std::lock_guard<std::mutex> lock(live_mu_);
  live_query_ = std::move(query);
}

void Protector::updateLiveSessions() {
  LiveSessionsFunc query;
  {
    std::lock_guard<std::mutex> lock(live_mu_);
    query = live_query_;
  }
  // The engine ignores the sessions while the policy switches the guard
  // off; they are asked again when it is switched back on.
  if (!query || engine_->CurrentPolicy().BanLiveSessions) return;
  std::vector<base::IPAddr> fresh;
  std::vector<std::string> failures;
  base::Result<LiveSessions> r = query();
  if (r.ok()) {
    failures = r->problems;
    for (const std::string& text : r->addresses) {
      std::optional<base::IPAddr> ip = base::IPAddr::Parse(base::TrimSpace(text));
      if (!ip) {
        failures.push_back("a session's client address is not an IP address");
        continue;
      }
      fresh.push_back(*ip);
    }
  } else {
    // Not knowing is no reason to block an administrator who was known
    // to be connected: the last known sessions stay.
    failures.push_back("query failed: " + r.error().message());
  }
  std::vector<std::string> to_log;
  {
    std::lock_guard<std::mutex> lock(live_mu_);
    for (const std::string& f : failures) {
      if (live_logged_.insert(f).second) to_log.push_back(f);
    }
  }
  if (r.ok()) engine_->SetLiveSessions(std::move(fresh));
  for (const std::string& line : to_log) logf_("live sessions: %s", line);
}

void Protector::RefreshLiveSessions(const base::Context& ctx) {
  updateLiveSessions();
  // Every service whose cut-outs differ from its last write, also when
  // another write already took the new sessions into the engine.
  auto group = std::make_shared<writeCount>();
  std::vector<std::pair<std::string, std::string>> newly_kept;
  {
    std::lock_guard<std::mutex> lock(fw_mu_);
    for (const events::Service& service : events::KnownServices()) {
      queueBansLocked(service, group, true, newly_kept);
    }
  }
  logKept(newly_kept);
  group->Wait(ctx);
}

void Protector::logKept(const std::vector<std::pair<std::string, std::string>>& newly_kept) {
  for (const auto& [range, address] : newly_kept) {
    logf_("live session from %s kept out of ban %s", address, range);
  }
}

void Protector::queueBansLocked(const events::Service& service,
                                const std::shared_ptr<writeCount>& group, bool only_if_cut_changed,
                                std::vector<std::pair<std::string, std::string>>& newly_kept) {
  // Paused: the firewall stays empty; Reactivate writes the full state.
  if (engine_->Paused()) return;
  // Held until the start-up's adoption is done; then every service is
  // written.
  if (bans_held_) return;
  engine::ServiceBlockSet set = engine_->BlockSet(service);
  std::set<std::pair<std::string, std::string>> kept(set.live_cuts.begin(), set.live_cuts.end());
  std::set<std::pair<std::string, std::string>>& before = kept_[service];
  if (only_if_cut_changed && kept == before) return;
  for (const auto& cut : kept) {
    if (before.count(cut) == 0) newly_kept.push_back(cut);
  }
  before = std::move(kept);
  fw_->SubmitBans(service, std::move(set.nets),
                  failureLogger(group, "bans " + service,
                                base::Sprintf("apply firewall bans for %s failed: %%v", service)));
}

void Protector::queueBans(const events::Service& service,
                          const std::shared_ptr<writeCount>& group, bool only_if_cut_changed) {
  std::vector<std::pair<std::string, std::string>> newly_kept;
  {
    // Computing the list and queueing it under one lock makes the lists of a
    // triple land in the order they were computed: a newer list is never
    // overtaken by an older one.
    std::lock_guard<std::mutex> lock(fw_mu_);
    queueBansLocked(service, group, only_if_cut_changed, newly_kept);
  }
  logKept(newly_kept);
}

void Protector::applyBans(const base::Context& ctx, const events::Service& service) {
  updateLiveSessions();
  auto group = std::make_shared<writeCount>();
  queueBans(service, group);
  group->Wait(ctx);
}

void Protector::applyAllServices(const base::Context& ctx) {
  updateLiveSessions();
  auto group = std::make_shared<writeCount>();
  for (const events::Service& service : events::KnownServices()) queueBans(service, group);
  group->Wait(ctx);
}

void Protector::queueAllowRulesLocked(const std::shared_ptr<writeCount>& group) {
  if (!engine_->StrictMode()) return;
  if (engine_->Paused()) return;
  std::vector<engine::Net> ranges = engine_->AllowNets();
  for (const events::Service& service : events::KnownServices()) {
    fw_->SubmitAllow(service, ranges,
                     failureLogger(group, "allow " + service,
                                   base::Sprintf("apply allow rule for %s failed: %%v", service)));
  }
}

void Protector::queueAllowRules(const std::shared_ptr<writeCount>& group) {
  std::lock_guard<std::mutex> lock(fw_mu_);
  queueAllowRulesLocked(group);
}

void Protector::rebuildAllowRules(const base::Context& ctx) {
  auto group = std::make_shared<writeCount>();
  queueAllowRules(group);
  group->Wait(ctx);
}

void Protector::ExpireBans(const base::Context& ctx) {
  std::vector<std::string> removed = engine_->ExpireDue();
  if (removed.empty()) return;
  applyAllServices(ctx);
  logf_("expired %d bans", removed.size());
}

void Protector::queueGlobalBlockLocked(const std::shared_ptr<writeCount>& group) {
  if (engine_->Paused()) return;
  std::optional<std::vector<engine::Net>> ranges = engine_->GlobalBlockFirewallNets();
  const bool enabled = ranges.has_value();
  const size_t count = ranges ? ranges->size() : 0;
  fw_->SubmitGlobalBlock(ranges ? std::move(*ranges) : std::vector<engine::Net>{},
                         failureLogger(group, "global", "apply global blocklist failed: %v",
                                       [logf = logf_, enabled, count](const base::Error& err) {
                                         if (err.ok() && enabled) {
                                           logf("global blocklist applied to firewall: %d CIDRs",
                                                count);
                                         }
                                       }));
}

void Protector::queueGlobalBlock(const std::shared_ptr<writeCount>& group) {
  std::lock_guard<std::mutex> lock(fw_mu_);
  queueGlobalBlockLocked(group);
}

void Protector::SyncGlobalBlock(const base::Context& ctx) {
  auto group = std::make_shared<writeCount>();
  queueGlobalBlock(group);
  group->Wait(ctx);
}

bool Protector::SetServicePorts(const base::Context& ctx, const events::Service& service,
                                std::vector<int64_t> ports) {
  std::sort(ports.begin(), ports.end());
  auto group = std::make_shared<writeCount>();
  std::vector<std::pair<std::string, std::string>> newly_kept;
  std::vector<int64_t> gone;
  {
    // Under the queueing lock: the table changes between two writes, never
    // in the middle of a list being computed and queued.
    std::lock_guard<std::mutex> lock(fw_mu_);
    std::vector<int64_t> before = fw_->PortsOf(service);
    if (before == ports) return false;
    std::set_difference(before.begin(), before.end(), ports.begin(), ports.end(),
                        std::back_inserter(gone));
    fw_->SetPorts(service, ports);
    queueBansLocked(service, group, false, newly_kept);
    queueAllowRulesLocked(group);
    queueGlobalBlockLocked(group);
    if (!gone.empty()) {
      fw_->SubmitClearPorts(service, gone,
                            failureLogger(group, "ports " + service,
                                          base::Sprintf("remove %s rules of old ports failed: %%v",
                                                        service)));
    }
  }
  logKept(newly_kept);
  logf_("%s ports now %s", service, ports.empty() ? std::string("none") : [&] {
    std::vector<std::string> parts;
    for (int64_t p : ports) parts.push_back(std::to_string(p));
    return base::Join(parts, ",");
  }());
  group->Wait(ctx);
  return true;
}

void Protector::HoldBansUntilAdopted() {
  std::lock_guard<std::mutex> lock(fw_mu_);
  bans_held_ = true;
}

void Protector::ReleaseHeldBans() {
  std::lock_guard<std::mutex> lock(fw_mu_);
  bans_held_ = false;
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
  auto group = std::make_shared<writeCount>();
  {
    // Under the queueing lock: every write queued before is ahead of the
    // clear on its rule set (and a chain still on its way to later ports
    // stops there), none is queued after it while paused, and a resume
    // queues its writes behind it. So the firewall ends empty whatever
    // writes were in flight.
    std::lock_guard<std::mutex> lock(fw_mu_);
    ++pause_gen_;
    engine_->SetPaused(true);
    fw_->SubmitClearAll(track(group, [logf = logf_](const base::Error& err) {
      if (!err.ok()) logf("deactivate: clearing firewall failed: %v", err);
    }));
  }
  group->Wait(ctx);
}

void Protector::Reactivate(const base::Context& ctx) {
  updateLiveSessions();
  auto group = std::make_shared<writeCount>();
  std::vector<std::pair<std::string, std::string>> newly_kept;
  {
    // The state change and the rebuild it causes under one lock: the
    // rebuild is queued behind any clear queued before, on every rule set,
    // and a pause that follows queues its clear behind the rebuild.
    std::lock_guard<std::mutex> lock(fw_mu_);
    ++pause_gen_;
    engine_->SetPaused(false);
    for (const events::Service& service : events::KnownServices()) {
      queueBansLocked(service, group, false, newly_kept);
    }
    queueAllowRulesLocked(group);
    queueGlobalBlockLocked(group);
  }
  logKept(newly_kept);
  group->Wait(ctx);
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
