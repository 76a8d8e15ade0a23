#include "controlplane/loop.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

namespace kestrom::controlplane {

using namespace std::chrono_literals;

namespace {

template <typename T>
T positiveOr(T value, T fallback) {
  return value.count() >= 1 ? value : fallback;
}

}  // namespace

Loop::Loop(Config cfg, std::shared_ptr<API> api)
    : cfg_([&] {
        cfg.RejectedBackoff = positiveOr<Duration>(cfg.RejectedBackoff, 900s);
        cfg.FeedInterval = positiveOr<Duration>(cfg.FeedInterval, 300s);
        cfg.FlushInterval = positiveOr<Duration>(cfg.FlushInterval, 10s);
        cfg.UpdateInterval = positiveOr<Duration>(cfg.UpdateInterval, 1800s);
        return std::move(cfg);
      }()),
      client_(std::move(api)),
      logf_(cfg_.Logf) {
  for (const std::string& id : cfg_.ExecutedCommands) {
    if (!id.empty()) rememberExecutedLocked(id);
  }
}

void Loop::rememberExecutedLocked(const std::string& id) {
  if (!executed_set_.insert(id).second) return;
  executed_.push_back(id);
  while (executed_.size() > kExecutedCommandMemory) {
    executed_set_.erase(executed_.front());
    replay_logged_.erase(executed_.front());
    executed_.pop_front();
  }
}

Loop::~Loop() = default;

std::shared_ptr<Loop> Loop::NewWithAPI(Config cfg, std::shared_ptr<API> api) {
  return std::shared_ptr<Loop>(new Loop(std::move(cfg), std::move(api)));
}

int64_t Loop::rejectAfter() const { return cfg_.RejectAfter < 1 ? 5 : cfg_.RejectAfter; }

base::Error Loop::Run(const base::Context& ctx) {
  logf_("control-plane sync starting: agent=%s base=%s", cfg_.Creds.AgentID, cfg_.Creds.BaseURL);
  // Each task catches whatever escapes it, so one failing task cannot take
  // the service down; the others go on.
  auto task = [this](const char* name, void (Loop::*body)(const base::Context&),
                     const base::Context& c) {
    try {
      (this->*body)(c);
    } catch (const std::exception& e) {
      logf_("control-plane %s task stopped: %s", name, e.what());
    } catch (...) {
      logf_("control-plane %s task stopped: unknown exception", name);
    }
  };
  {
    std::vector<std::jthread> tasks;
    tasks.emplace_back(task, "feed", &Loop::feedLoop, ctx);
    tasks.emplace_back(task, "flush", &Loop::flushLoop, ctx);
    if (cfg_.ApplyUpdate) tasks.emplace_back(task, "update", &Loop::updateLoop, ctx);
    task("heartbeat", &Loop::heartbeatLoop, ctx);
    // The tasks end with ctx; leaving the scope joins them.
  }
  logf_("control-plane sync stopped");
  return ctx.Err();
}

void Loop::Nudge() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    nudged_ = true;
    cancel = hb_cancel_;
  }
  if (cancel) cancel();
}

bool Loop::tookNudge() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(nudged_, false);
}

bool Loop::Rejected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rejected_;
}

void Loop::setOnline(bool online) {
  if (cfg_.OnOnline) cfg_.OnOnline(online);
}

bool Loop::sleep(const base::Context& ctx, Duration d) const {
  if (cfg_.Sleep) return cfg_.Sleep(ctx, d);
  return base::SleepFor(ctx, d);
}

bool Loop::silencedRejection(const base::Error& err) const {
  return IsAuthRejected(err) && Rejected();
}

bool Loop::noteAuthResult(const base::Error& err) {
  bool rejected = false;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err.ok()) {
      auth_fails_ = 0;
    } else if (IsAuthRejected(err)) {
      ++auth_fails_;
    }
    rejected = auth_fails_ >= rejectAfter();
    changed = rejected != rejected_;
    rejected_ = rejected;
  }
  if (!changed) return rejected;
  if (rejected) {
    logf_(
        "control plane is refusing this agent (%v). The server row is gone, was revoked, or "
        "another machine enrolled over it. Protection keeps running locally on the last "
        "policy; reconnect the server in the app to resume syncing.",
        err);
  } else {
    logf_("control plane accepted this agent again; syncing resumed");
  }
  if (cfg_.OnRejected) cfg_.OnRejected(rejected);
  return rejected;
}

void Loop::heartbeatLoop(const base::Context& ctx) {
  if (syncPolicy(ctx).ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    applied_hash_.clear();
  }
  const Timing& t = cfg_.Timing;
  Duration backoff = t.BackoffMin;
  bool long_poll = false;
  while (!ctx.Done()) {
    const auto start = base::Clock::now();
    const uint64_t gen = cfg_.Protector->PauseGen();
    auto answer = beat(ctx, long_poll);
    long_poll = true;
    if (!answer.ok()) {
      const base::Error& err = answer.error();
      if (ctx.Done()) return;
      if (tookNudge()) continue;
      setOnline(false);
      if (IsAuthRejected(err)) {
        Duration wait = t.RefusalWait;
        if (noteAuthResult(err)) wait = cfg_.RejectedBackoff;
        if (!sleep(ctx, wait)) return;
        continue;
      }
      (void)noteAuthResult(err);
      logf_("heartbeat failed: %v", err);
      if (!sleep(ctx, backoff)) return;
      backoff = std::min<Duration>(backoff * 2, t.BackoffMax);
      continue;
    }
    (void)noteAuthResult(base::Error());
    setOnline(true);
    applyHeartbeat(ctx, gen, answer.value());
    const auto elapsed =
        std::chrono::duration_cast<Duration>(base::Clock::now() - start);
    if (answer->Commands.empty() && elapsed < t.QuickAnswerPace) {
      if (!sleep(ctx, t.QuickAnswerPace - elapsed)) return;
    }
    backoff = t.BackoffMin;
  }
}

base::Result<HeartbeatResponse> Loop::beat(const base::Context& ctx, bool long_poll) {
  std::vector<std::string> acks;
  std::string hash;
  auto [rctx, cancel] = base::WithTimeout(ctx, cfg_.Timing.HeartbeatTimeout);
  {
    // One step: a Nudge from here on cancels this request, and one that
    // came before is answered by it. Clearing the flag and publishing the
    // cancel function separately would let a Nudge in between cancel
    // nothing and leave the flag set, so a later failure would be taken
    // for a nudge.
    std::lock_guard<std::mutex> lock(mu_);
    acks.swap(pending_acks_);
    hash = applied_hash_;
    nudged_ = false;
    hb_cancel_ = cancel;
  }
  if (cfg_.BeforeHeartbeat) cfg_.BeforeHeartbeat();
  const auto& engine = cfg_.Protector->Engine();
  wire::HeartbeatRequest hb;
  hb.AgentID = cfg_.Creds.AgentID;
  hb.AgentVersion = cfg_.Version;
  hb.Health = "ok";
  hb.ServicePorts = cfg_.ServicePorts;
  hb.ConfigHash = hash;
  hb.PolicyVersion = engine->PolicyVersion();
  hb.Acked = acks;
  hb.LongPoll = long_poll;
  hb.Paused = engine->Paused();
  if (cfg_.ProtectionHealth) hb.ProtectionHealth = cfg_.ProtectionHealth();
  const base::Json req = wire::HeartbeatRequestToJson(hb);

  base::Json out;
  base::Error err = client_->PostJSON(rctx, "/v1/heartbeat", req, &out);
  {
    std::lock_guard<std::mutex> lock(mu_);
    hb_cancel_ = nullptr;
  }
  cancel();
  base::Result<HeartbeatResponse> answer =
      err.ok() ? DecodeHeartbeatResponse(out) : base::Result<HeartbeatResponse>(err);
  if (!answer.ok() && !acks.empty()) {
    // The acknowledgements did not reach the control plane (or we cannot
    // tell): they go out again first with the next heartbeat.
    std::lock_guard<std::mutex> lock(mu_);
    acks.insert(acks.end(), pending_acks_.begin(), pending_acks_.end());
    pending_acks_.swap(acks);
  }
  return answer;
}

void Loop::applyHeartbeat(const base::Context& ctx, uint64_t gen,
                          const HeartbeatResponse& answer) {
  const bool active = answer.IsActive();
  if (cfg_.Protector->PauseGen() == gen) {
    cfg_.Protector->SetActive(ctx, active);
  } else {
    logf_(
        "lifecycle: ignoring stale active=%v (protection changed locally while the heartbeat "
        "was in flight)",
        active);
  }
  if (!answer.Plan.empty() && cfg_.OnPlan) cfg_.OnPlan(answer.Plan);

  if (!answer.ConfigHash.empty()) {
    std::string applied;
    {
      std::lock_guard<std::mutex> lock(mu_);
      applied = applied_hash_;
    }
    if (answer.ConfigHash != applied && syncPolicy(ctx).ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      applied_hash_ = answer.ConfigHash;
    }
  }

  if (answer.Commands.empty()) return;
  if (!client_->Verifies()) {
    logf_("refusing %d server command(s): response signature verification is not configured",
          answer.Commands.size());
    return;
  }
  auto self = this;
  runtime::RotateKeyFunc rotate = [self](const base::Context& c) { return self->rotateKey(c); };
  runtime::UpdateAgentFunc update = [self](const base::Context& c, const std::string& version,
                                           const std::string& url, const std::string& sha256,
                                           bool force) {
    return self->updateAgent(c, version, url, sha256, force);
  };
  runtime::SyncPolicyFunc sync = [self](const base::Context& c) { return self->syncPolicy(c); };
  std::vector<std::string> ids;
  bool executed_any = false;
  for (const auto& cmd : answer.Commands) {
    if (!cmd.ID.empty()) {
      bool repeated = false;
      bool log_it = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        repeated = executed_set_.count(cmd.ID) > 0;
        log_it = repeated && replay_logged_.insert(cmd.ID).second;
      }
      if (repeated) {
        // Executed before: a resend after a lost acknowledgement, or a
        // replayed answer. Acknowledge it again, do not run it again.
        if (log_it) {
          logf_("command %s (%q) already executed; acknowledged again without running it",
                cmd.ID, cmd.Type);
        }
        ids.push_back(cmd.ID);
        continue;
      }
    }
    (void)cfg_.Protector->ApplyCommand(ctx, rotate, update, sync, cmd.ID, cmd.Type, cmd.Payload);
    if (cmd.ID.empty()) continue;
    ids.push_back(cmd.ID);
    executed_any = true;
    std::lock_guard<std::mutex> lock(mu_);
    rememberExecutedLocked(cmd.ID);
  }
  if (executed_any && cfg_.SaveExecutedCommands) {
    std::vector<std::string> remembered;
    {
      std::lock_guard<std::mutex> lock(mu_);
      remembered.assign(executed_.begin(), executed_.end());
    }
    cfg_.SaveExecutedCommands(remembered);
  }
  if (ids.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  pending_acks_.insert(pending_acks_.end(), ids.begin(), ids.end());
}

base::Error Loop::rotateKey(const base::Context&) {
  logf_("rotate_key requested: no rotation endpoint in this build; acknowledged");
  return base::Error();
}

}  // namespace kestrom::controlplane
