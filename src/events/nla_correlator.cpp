#include "events/nla_correlator.h"

#include <algorithm>

namespace kestrom::events {

namespace {
int other(NLACorrelator::Origin o) { return o == NLACorrelator::Origin::kSecurity4625 ? 1 : 0; }
int index(NLACorrelator::Origin o) { return static_cast<int>(o); }
}  // namespace

NLACorrelator::NLACorrelator(int64_t window, size_t max_pending, int64_t record_window,
                             int64_t horizon)
    : window_(window),
      record_window_(record_window < 0 ? window : record_window),
      horizon_(horizon < 0 ? window * 100 : horizon),
      max_pending_(max_pending == 0 ? 1 : max_pending) {}

int64_t NLACorrelator::windowFor(bool a_written, bool b_written) const {
  return a_written && b_written ? record_window_ : window_;
}

// Removes the oldest queued arrival and, when it is still unmatched, its
// entry (entries leave their address's queue oldest first, so an unmatched
// arrival is always the front of its address's queue).
void NLACorrelator::dropOldestLocked() {
  const queued& q = arrival_.front();
  auto it = by_address_.find(q.ip);
  if (it != by_address_.end()) {
    std::deque<entry>& entries = it->second.entries[index(q.origin)];
    if (!entries.empty() && entries.front().seq == q.seq) {
      entries.pop_front();
      --pending_;
    }
    if (it->second.empty()) by_address_.erase(it);
  }
  arrival_.pop_front();
}

// Drops unmatched records that can no longer meet a partner: the other
// log's reader is past them by more than the widest window (it delivers in
// order), or their own log is past them by the horizon.
void NLACorrelator::expireLocked() {
  const int64_t widest = std::max(window_, record_window_);
  while (!arrival_.empty()) {
    const queued& q = arrival_.front();
    const int o = other(q.origin), self = index(q.origin);
    const bool passed = (any_[o] && newest_[o] - q.t > widest) ||
                        (any_[self] && newest_[self] - q.t > horizon_);
    if (!passed && arrival_.size() <= max_pending_) break;
    dropOldestLocked();
  }
}

bool NLACorrelator::duplicateLocked(Origin origin, const std::string& key) {
  if (key.empty()) return false;
  seenIDs& seen = seen_[index(origin)];
  if (seen.set.count(key)) return true;
  seen.set.insert(key);
  seen.order.push_back(key);
  if (seen.order.size() > kNLARecordIDMemory) {
    seen.set.erase(seen.order.front());
    seen.order.pop_front();
  }
  return false;
}

bool NLACorrelator::Admit(const Record& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (duplicateLocked(r.origin, r.key)) return false;
  const int self = index(r.origin);
  if (!any_[self] || r.t > newest_[self]) newest_[self] = r.t;
  any_[self] = true;
  expireLocked();
  if (!r.can_pair) return true;
  perAddress& a = by_address_[r.ip];
  std::deque<entry>& others = a.entries[other(r.origin)];
  // The oldest record of the other kind close enough in time is the
  // partner; older ones too far away can never be one any more. One too
  // far ahead is left for a later record of this kind.
  while (!others.empty()) {
    const entry& e = others.front();
    const int64_t w = windowFor(e.written, r.written_time);
    if (r.t - e.t > w) {
      others.pop_front();
      --pending_;
      continue;
    }
    if (e.t - r.t > w) break;
    others.pop_front();  // the partner: this record is its attempt's second
    --pending_;
    if (a.empty()) by_address_.erase(r.ip);
    return false;
  }
  const uint64_t seq = ++next_seq_;
  a.entries[self].push_back(entry{seq, r.t, r.written_time});
  ++pending_;
  arrival_.push_back(queued{seq, r.t, r.written_time, r.origin, r.ip});
  while (arrival_.size() > max_pending_) dropOldestLocked();
  return true;
}

bool NLACorrelator::Admit(Origin origin, const std::string& ip, int64_t now) {
  return Admit(Record{origin, "", ip, now, false, true});
}

bool NLACorrelator::AdmitRecord(Origin origin, std::string_view record_id, const std::string& ip,
                                int64_t now) {
  return Admit(Record{origin, std::string(record_id), ip, now, false, true});
}

size_t NLACorrelator::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

}  // namespace kestrom::events
