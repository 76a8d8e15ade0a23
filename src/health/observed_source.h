// An event source that keeps its own detection state for the health
// record: whether it is subscribed, since when it has been failing, the
// last record it handed on and the last error. It wraps the source a
// retrying wrapper restarts (so it sees every failed start and every end)
// and forwards its events one at a time, keeping the hand-off
// zero-capacity end to end.
//
// Thread-safety: as every Source; State may be called from any thread. The
// destructor waits for the forwarding tasks it started; end their
// contexts first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events_core/event.h"
#include "health/health.h"

namespace kestrom::health {

class ObservedSource : public events::Source {
 public:
  // `log` and `required` are copied into every State; `now` gives Unix
  // seconds (default the wall clock).
  ObservedSource(std::shared_ptr<events::Source> inner, std::string log, bool required,
                 std::function<int64_t()> now = {});
  ~ObservedSource() override;
  ObservedSource(const ObservedSource&) = delete;
  ObservedSource& operator=(const ObservedSource&) = delete;

  base::Result<std::shared_ptr<events::EventChannel>> Events(const base::Context& ctx) override;
  std::string Name() const override { return inner_->Name(); }
  bool Finite() const override { return inner_->Finite(); }

  // The source's state now. Before the first start it is not subscribed
  // and not retrying.
  SourceHealth State() const;

 private:
  void failed(const std::string& error);

  const std::shared_ptr<events::Source> inner_;
  const std::function<int64_t()> now_;
  mutable std::mutex mu_;
  SourceHealth state_;               // Guarded by mu_.
  // The forwarding tasks started, with their end marks: a start after an
  // end joins the ended ones, so a source that restarts for months keeps
  // no finished threads.
  struct task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::vector<task> tasks_;  // Guarded by mu_.
};

}  // namespace kestrom::health
