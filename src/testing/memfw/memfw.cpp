#include "testing/memfw/memfw.h"

namespace kestrom::testing {

base::Result<std::vector<std::string>> MemoryApplier::Read(const base::Context&,
                                                           const firewall::Direction& direction,
                                                           const std::string& category,
                                                           int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fail_.empty()) return base::Error::New(fail_);
  auto it = rules_.find({direction, category, port});
  if (it == rules_.end()) return std::vector<std::string>{};
  return it->second;
}

base::Error MemoryApplier::Replace(const base::Context&, const firewall::Direction& direction,
                                   const std::string& category, int64_t port,
                                   const firewall::RuleAddresses& addresses) {
  std::vector<firewall::PlannedRule> rules =
      addresses.typed ? firewall::PlanRangeRules(direction, category, port, addresses.nets)
                      : firewall::PlanRules(direction, category, port, addresses.texts);
  std::unique_lock<std::mutex> lock(mu_);
  if (hold_) {
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    --waiting_;
  }
  if (!fail_.empty()) return base::Error::New(fail_);
  std::vector<std::string> all;
  for (const auto& rule : rules) all.insert(all.end(), rule.RemoteIPs.begin(), rule.RemoteIPs.end());
  writes_.push_back(Write{direction, category, port, all});
  if (all.empty()) {
    rules_.erase({direction, category, port});
  } else {
    rules_[{direction, category, port}] = std::move(all);
  }
  return base::Error();
}

std::vector<std::string> MemoryApplier::Rules(const std::string& direction,
                                              const std::string& category, int64_t port) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rules_.find({direction, category, port});
  return it == rules_.end() ? std::vector<std::string>{} : it->second;
}

void MemoryApplier::Preset(const std::string& direction, const std::string& category,
                           int64_t port, std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_[{direction, category, port}] = std::move(addresses);
}

std::vector<MemoryApplier::Write> MemoryApplier::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

void MemoryApplier::ClearWrites() {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.clear();
}

void MemoryApplier::FailWith(const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = message;
}

size_t MemoryApplier::NonEmptyTriples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_.size();
}

void MemoryApplier::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
}

void MemoryApplier::WaitHeld() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return waiting_ > 0; });
}

void MemoryApplier::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

}  // namespace kestrom::testing
