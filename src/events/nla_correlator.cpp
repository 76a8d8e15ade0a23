#include "events/nla_correlator.h"

namespace kestrom::events {

NLACorrelator::NLACorrelator(int64_t window_seconds, size_t max_pending)
    : window_(window_seconds), max_pending_(max_pending == 0 ? 1 : max_pending) {}

bool NLACorrelator::inWindow(int64_t t, int64_t now) const {
  // Either side: the wall clock may step back between two records.
  return now - t <= window_ && t - now <= window_;
}

// Removes the oldest queued arrival and, when it is still unmatched, its
// entry (entries leave their address's queue oldest first, so an unmatched
// arrival is always the front of its address's queue).
void NLACorrelator::dropOldestLocked() {
  const queued& q = arrival_.front();
  auto it = by_address_.find(q.ip);
  if (it != by_address_.end()) {
    std::deque<entry>& entries = it->second.entries;
    if (!entries.empty() && entries.front().seq == q.seq) {
      entries.pop_front();
      --pending_;
    }
    if (entries.empty()) by_address_.erase(it);
  }
  arrival_.pop_front();
}

void NLACorrelator::expireLocked(int64_t now) {
  while (!arrival_.empty() && (now - arrival_.front().t > window_ || arrival_.size() > max_pending_)) {
    dropOldestLocked();
  }
}

bool NLACorrelator::Admit(Origin origin, const std::string& ip, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  expireLocked(now);
  auto it = by_address_.find(ip);
  if (it != by_address_.end()) {
    perAddress& a = it->second;
    // Entries too far from now on either side are no partner any more.
    while (!a.entries.empty() && !inWindow(a.entries.front().t, now)) {
      a.entries.pop_front();
      --pending_;
    }
    if (!a.entries.empty() && a.origin != origin) {
      a.entries.pop_front();  // the partner: this record is its attempt's second
      --pending_;
      if (a.entries.empty()) by_address_.erase(it);
      return false;
    }
    if (a.entries.empty()) a.origin = origin;
  }
  perAddress& a = by_address_[ip];
  if (a.entries.empty()) a.origin = origin;
  const uint64_t seq = ++next_seq_;
  a.entries.push_back(entry{seq, now});
  ++pending_;
  arrival_.push_back(queued{seq, now, ip});
  while (arrival_.size() > max_pending_) dropOldestLocked();
  return true;
}

bool NLACorrelator::AdmitRecord(Origin origin, std::string_view record_id, const std::string& ip,
                                int64_t now) {
  if (!record_id.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    seenIDs& seen = seen_[static_cast<int>(origin)];
    std::string id(record_id);
    if (seen.set.count(id)) return false;
    seen.set.insert(id);
    seen.order.push_back(std::move(id));
    if (seen.order.size() > kNLARecordIDMemory) {
      seen.set.erase(seen.order.front());
      seen.order.pop_front();
    }
  }
  return Admit(origin, ip, now);
}

size_t NLACorrelator::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

}  // namespace kestrom::events
