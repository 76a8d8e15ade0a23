// A live event source that comes back by itself.
//
// The Event Log may start after the service, a channel may be re-created,
// a reader may stop on a fault: a source that fails to start or ends while
// the service still runs would otherwise leave its channel unwatched for
// the rest of the run, and no new attacker on it would ever be banned.
// RetryingSource wraps such a source. Its Events() never fails: it returns
// a channel of its own at once and a task that starts the wrapped source,
// forwards its events one at a time (the hand-off stays zero-capacity end
// to end), and when the start fails or the wrapped channel closes before
// ctx ends, waits and starts it again. The waits grow from `first` by
// doubling up to `max`; they go back to `first` once a start has run for
// at least `max`. After `give_up_after` failed starts in a row (0: never)
// the task gives up and closes its channel, so a consumer that runs only
// this source ends and the service can stop with a failure code for its
// recovery actions to restart it.
//
// Log lines, each once per streak: "source %s failed to start: %v
// (retrying)", "source %s ended; starting it again", "source %s is
// running again", and on giving up "source %s failed to start %d times;
// giving up: %v".
//
// Thread-safety: as every Source. The destructor waits for the tasks it
// started; end their contexts first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "events_core/event.h"

namespace kestrom::events {

struct RetryPolicy {
  base::Duration first = std::chrono::seconds(1);
  base::Duration max = std::chrono::seconds(60);
  // About a quarter of an hour of failed starts with the waits above.
  int give_up_after = 20;
};

class RetryingSource : public Source {
 public:
  RetryingSource(std::shared_ptr<Source> inner, base::Logf logf, RetryPolicy policy = {});
  ~RetryingSource() override;
  RetryingSource(const RetryingSource&) = delete;
  RetryingSource& operator=(const RetryingSource&) = delete;

  base::Result<std::shared_ptr<EventChannel>> Events(const base::Context& ctx) override;
  std::string Name() const override { return inner_->Name(); }

 private:
  // Forwards from `first` (the first start's result) and restarts.
  void run(const base::Context& ctx, const std::shared_ptr<EventChannel>& out,
           base::Result<std::shared_ptr<EventChannel>> first);

  const std::shared_ptr<Source> inner_;
  const base::Logf logf_;
  const RetryPolicy policy_;
  std::mutex mu_;
  std::vector<std::jthread> tasks_;  // Guarded by mu_.
};

}  // namespace kestrom::events
