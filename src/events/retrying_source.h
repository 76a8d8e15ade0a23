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
// The source's detection state is kept as a SourceHealth: whether it is
// subscribed, since when it has been retrying, when it last handed on an
// event, and why it last stopped. Health() reads it; the callback given to
// OnHealthChange hears every change of `subscribed` or of the error.
//
// Thread-safety: as every Source; Health may be called from any thread,
// the health callback is called from the source's task. The destructor
// waits for the tasks it started; end their contexts first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "events_core/event.h"

namespace kestrom::events {

// One source's detection state, as the protection health shows it.
struct SourceHealth {
  std::string source;            // the source's name ("rdp", "mssql", ...)
  bool subscribed = false;       // a subscription is running now
  int64_t retrying_since = 0;    // Unix seconds it stopped; 0 while subscribed
  int64_t last_record_time = 0;  // Unix seconds of the last event handed on; 0: none yet
  std::string last_error;        // why it last failed or ended; "" when it never did
  bool operator==(const SourceHealth&) const = default;
};

struct RetryPolicy {
  base::Duration first = std::chrono::seconds(1);
  base::Duration max = std::chrono::seconds(60);
  // About a quarter of an hour of failed starts with the waits above.
  int give_up_after = 20;
};

class RetryingSource : public Source {
 public:
  // `now` gives the Unix seconds of the health's times (default the wall
  // clock).
  RetryingSource(std::shared_ptr<Source> inner, base::Logf logf, RetryPolicy policy = {},
                 std::function<int64_t()> now = {});
  ~RetryingSource() override;
  RetryingSource(const RetryingSource&) = delete;
  RetryingSource& operator=(const RetryingSource&) = delete;

  base::Result<std::shared_ptr<EventChannel>> Events(const base::Context& ctx) override;
  std::string Name() const override { return inner_->Name(); }

  SourceHealth Health() const;
  // Called with the new state each time `subscribed` or `last_error`
  // changes (not for each event); set it before Events.
  void OnHealthChange(std::function<void(const SourceHealth&)> fn);

 private:
  // Records a start (ok) or a failure or end (`error`), and tells the
  // callback when `subscribed` changed.
  void setSubscribed(bool subscribed, const std::string& error);
  void noteRecord(int64_t when);

  // Forwards from `first` (the first start's result) and restarts.
  void run(const base::Context& ctx, const std::shared_ptr<EventChannel>& out,
           base::Result<std::shared_ptr<EventChannel>> first);

  const std::shared_ptr<Source> inner_;
  const base::Logf logf_;
  const RetryPolicy policy_;
  const std::function<int64_t()> now_;
  std::mutex mu_;
  std::vector<std::jthread> tasks_;  // Guarded by mu_.
  mutable std::mutex health_mu_;
  SourceHealth health_;                                // Guarded by health_mu_.
  std::function<void(const SourceHealth&)> on_health_;  // Guarded by health_mu_.
};

}  // namespace kestrom::events
