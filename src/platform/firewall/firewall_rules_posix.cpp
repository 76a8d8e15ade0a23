#include "platform/firewall/firewall_rules.h"

namespace kestrom::platform {

// Without the firewall's COM interface, the rules are those of the
// stand-in store (firewall_rules_store.cpp).
base::Result<std::unique_ptr<FirewallRules>> OpenFirewallRules() {
  return OpenStoreFirewallRules(FirewallStorePath());
}

}  // namespace kestrom::platform
