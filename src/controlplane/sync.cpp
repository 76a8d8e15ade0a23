// Policy pull, feed pulls and the event upload of the control-plane loop.
#include <utility>

#include "controlplane/loop.h"

namespace kestrom::controlplane {

namespace {

// Waits for the next tick of a ticker that started at `next` - interval;
// ticks that were missed (a slow pull) are skipped, not bunched up. False
// when ctx ended first.
bool waitTick(const base::Context& ctx, base::Clock::time_point& next, Duration interval) {
  next += interval;
  const auto now = base::Clock::now();
  if (next < now) next = now;
  return !ctx.WaitFor(std::chrono::duration_cast<Duration>(next - now));
}

}  // namespace

base::Error Loop::syncPolicy(const base::Context& ctx) {
  auto [pctx, cancel] = base::WithTimeout(ctx, cfg_.Timing.PolicyTimeout);
  auto policy = client_->FetchPolicy(pctx);
  cancel();
  if (!policy.ok()) {
    if (!silencedRejection(policy.error()) && !ctx.Done()) {
      logf_("policy pull failed: %v", policy.error());
    }
    return policy.error();
  }
  const engine::Policy& p = policy.value();
  cfg_.Protector->Engine()->SetPolicy(p);
  cfg_.Protector->ApplyPolicyEffects(ctx);
  logf_("policy applied: version=%d mode=%s services=%v reputation=%v", p.Version, p.Mode,
        p.Services.value_or(std::vector<std::string>{}), p.Reputation.Enabled);
  return base::Error();
}

void Loop::feedLoop(const base::Context& ctx) {
  auto next = base::Clock::now();
  pullFeeds(ctx);
  while (waitTick(ctx, next, cfg_.FeedInterval)) pullFeeds(ctx);
}

void Loop::pullFeeds(const base::Context& ctx) {
  auto [fctx, cancel] = base::WithTimeout(ctx, cfg_.Timing.FeedTimeout);
  const auto& engine = cfg_.Protector->Engine();
  auto reputation = client_->FetchReputationFeed(fctx);
  if (reputation.ok()) {
    engine->ApplyReputationFeed(reputation.value());
    logf_("reputation feed applied: %d CIDRs", reputation->size());
  } else if (!ctx.Done() && !silencedRejection(reputation.error())) {
    logf_("reputation feed pull failed: %v", reputation.error());
  }
  auto blocklist = client_->FetchGlobalBlocklist(fctx);
  if (blocklist.ok()) {
    engine->ApplyGlobalBlocklist(blocklist.value());
    logf_("global blocklist feed loaded: %d CIDRs", blocklist->size());
  } else if (!ctx.Done() && !silencedRejection(blocklist.error())) {
    logf_("global blocklist pull failed: %v", blocklist.error());
  }
  cancel();
  // Also after two failures: the rules follow the engine's current list
  // and the policy's switch.
  cfg_.Protector->SyncGlobalBlock(ctx);
}

void Loop::flushLoop(const base::Context& ctx) {
  auto next = base::Clock::now();
  while (waitTick(ctx, next, cfg_.FlushInterval)) flush(ctx);
  // The loop is ending (service stop, disconnection, re-enrollment): one
  // more upload so that reports made just before are not held back. A
  // fresh context, since ctx has ended; the upload's own deadline bounds it.
  flush(base::Context::Background());
}

void Loop::flush(const base::Context& ctx) {
  if (!cfg_.Reporter) return;
  std::vector<Reported> items = cfg_.Reporter->drain();
  if (items.empty()) return;
  const base::Json batch = EventBatchJson(cfg_.Creds.AgentID, items);
  auto [uctx, cancel] = base::WithTimeout(ctx, cfg_.Timing.FlushTimeout);
  base::Json answer;
  base::Error err = client_->PostGzipJSON(uctx, "/v1/events", batch, &answer);
  cancel();
  if (!err.ok()) {
    if (!silencedRejection(err)) {
      logf_("event upload failed (%d requeued): %v", items.size(), err);
    }
    cfg_.Reporter->requeue(items);
    return;
  }
  logf_("uploaded %d events to control plane", items.size());
  for (const auto& ban : DecodeBanCIDRs(answer)) {
    cfg_.Protector->ApplyServerCIDRBan(ctx, ban.CIDR, ban.Service);
  }
}

}  // namespace kestrom::controlplane
