#include "testing/memfw/memrules.h"

#include <algorithm>

#include "base/format.h"
#include "base/util.h"

namespace kestrom::testing {

class MemoryRules::session : public platform::FirewallRules {
 public:
  explicit session(MemoryRules* owner) : owner_(owner) {}

  base::Result<std::vector<platform::FirewallRule>> List(std::string_view prefix) override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    if (uint32_t code = owner_->begin("list", "")) {
      owner_->end("list", "", true);
      return platform::FirewallComError("Rules enumerate", code);
    }
    std::vector<platform::FirewallRule> out;
    for (const auto& r : owner_->rules_) {
      if (r.name.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
    }
    owner_->end("list", "", false);
    return out;
  }

  base::Error Add(const platform::FirewallRule& rule) override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    if (uint32_t code = owner_->begin("add", rule.name)) {
      owner_->end("add", rule.name, true);
      return platform::FirewallComError("Rules.Add " + rule.name, code);
    }
    owner_->rules_.push_back(rule);
    owner_->end("add", rule.name, false);
    return base::Error();
  }

  base::Error SetRemoteAddresses(const std::string& name, const std::string& addresses) override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    uint32_t code = owner_->begin("put_RemoteAddresses", name);
    auto it = std::find_if(owner_->rules_.begin(), owner_->rules_.end(),
                           [&](const platform::FirewallRule& r) { return r.name == name; });
    if (code == 0 && it == owner_->rules_.end()) code = platform::kComNotFound;
    if (code != 0) {
      owner_->end("put_RemoteAddresses", name, true);
      return platform::FirewallComError("put RemoteAddresses " + name, code);
    }
    it->remote_addresses = addresses;
    owner_->end("put_RemoteAddresses", name, false);
    return base::Error();
  }

  base::Error Remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    if (uint32_t code = owner_->begin("remove", name)) {
      owner_->end("remove", name, true);
      return platform::FirewallComError("Rules.Remove " + name, code);
    }
    auto it = std::find_if(owner_->rules_.begin(), owner_->rules_.end(),
                           [&](const platform::FirewallRule& r) { return r.name == name; });
    if (it != owner_->rules_.end()) owner_->rules_.erase(it);
    owner_->end("remove", name, false);
    return base::Error();
  }

 private:
  MemoryRules* const owner_;
};

firewall::RulesOpener MemoryRules::Opener() {
  return [this]() -> base::Result<std::unique_ptr<platform::FirewallRules>> {
    std::lock_guard<std::mutex> lock(mu_);
    if (uint32_t code = begin("open", "")) {
      end("open", "", true);
      return platform::FirewallComError("CoCreateInstance NetFwPolicy2", code);
    }
    end("open", "", false);
    return std::unique_ptr<platform::FirewallRules>(std::make_unique<session>(this));
  };
}

uint32_t MemoryRules::begin(const std::string& operation, const std::string& name) {
  ++calls_[operation];
  return fail_ ? fail_(operation, name) : 0;
}

void MemoryRules::end(const std::string& operation, const std::string& name, bool failed) {
  if (observer_) observer_(operation, name, failed, snapshot());
}

MemoryShell::Rules MemoryRules::snapshot() const {
  MemoryShell::Rules out;
  for (const auto& r : rules_) {
    MemoryShell::Rule& rule = out[r.name];
    rule.action = r.block ? "block" : "allow";
    rule.port = std::strtoll(r.local_ports.c_str(), nullptr, 10);
    if (r.remote_addresses.empty() || r.remote_addresses == "*") continue;
    for (const auto& a : base::Split(r.remote_addresses, ",")) rule.addresses.emplace_back(a);
  }
  return out;
}

std::vector<platform::FirewallRule> MemoryRules::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_;
}

void MemoryRules::Set(std::vector<platform::FirewallRule> rules) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(rules);
}

MemoryShell::Rules MemoryRules::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot();
}

void MemoryRules::SetFailRule(FailRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(rule);
}

void MemoryRules::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

int64_t MemoryRules::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (const auto& [op, c] : calls_) n += c;
  return n;
}

int64_t MemoryRules::Calls(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace kestrom::testing
