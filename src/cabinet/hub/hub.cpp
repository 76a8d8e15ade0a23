#include "cabinet/hub/hub.h"

#include <vector>

namespace kestrom::cabinet {

std::shared_ptr<Hub::Waiter> Hub::Register(const std::string& agent, std::function<void()> wake) {
  auto w = std::make_shared<Waiter>();
  w->agent_ = agent;
  w->wake_ = std::move(wake);
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.emplace(agent, w);
  return w;
}

void Hub::Unregister(const std::shared_ptr<Waiter>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [begin, end] = waiters_.equal_range(w->agent_);
  for (auto it = begin; it != end; ++it) {
    if (it->second == w) {
      waiters_.erase(it);
      break;
    }
  }
  // A Notify that took the waiter before this point may still call its
  // wake function; marking it fired makes that call its only one.
  w->fired_.store(true, std::memory_order_release);
}

void Hub::Notify(const std::string& agent) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto take = [&](auto it) {
      // Only the first notification calls the wake function.
      if (!it->second->fired_.exchange(true, std::memory_order_acq_rel)) {
        woken.push_back(it->second);
      }
    };
    if (agent == "*") {
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) take(it);
    } else {
      auto [begin, end] = waiters_.equal_range(agent);
      for (auto it = begin; it != end; ++it) take(it);
    }
  }
  for (const auto& w : woken) {
    if (w->wake_) w->wake_();
  }
}

size_t Hub::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

StoreWatcher::StoreWatcher(std::shared_ptr<Store> store, Hub* hub, base::Duration interval)
    : store_(std::move(store)), hub_(hub), interval_(interval) {
  if (auto last = store_->LastWakeup(); last.ok()) seq_ = last.value();
  subscription_ = store_->SubscribeWakeups([this] {
    std::lock_guard<std::mutex> lock(mu_);
    nudged_ = true;
    cv_.notify_all();
  });
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

StoreWatcher::~StoreWatcher() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
  // The subscription's thread may nudge until it is gone; mu_ and cv_
  // outlive it.
  subscription_.reset();
}

void StoreWatcher::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto wakeups = store_->WakeupsSince(seq_);
    if (wakeups.ok()) {
      for (const Wakeup& w : wakeups.value()) {
        seq_ = w.Seq;
        hub_->Notify(w.AgentID);
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, stop, interval_, [this] { return nudged_; });
    nudged_ = false;
  }
}

}  // namespace kestrom::cabinet
