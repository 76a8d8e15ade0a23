// Counting one failed Remote Desktop logon once when two logs report it.
//
// With Network Level Authentication a failed RDP logon may reach the
// Security log as a 4625 without any address; the RDP stack's own channel
// (RdpCoreTS Operational) then still names the client in its event 140. On
// servers where the 4625 carries the address, one attempt leaves one of
// each. The correlator pairs them: a record of one kind is matched with the
// oldest unmatched record of the other kind for the same address whose time
// is at most the window away (either side), and the second of a pair is not
// counted. The first record of an attempt counts at once, whichever log
// delivers it first, so pairing adds no delay to detection. Matching is one
// to one: a burst of N attempts that each leave both records counts N. Two
// records of the same kind never pair.
//
// Which 4625 can be a 140's partner: only a network logon (type 3), the way
// NLA checks credentials. A remote-interactive 4625 (type 10) is a logon
// inside an RDP session without NLA, which writes no 140; it always counts
// and never takes a 140's place.
//
// Times: the sources pass the time each record was written (its
// TimeCreated), so how late a reader gets to a record changes nothing.
// Both records of one attempt are written within milliseconds; the record
// window is therefore narrow (2 s), which keeps an unrelated network logon
// of the same address (a file-share guess a few seconds later) from being
// taken for the partner. A record without a readable TimeCreated falls back
// to the time it was read, with the wider read window (5 s), as before.
//
// Memory: an unmatched record is kept until the other log's reader has
// passed its time plus the window (the other log delivers in order, so no
// partner can come after that), or its own log has moved a long horizon on
// (a reader that never delivers, such as a missing channel), and at most
// `max_pending` are kept (a flood from more addresses than that drops the
// oldest, whose partner then counts on its own).
//
// Duplicates: a record whose key (EventRecordID and TimeCreated) was
// already seen on its channel is dropped before pairing. The time is part
// of the key because record ids start again at 1 when a log is cleared.
// The newest 4096 keys per channel are kept.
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

// Read-time pairing (records without TimeCreated, and the unit tests in
// seconds): a reader wakes on a signal or after at most 1 s, and whole-
// second read times can put an instant pair one second apart; 5 s covers
// that with room for a busy machine.
inline constexpr int64_t kNLAWindowSeconds = 5;
// What the RDP sources use, in milliseconds.
inline constexpr int64_t kNLAReadWindowMs = kNLAWindowSeconds * 1000;
inline constexpr int64_t kNLARecordWindowMs = 2000;
inline constexpr size_t kNLAMaxPending = 65536;
inline constexpr size_t kNLARecordIDMemory = 4096;

class NLACorrelator {
 public:
  enum class Origin { kSecurity4625 = 0, kRDPCore140 = 1 };

  // One record as the sources see it. `t` is in the caller's unit (the
  // sources use milliseconds).
  struct Record {
    Origin origin = Origin::kSecurity4625;
    std::string key;          // duplicate key; "" when unknown
    std::string ip;
    int64_t t = 0;
    bool written_time = false;  // `t` is the record's TimeCreated (else read time)
    bool can_pair = true;       // false: counts, and is nobody's partner
  };

  // `window` applies to read times, `record_window` (default: the same) to
  // pairs whose times are both written times; `horizon` (default: 100
  // windows) is how far a log's own reader may move on before its unmatched
  // records are dropped.
  explicit NLACorrelator(int64_t window = kNLAWindowSeconds, size_t max_pending = kNLAMaxPending,
                         int64_t record_window = -1, int64_t horizon = -1);

  // True when the record counts as an attempt; false when it is a
  // duplicate or the second record of an attempt already counted.
  bool Admit(const Record& r);

  // A read-time record of `ip` from `origin` at `now`.
  bool Admit(Origin origin, const std::string& ip, int64_t now);
  // The same with a duplicate key ("" when unknown).
  bool AdmitRecord(Origin origin, std::string_view record_id, const std::string& ip, int64_t now);

  // Unmatched records kept (for tests of the memory bound).
  size_t Pending() const;

 private:
  struct entry {
    uint64_t seq = 0;
    int64_t t = 0;
    bool written = false;
  };
  // Unmatched records of one address, per kind, oldest first. Both kinds
  // can wait at once when one reader lags: a record too far ahead in time
  // is no partner yet, the lagging reader's records will be.
  struct perAddress {
    std::deque<entry> entries[2];
    bool empty() const { return entries[0].empty() && entries[1].empty(); }
  };
  struct queued {
    uint64_t seq = 0;
    int64_t t = 0;
    bool written = false;
    Origin origin = Origin::kSecurity4625;
    std::string ip;
  };
  struct seenIDs {
    std::deque<std::string> order;
    std::unordered_set<std::string> set;
  };

  int64_t windowFor(bool a_written, bool b_written) const;
  bool duplicateLocked(Origin origin, const std::string& key);
  void dropOldestLocked();
  void expireLocked();

  const int64_t window_;
  const int64_t record_window_;
  const int64_t horizon_;
  const size_t max_pending_;
  mutable std::mutex mu_;
  uint64_t next_seq_ = 0;                                   // Guarded by mu_.
  std::unordered_map<std::string, perAddress> by_address_;  // Guarded by mu_.
  std::deque<queued> arrival_;                              // Guarded by mu_.
  size_t pending_ = 0;                                      // Guarded by mu_.
  seenIDs seen_[2];                                         // Guarded by mu_.
  // The newest time each log's reader has delivered.
  bool any_[2] = {false, false};                            // Guarded by mu_.
  int64_t newest_[2] = {0, 0};                              // Guarded by mu_.
};

}  // namespace kestrom::events
