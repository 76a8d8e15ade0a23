// One-shot timers for the service's delayed actions (the automatic resume
// after a timed pause). The factory is injectable so tests fire a timer on
// demand instead of waiting for it.
//
// Thread-safety: Stop may be called from any thread, also while the action
// runs (it then does not wait for it); destroying a Timer stops it and
// waits for an action already running, so it must not be destroyed from
// inside its own action.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"

namespace kestrom::agent {

class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps the action from running if it has not started yet. Never blocks.
  virtual void Stop() = 0;
};

// Starts a timer that runs `action` once, on a task of its own, after `delay`.
using TimerFactory =
    std::function<std::unique_ptr<Timer>(base::Duration delay, std::function<void()> action)>;

// The real timer: a task waiting on a condition variable until the delay
// has passed or Stop is called.
std::unique_ptr<Timer> AfterFunc(base::Duration delay, std::function<void()> action);

}  // namespace kestrom::agent
