// The hub: held heartbeats and their wake-ups.
//
// A held heartbeat registers a waiter for its agent before it looks at the
// store one last time, then waits; Notify(agent) wakes every waiter of that
// agent ("*" wakes all). A notification that arrives between registration
// and the wait is not lost: the waiter remembers it (Fired()) and its wake
// function has already been called.
//
// Wake functions run on the notifying thread, outside the hub's lock, at
// most once per waiter; they must not block (the server's posts a timer
// cancel to the connection's strand).
//
// The hub knows nothing of the network: the server hands it closures.
// Across processes sharing one store, a watcher turns the store's wake-up
// records into Notify calls (StoreWatcher below).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {

class Hub {
 public:
  class Waiter {
   public:
    // True once a notification for its agent arrived after registration.
    bool Fired() const { return fired_.load(std::memory_order_acquire); }

   private:
    friend class Hub;
    std::string agent_;
    std::function<void()> wake_;
    std::atomic<bool> fired_{false};
  };

  // Registers a waiter for `agent`; `wake` is called (at most once) by the
  // first Notify that reaches it.
  std::shared_ptr<Waiter> Register(const std::string& agent, std::function<void()> wake);
  // Removes a waiter; its wake function is not called afterwards.
  void Unregister(const std::shared_ptr<Waiter>& w);
  // Wakes every waiter of `agent`, or of every agent for "*".
  void Notify(const std::string& agent);
  // Waiters registered now.
  size_t Held() const;

 private:
  mutable std::mutex mu_;
  std::multimap<std::string, std::shared_ptr<Waiter>> waiters_;  // Guarded by mu_.
};

// Reads the store's wake-up records and notifies the hub, so commands
// queued by another process (the operator's command line, a second node)
// reach held heartbeats. It reads at once when the store announces a
// wake-up (a back end that can, such as PostgreSQL's LISTEN/NOTIFY) and
// otherwise every `interval`, which also covers announcements lost while a
// connection was down. Starts at the newest record. Stops and joins when
// destroyed.
class StoreWatcher {
 public:
  StoreWatcher(std::shared_ptr<Store> store, Hub* hub, base::Duration interval);
  ~StoreWatcher();

  // True when the store announces wake-ups (reads follow them at once).
  bool Announced() const { return subscription_ != nullptr; }

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<Store> store_;
  Hub* hub_;
  base::Duration interval_;
  int64_t seq_ = 0;  // Used by the watcher thread only.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool nudged_ = false;  // Guarded by mu_.
  std::unique_ptr<WakeupSubscription> subscription_;
  std::jthread thread_;
};

}  // namespace kestrom::cabinet
