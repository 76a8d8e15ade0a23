#include "health/observed_source.h"

#include <utility>

#include "base/util.h"

namespace kestrom::health {

ObservedSource::ObservedSource(std::shared_ptr<events::Source> inner, std::string log,
                               bool required, std::function<int64_t()> now)
    : inner_(std::move(inner)), now_(now ? std::move(now) : [] { return base::NowUnix(); }) {
  state_.source = inner_->Name();
  state_.log = std::move(log);
  state_.required = required;
}

ObservedSource::~ObservedSource() {
  std::vector<task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
  }
  // Joined here, outside the lock the tasks take.
}

void ObservedSource::failed(const std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.subscribed = false;
  if (state_.retrying_since == 0) state_.retrying_since = now_();
  state_.last_error = error;
}

SourceHealth ObservedSource::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

base::Result<std::shared_ptr<events::EventChannel>> ObservedSource::Events(
    const base::Context& ctx) {
  base::Result<std::shared_ptr<events::EventChannel>> in = inner_->Events(ctx);
  if (!in.ok()) {
    failed(in.error().message());
    return in.error();
  }
  auto out = std::make_shared<events::EventChannel>(0);
  std::lock_guard<std::mutex> lock(mu_);
  state_.subscribed = true;
  state_.retrying_since = 0;
  state_.last_error.clear();
  // Ended tasks need nothing of ours any more (their mark is their last
  // step), so joining them here, under the lock, is at once.
  std::erase_if(tasks_, [](const task& t) { return t.ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, ctx, in = *in, out, ended] {
    for (;;) {
      std::optional<events::Event> ev = in->Recv(ctx);
      if (!ev) break;
      {
        std::lock_guard<std::mutex> l(mu_);
        state_.last_record_time = now_();
      }
      if (!out->Send(ctx, std::move(*ev))) break;
    }
    // An end while the service runs is a stopped reader; an end because
    // ctx ended is the service stopping.
    if (!ctx.Done()) {
      failed("the reader ended");
    } else {
      std::lock_guard<std::mutex> l(mu_);
      state_.subscribed = false;
    }
    out->Close();
    ended->store(true);
  });
  tasks_.push_back(task{std::move(ended), std::move(thread)});
  return out;
}

}  // namespace kestrom::health
