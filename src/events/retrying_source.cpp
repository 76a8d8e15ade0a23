#include "events/retrying_source.h"

#include <algorithm>
#include <chrono>

#include "base/util.h"

namespace kestrom::events {

RetryingSource::RetryingSource(std::shared_ptr<Source> inner, base::Logf logf, RetryPolicy policy,
                               std::function<int64_t()> now)
    : inner_(std::move(inner)),
      logf_(std::move(logf)),
      policy_(policy),
      now_(now ? std::move(now) : [] { return base::NowUnix(); }) {
  health_.source = inner_->Name();
  health_.retrying_since = now_();  // not subscribed until the first start
}

SourceHealth RetryingSource::Health() const {
  std::lock_guard<std::mutex> lock(health_mu_);
  return health_;
}

void RetryingSource::OnHealthChange(std::function<void(const SourceHealth&)> fn) {
  std::lock_guard<std::mutex> lock(health_mu_);
  on_health_ = std::move(fn);
}

void RetryingSource::setSubscribed(bool subscribed, const std::string& error) {
  SourceHealth now;
  std::function<void(const SourceHealth&)> fn;
  {
    std::lock_guard<std::mutex> lock(health_mu_);
    const SourceHealth before = health_;
    if (!error.empty()) health_.last_error = error;
    if (health_.subscribed != subscribed) {
      health_.subscribed = subscribed;
      health_.retrying_since = subscribed ? 0 : now_();
    }
    if (health_.subscribed == before.subscribed && health_.last_error == before.last_error) return;
    now = health_;
    fn = on_health_;
  }
  if (fn) fn(now);
}

void RetryingSource::noteRecord(int64_t when) {
  std::lock_guard<std::mutex> lock(health_mu_);
  health_.last_record_time = when;
}

RetryingSource::~RetryingSource() {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.clear();  // Joins each task.
}

namespace {

base::Result<std::shared_ptr<EventChannel>> startInner(Source& inner, const base::Context& ctx) {
  try {
    return inner.Events(ctx);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("exception: ") + e.what());
  } catch (...) {
    return base::Error::New("unknown exception");
  }
}

}  // namespace

base::Result<std::shared_ptr<EventChannel>> RetryingSource::Events(const base::Context& ctx) {
  auto out = std::make_shared<EventChannel>(0);
  // The first start happens here, so a source that can start is running
  // (subscribed) when Events returns, as with the source itself.
  auto first = std::make_shared<base::Result<std::shared_ptr<EventChannel>>>(
      startInner(*inner_, ctx));
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.emplace_back([this, ctx, out, first] {
    run(ctx, out, std::move(*first));
    out->Close();
  });
  return out;
}

void RetryingSource::run(const base::Context& ctx, const std::shared_ptr<EventChannel>& out,
                         base::Result<std::shared_ptr<EventChannel>> in) {
  const std::string name = inner_->Name();
  base::Duration delay = policy_.first;
  int failures = 0;       // failed starts in a row
  bool troubled = false;  // the last start failed or the last run ended
  for (bool first_round = true; !ctx.Done(); first_round = false) {
    if (!first_round) in = startInner(*inner_, ctx);
    if (!in.ok()) {
      ++failures;
      if (policy_.give_up_after > 0 && failures >= policy_.give_up_after) {
        logf_("source %s failed to start %d times; giving up: %v", name, failures, in.error());
        setSubscribed(false, in.error().message());
        return;
      }
      if (!troubled) logf_("source %s failed to start: %v (retrying)", name, in.error());
      troubled = true;
      setSubscribed(false, in.error().message());
    } else {
      if (troubled) logf_("source %s is running again", name);
      troubled = false;
      failures = 0;
      setSubscribed(true, "");
      const auto ran_from = std::chrono::steady_clock::now();
      for (;;) {
        std::optional<Event> ev = (*in)->Recv(ctx);
        if (!ev) break;
        noteRecord(now_());
        if (!out->Send(ctx, std::move(*ev))) return;
      }
      if (ctx.Done()) return;
      logf_("source %s ended; starting it again", name);
      troubled = true;
      std::string why = inner_->EndReason();
      setSubscribed(false, why.empty() ? "the source ended" : why);
      if (std::chrono::steady_clock::now() - ran_from >= policy_.max) delay = policy_.first;
    }
    if (!base::SleepFor(ctx, delay)) return;
    delay = std::min<base::Duration>(delay * 2, policy_.max);
  }
}

}  // namespace kestrom::events
