// A hand-off queue between tasks, with Go channel semantics.
//
// Capacity 0 is a rendezvous: Send returns only once a receiver has taken
// the value. Capacity N buffers up to N values. Close wakes every waiter:
// pending and later sends fail, receivers drain what was buffered (or
// already offered) and then see the end. Every blocking call takes a
// Context and gives up when it ends.
//
// Thread-safety: any number of senders and receivers on any threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace kestrom::base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Delivers `value`. True once a receiver took it (capacity 0) or it sits in
  // the buffer; false when the channel is closed or `ctx` ended first, in
  // which case nobody receives it.
  bool Send(const Context& ctx, T value) {
    auto wake = ctx.OnDone([this] { Notify(); });
    std::unique_lock<std::mutex> lock(mu_);
    if (capacity_ > 0) {
      cv_.wait(lock, [&] { return closed_ || ctx.Done() || queue_.size() < capacity_; });
      if (closed_ || ctx.Done()) return false;
      queue_.push_back(std::make_shared<Slot>(Slot{std::move(value), false}));
      cv_.notify_all();
      return true;
    }
    auto slot = std::make_shared<Slot>(Slot{std::move(value), false});
    queue_.push_back(slot);
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot->taken || closed_ || ctx.Done(); });
    if (slot->taken) return true;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == slot) {
        queue_.erase(it);
        break;
      }
    }
    return false;
  }

  // The next value; nullopt when the channel is closed and empty, or when
  // `ctx` ended first.
  std::optional<T> Recv(const Context& ctx) {
    auto wake = ctx.OnDone([this] { Notify(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    if (ctx.Done() || queue_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // The next value if one is ready now.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return TakeLocked();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  struct Slot {
    T value;
    bool taken;
  };

  void Notify() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }

  T TakeLocked() {
    std::shared_ptr<Slot> slot = std::move(queue_.front());
    queue_.pop_front();
    slot->taken = true;
    cv_.notify_all();
    return std::move(slot->value);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> queue_;  // Guarded by mu_.
  bool closed_ = false;                      // Guarded by mu_.
};

}  // namespace kestrom::base
