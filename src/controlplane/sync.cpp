// Policy pull, feed pulls and the event upload of the control-plane loop.
#include <algorithm>
#include <utility>

#include "controlplane/loop.h"
#include "engine/ranges.h"
#include "transport/transport.h"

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

// How many refused ranges are remembered as logged; beyond it a refusal
// is logged again (a server sending ever new wide ranges gets a line per
// pull at most, never unbounded memory).
constexpr size_t kWideLoggedMemory = 256;

// The first wait after an upload was refused for the event budget, and the
// longest.
constexpr Duration kBudgetBackoffFirst = std::chrono::seconds(60);
constexpr Duration kBudgetBackoffMax = std::chrono::hours(1);

}  // namespace

std::vector<std::string> Loop::keepServerRanges(std::vector<std::string> list,
                                                const char* source) {
  std::vector<std::string> refused;
  std::erase_if(list, [&](const std::string& cidr) {
    std::optional<engine::Net> n = engine::parseNet(cidr);
    if (!n || engine::ServerRangeAllowed(*n)) return false;
    refused.push_back(cidr);
    return true;
  });
  for (const std::string& cidr : refused) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (wide_logged_.size() >= kWideLoggedMemory) wide_logged_.clear();
      if (!wide_logged_.insert(cidr).second) continue;
    }
    logf_("refused range %s from the %s: wider than /%d (IPv4) or /%d (IPv6)", cidr, source,
          engine::kWidestServerPrefix4, engine::kWidestServerPrefix6);
  }
  return list;
}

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
    const std::vector<std::string> kept =
        keepServerRanges(std::move(reputation.value()), "reputation feed");
    engine->ApplyReputationFeed(kept);
    logf_("reputation feed applied: %d CIDRs", kept.size());
  } else if (!ctx.Done() && !silencedRejection(reputation.error())) {
    logf_("reputation feed pull failed: %v", reputation.error());
  }
  auto blocklist = client_->FetchGlobalBlocklist(fctx);
  if (blocklist.ok()) {
    const std::vector<std::string> kept =
        keepServerRanges(std::move(blocklist.value()), "global blocklist");
    engine->ApplyGlobalBlocklist(kept);
    logf_("global blocklist feed loaded: %d CIDRs", kept.size());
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (base::Clock::now() < upload_after_) return;
  }
  std::vector<Reported> items = cfg_.Reporter->drain();
  if (items.empty()) return;
  const base::Json batch = EventBatchJson(cfg_.Creds.AgentID, items);
  auto [uctx, cancel] = base::WithTimeout(ctx, cfg_.Timing.FlushTimeout);
  base::Json answer;
  base::Error err = client_->PostGzipJSON(uctx, "/v1/events", batch, &answer);
  cancel();
  if (!err.ok()) {
    cfg_.Reporter->requeue(items);
    const transport::StatusError* status = err.Find<transport::StatusError>();
    if (status != nullptr && status->Code == 429) {
      // Over the agent's event budget: the events wait in the queue and
      // the next uploads pause, longer after each refusal in a row.
      Duration wait;
      {
        std::lock_guard<std::mutex> lock(mu_);
        upload_backoff_ = upload_backoff_ < kBudgetBackoffFirst
                              ? kBudgetBackoffFirst
                              : std::min<Duration>(upload_backoff_ * 2, kBudgetBackoffMax);
        wait = upload_backoff_;
        upload_after_ = base::Clock::now() + wait;
      }
      logf_("event upload refused: over the event budget (%d kept, next try in %d s)",
            items.size(), std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      return;
    }
    if (!silencedRejection(err)) {
      logf_("event upload failed (%d requeued): %v", items.size(), err);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    upload_backoff_ = Duration(0);
  }
  logf_("uploaded %d events to control plane", items.size());
  for (const auto& ban : DecodeBanCIDRs(answer)) {
    std::optional<engine::Net> n = engine::parseNet(ban.CIDR);
    if (n && !engine::ServerRangeAllowed(*n)) {
      (void)keepServerRanges({ban.CIDR}, "upload answer");
      continue;
    }
    cfg_.Protector->ApplyServerCIDRBan(ctx, ban.CIDR, ban.Service);
  }
}

}  // namespace kestrom::controlplane
