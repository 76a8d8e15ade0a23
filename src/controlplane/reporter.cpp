#include "controlplane/reporter.h"

#include <algorithm>
#include <utility>

#include "base/util.h"

namespace kestrom::controlplane {

Reporter::Reporter(int64_t max) : max_(static_cast<size_t>(std::max<int64_t>(max, 1))) {}

std::string Reporter::repeatKey(const Reported& r) { return r.CIDR + "|" + r.Service; }

void Reporter::Report(const Reported& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (r.Repeat && !r.CIDR.empty()) {
    auto [it, inserted] = repeats_.try_emplace(repeatKey(r), r);
    if (!inserted) {
      it->second.Attempts += r.Attempts;
      if (r.TSUnix > it->second.TSUnix) it->second.TSUnix = r.TSUnix;
    }
    return;
  }
  if (buf_.size() >= max_) buf_.pop_front();
  buf_.push_back(r);
}

std::vector<Reported> Reporter::drain() {
  std::deque<Reported> buf;
  std::unordered_map<std::string, Reported> repeats;
  {
    std::lock_guard<std::mutex> lock(mu_);
    buf.swap(buf_);
    repeats.swap(repeats_);
  }
  std::vector<Reported> out;
  out.reserve(buf.size() + repeats.size());
  for (auto& r : buf) out.push_back(std::move(r));
  for (auto& [key, r] : repeats) out.push_back(std::move(r));
  return out;
}

void Reporter::requeue(const std::vector<Reported>& list) {
  if (list.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<Reported> fresh;
  for (const auto& r : list) {
    if (r.Repeat && !r.CIDR.empty()) {
      // The stored entry, if any, was reported during the failed upload:
      // its timestamp is the newer one and stays.
      auto [it, inserted] = repeats_.try_emplace(repeatKey(r), r);
      if (!inserted) it->second.Attempts += r.Attempts;
      continue;
    }
    fresh.push_back(r);
  }
  for (auto& r : buf_) fresh.push_back(std::move(r));
  while (fresh.size() > max_) fresh.pop_front();
  buf_.swap(fresh);
}

size_t Reporter::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_.size() + repeats_.size();
}

std::string newUUID() { return base::RandomID(); }

namespace {

wire::EventItem ItemOf(const Reported& r) {
  wire::EventItem e;
  e.UUID = newUUID();
  e.IP = r.IP;
  e.CIDR = r.CIDR;
  e.Service = r.Service;
  e.Reason = r.Reason;
  e.TSUnix = r.TSUnix;
  e.Attempts = r.Attempts;
  e.Repeat = r.Repeat;
  return e;
}

}  // namespace

base::Json EventItemJson(const Reported& r) { return wire::EventItemToJson(ItemOf(r)); }

base::Json EventBatchJson(const std::string& agent_id, const std::vector<Reported>& items) {
  wire::EventBatch batch;
  batch.AgentID = agent_id;
  for (const auto& r : items) batch.Events.push_back(ItemOf(r));
  return wire::EventBatchToJson(batch);
}

}  // namespace kestrom::controlplane
