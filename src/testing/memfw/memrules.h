// An in-process stand-in for the firewall's rule collection (the COM
// applier's platform::FirewallRules): the rules live in memory, every call
// is counted and can be made to fail, and an observer sees the rules after
// each call, so a test can check what the firewall blocked at every step
// of a write. It answers as Windows does: two rules may share a name, a
// removal of a missing name succeeds, a change of a missing rule fails
// with 0x80070002.
//
// Thread-safety: all members may be called from any thread; calls are
// carried out one at a time. The observer and the failure rule are called
// with the lock held and must not call back into it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/com.h"
#include "testing/memfw/memshell.h"

namespace kestrom::testing {

class MemoryRules {
 public:
  // The operations: "open", "list", "add", "put_RemoteAddresses", "remove".
  using FailRule = std::function<uint32_t(const std::string& operation, const std::string& name)>;
  // Sees one finished call: the operation, the rule name ("" for open and
  // list), whether it failed, and the rules afterwards (as MemoryShell
  // shows them, so one check serves both back ends).
  using Observer = std::function<void(const std::string& operation, const std::string& name,
                                      bool failed, const MemoryShell::Rules& rules)>;

  // Sessions on these rules, for firewall::comApplier.
  firewall::RulesOpener Opener();

  std::vector<platform::FirewallRule> All() const;
  void Set(std::vector<platform::FirewallRule> rules);
  MemoryShell::Rules Snapshot() const;

  // A failure rule answers the HRESULT to fail with, 0 to go on.
  void SetFailRule(FailRule rule);
  void SetObserver(Observer observer);
  int64_t Calls() const;
  // Calls of one operation.
  int64_t Calls(const std::string& operation) const;

 private:
  class session;
  uint32_t begin(const std::string& operation, const std::string& name);
  void end(const std::string& operation, const std::string& name, bool failed);
  MemoryShell::Rules snapshot() const;

  mutable std::mutex mu_;
  std::vector<platform::FirewallRule> rules_;  // Guarded by mu_.
  FailRule fail_;                              // Guarded by mu_.
  Observer observer_;                          // Guarded by mu_.
  std::map<std::string, int64_t> calls_;       // Guarded by mu_.
};

}  // namespace kestrom::testing
