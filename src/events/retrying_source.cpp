#include "events/retrying_source.h"

#include <algorithm>
#include <chrono>

namespace kestrom::events {

RetryingSource::RetryingSource(std::shared_ptr<Source> inner, base::Logf logf, RetryPolicy policy)
    : inner_(std::move(inner)), logf_(std::move(logf)), policy_(policy) {}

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
        return;
      }
      if (!troubled) logf_("source %s failed to start: %v (retrying)", name, in.error());
      troubled = true;
    } else {
      if (troubled) logf_("source %s is running again", name);
      troubled = false;
      failures = 0;
      const auto ran_from = std::chrono::steady_clock::now();
      for (;;) {
        std::optional<Event> ev = (*in)->Recv(ctx);
        if (!ev) break;
        if (!out->Send(ctx, std::move(*ev))) return;
      }
      if (ctx.Done()) return;
      logf_("source %s ended; starting it again", name);
      troubled = true;
      if (std::chrono::steady_clock::now() - ran_from >= policy_.max) delay = policy_.first;
    }
    if (!base::SleepFor(ctx, delay)) return;
    delay = std::min<base::Duration>(delay * 2, policy_.max);
  }
}

}  // namespace kestrom::events
