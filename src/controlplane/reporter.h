// The event reporter: the queue between the protector, which reports every
// ban and every failure from inside an existing ban, and the control-plane
// loop's upload task, which drains it, sends the batch and puts it back
// when the upload fails.
//
// Ban reports (and repeats without a range) are kept oldest first, at most
// `max` of them: when the queue is full the oldest is dropped, so a long
// outage costs bounded memory. Repeats with a range are merged per range
// and service into one entry whose attempts are summed and whose
// timestamp is the latest seen, so an attack on a banned range costs one
// entry per upload, not one per attempt.
//
// The reporter outlives control-plane loops: reports made while no loop
// runs wait for the next loop's first upload.
//
// Thread-safety: every operation may be called from any thread; one lock
// guards the queue and is never held across anything but queue updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "runtime/protector.h"
#include "wire/events.h"

namespace kestrom::controlplane {

using runtime::Reported;

class Reporter : public runtime::Reporter {
 public:
  // The capacity the service gives its reporter.
  static constexpr int64_t kDefaultMax = 4096;

  // `max` is the most ban reports kept; values below 1 are taken as 1.
  explicit Reporter(int64_t max = kDefaultMax);

  // Queues one record. Never blocks on anything but the queue's lock and
  // never fails; a full queue drops its oldest ban report.
  void Report(const Reported& r) override;

  // Takes everything queued: ban reports oldest first, then the merged
  // repeats (in no fixed order). The queue is empty afterwards.
  std::vector<Reported> drain();

  // Puts a drained list back after a failed upload, in front of whatever
  // was reported meanwhile. Requeued repeats merge into the repeats
  // reported meanwhile (attempts summed, the newer timestamp kept). When
  // the ban reports then exceed the capacity, the oldest are dropped.
  void requeue(const std::vector<Reported>& list);

  // Ban reports plus merged repeats currently queued.
  size_t Len() const;

 private:
  static std::string repeatKey(const Reported& r);

  const size_t max_;
  mutable std::mutex mu_;
  std::deque<Reported> buf_;                            // Guarded by mu_.
  std::unordered_map<std::string, Reported> repeats_;  // Guarded by mu_.
};

// A fresh event id: 16 random bytes as 32 lower-case hexadecimal digits.
std::string newUUID();

// One uploaded event ("uuid", "ip", "cidr" unless empty, "service",
// "reason", "ts", "attempts" unless 0, "repeat" unless false) with a
// fresh id.
base::Json EventItemJson(const Reported& r);

// The body of an upload: {"agent_id": ..., "events": [...]}.
base::Json EventBatchJson(const std::string& agent_id, const std::vector<Reported>& items);

// The upload answer's range bans, read by the wire module.
using wire::CIDRBan;
using wire::DecodeBanCIDRs;

}  // namespace kestrom::controlplane
