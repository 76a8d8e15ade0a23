// Counting one failed Remote Desktop logon once when two logs report it.
//
// With Network Level Authentication a failed RDP logon may reach the
// Security log as a 4625 without any address; the RDP stack's own channel
// (RdpCoreTS Operational) then still names the client in its event 140. On
// servers where both records carry the address, one attempt leaves one of
// each. The correlator pairs them: a record of one kind is matched with the
// oldest unmatched record of the other kind for the same address seen at
// most `window` seconds before (or after, when clocks step back), and the
// second of a pair is not counted. The first record of an attempt counts at
// once, whichever log delivers it first, so pairing adds no delay to
// detection. Matching is one to one: a burst of N attempts that each leave
// both records counts N. Two records of the same kind never pair.
//
// A record whose EventRecordID was already seen on its channel (a
// duplicated delivery) is dropped before pairing.
//
// Memory: unmatched records older than the window are dropped on every
// call; at most `max_pending` are kept (a flood from more addresses than
// that inside one window drops the oldest, whose partner then counts on its
// own). The record-id memory keeps the newest 4096 ids per channel.
//
// Thread-safety: every call takes the correlator's lock; the two readers
// share one correlator.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestrom::events {

// Both records of one attempt are written by the server within
// milliseconds; what separates them here is when each reader gets to them
// (the readers wake on a signal or after at most 1 s, and the protector
// takes one event at a time from each) and whole-second timestamps, which
// can put an instant pair one second apart. 5 s covers that with room for
// a busy machine, while keeping short the span in which an unrelated
// failure of the other kind (a file-share logon's 4625 of type 3, which
// has no 140) could be taken for the partner of an RDP attempt.
inline constexpr int64_t kNLAWindowSeconds = 5;
inline constexpr size_t kNLAMaxPending = 65536;
inline constexpr size_t kNLARecordIDMemory = 4096;

class NLACorrelator {
 public:
  enum class Origin { kSecurity4625 = 0, kRDPCore140 = 1 };

  explicit NLACorrelator(int64_t window_seconds = kNLAWindowSeconds,
                         size_t max_pending = kNLAMaxPending);

  // True when the failure of `ip` reported by `origin` at `now` (Unix
  // seconds) counts as an attempt; false when it is the second record of an
  // attempt already counted.
  bool Admit(Origin origin, const std::string& ip, int64_t now);

  // Admit for a parsed record: false for a record whose EventRecordID
  // (`record_id`, "" when unknown) was already seen from `origin`.
  bool AdmitRecord(Origin origin, std::string_view record_id, const std::string& ip, int64_t now);

  // Unmatched records kept (for tests of the memory bound).
  size_t Pending() const;

 private:
  struct entry {
    uint64_t seq = 0;
    int64_t t = 0;
  };
  struct perAddress {
    Origin origin = Origin::kSecurity4625;  // the kind of every entry below
    std::deque<entry> entries;              // oldest first
  };
  struct queued {
    uint64_t seq = 0;
    int64_t t = 0;
    std::string ip;
  };
  struct seenIDs {
    std::deque<std::string> order;
    std::unordered_set<std::string> set;
  };

  bool inWindow(int64_t t, int64_t now) const;
  void dropOldestLocked();
  void expireLocked(int64_t now);

  const int64_t window_;
  const size_t max_pending_;
  mutable std::mutex mu_;
  uint64_t next_seq_ = 0;                                   // Guarded by mu_.
  std::unordered_map<std::string, perAddress> by_address_;  // Guarded by mu_.
  std::deque<queued> arrival_;                              // Guarded by mu_.
  size_t pending_ = 0;                                      // Guarded by mu_.
  seenIDs seen_[2];                                         // Guarded by mu_.
};

}  // namespace kestrom::events
