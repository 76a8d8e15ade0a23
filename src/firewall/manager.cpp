#include "firewall/manager.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "firewall/netsh.h"

namespace kestrom::firewall {

Manager::Manager() : Manager(std::make_shared<netshApplier>()) {}

Manager::Manager(std::shared_ptr<Applier> applier) : applier_(std::move(applier)) {}

void Manager::SetPorts(const events::Service& service, std::vector<int64_t> ports) {
  std::sort(ports.begin(), ports.end());
  std::lock_guard<std::mutex> lock(mu_);
  ports_[service] = std::move(ports);
}

std::vector<int64_t> Manager::protectedPorts() const {
  std::set<int64_t> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [service, ports] : ports_) all.insert(ports.begin(), ports.end());
  }
  return std::vector<int64_t>(all.begin(), all.end());
}

std::vector<int64_t> Manager::portsOf(const events::Service& service) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ports_.find(service);
  if (it == ports_.end()) return {};
  return it->second;
}

base::Error Manager::applyOnPorts(const base::Context& ctx, const Direction& direction,
                                  const std::string& category,
                                  const std::vector<int64_t>& ports,
                                  const std::vector<std::string>& addresses) {
  for (int64_t port : ports) {
    std::vector<RuleSpec> rules = PlanRules(direction, category, port, addresses);
    base::Error err = applier_->Replace(ctx, direction, category, port, rules);
    if (!err.ok()) return err;
  }
  return base::Error();
}

base::Error Manager::ApplyBans(const base::Context& ctx, const events::Service& service,
                               const std::vector<std::string>& addresses) {
  return applyOnPorts(ctx, kBlock, service, portsOf(service), addresses);
}

base::Error Manager::ApplyGlobalBlock(const base::Context& ctx,
                                      const std::vector<std::string>& addresses) {
  return applyOnPorts(ctx, kBlock, kBlocklistCategory, protectedPorts(), addresses);
}

base::Error Manager::ApplyAllow(const base::Context& ctx, const events::Service& service,
                                const std::vector<std::string>& addresses) {
  return applyOnPorts(ctx, kAllow, service, portsOf(service), addresses);
}

ReadResult Manager::ReadBans(const base::Context& ctx, const events::Service& service) {
  ReadResult out;
  std::unordered_set<std::string> seen;
  for (int64_t port : portsOf(service)) {
    auto read = applier_->Read(ctx, kBlock, service, port);
    if (!read.ok()) {
      out.error = read.error();
      return out;
    }
    for (auto& addr : read.value()) {
      if (seen.insert(addr).second) out.addresses.push_back(std::move(addr));
    }
  }
  return out;
}

base::Error Manager::ClearAll(const base::Context& ctx) {
  std::vector<sp> pairs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Known services first, in their fixed order, then any other entry of
    // the table, so the walk is the same on every run.
    std::vector<events::Service> order = events::KnownServices();
    for (const auto& [service, ports] : ports_) {
      if (std::find(order.begin(), order.end(), service) == order.end()) order.push_back(service);
    }
    std::set<int64_t> distinct;
    for (const auto& service : order) {
      auto it = ports_.find(service);
      if (it == ports_.end()) continue;
      for (int64_t port : it->second) {
        pairs.push_back({service, port});
        distinct.insert(port);
      }
    }
    for (int64_t port : distinct) pairs.push_back({kBlocklistCategory, port});
  }
  base::Error first;
  for (const auto& pair : pairs) {
    for (const char* direction : {kBlock, kAllow}) {
      base::Error err = applier_->Replace(ctx, direction, pair.svc, pair.port, {});
      if (!err.ok() && first.ok()) first = err;
    }
  }
  return first;
}

}  // namespace kestrom::firewall
