// The firewall manager: the only component that changes the Windows
// Firewall. It knows the local TCP ports of each protected service and, for
// a service, turns a list of remote addresses into the planned rules of
// rules.h on every one of those ports, through an Applier that does the
// actual firewall work.
//
// Thread-safety: a Manager may be used from many threads at once. Its lock
// guards only the port table and is held just long enough to copy or change
// it; no child process ever runs under it. Writes are not serialised: each
// caller passes the complete list it computed, and two concurrent writes to
// one triple interleave their steps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events_core/event.h"
#include "firewall/rules.h"

namespace kestrom::firewall {

// The firewall back end, addressed by (direction, category, port) triples.
// Implementations are safe to call from many threads at once.
class Applier {
 public:
  virtual ~Applier() = default;

  // The remote addresses of every rule of the triple, in the order the
  // firewall reports them. Blocks on child processes; bound to ctx.
  virtual base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                                      const Direction& direction,
                                                      const std::string& category,
                                                      int64_t port) = 0;

  // Makes the triple's rules in the firewall exactly `rules` (planned for
  // that triple; empty removes them all). On error, the rules written
  // before the failure stay. Blocks on child processes; bound to ctx.
  virtual base::Error Replace(const base::Context& ctx, const Direction& direction,
                              const std::string& category, int64_t port,
                              const std::vector<RuleSpec>& rules) = 0;
};

// Addresses read back, with the first error met (the addresses are those
// gathered before it).
struct ReadResult {
  std::vector<std::string> addresses;
  base::Error error;
};

class Manager {
 public:
  // A manager with the shell applier on the system's netsh and PowerShell,
  // and an empty port table.
  Manager();
  // A manager with the given applier (tests, or tools at other paths).
  explicit Manager(std::shared_ptr<Applier> applier);

  // Replaces the service's ports with a sorted copy of `ports` (a port
  // listed twice stays twice). An empty list leaves the service unprotected.
  void SetPorts(const events::Service& service, std::vector<int64_t> ports);

  // Every port of every service, each once, ascending.
  std::vector<int64_t> protectedPorts() const;

  // Writes the service's "block" rules carrying `addresses` on each of its
  // ports, in ascending port order. The first error ends the operation
  // (later ports are not touched) and is returned. A service without ports
  // runs nothing and succeeds.
  base::Error ApplyBans(const base::Context& ctx, const events::Service& service,
                        const std::vector<std::string>& addresses);

  // The remote addresses of the service's "block" rules over all its ports,
  // first occurrence kept, in the order read.
  ReadResult ReadBans(const base::Context& ctx, const events::Service& service);

  // Writes the "blocklist" block rules on every protected port.
  base::Error ApplyGlobalBlock(const base::Context& ctx,
                               const std::vector<std::string>& addresses);

  // Writes the service's "allow" rules on each of its ports; an empty list
  // removes them.
  base::Error ApplyAllow(const base::Context& ctx, const events::Service& service,
                         const std::vector<std::string>& addresses);

  // Removes the agent's rules, both directions, for every (service, port)
  // of the table and for ("blocklist", port) on every protected port. Every
  // removal is attempted; the first error is returned.
  base::Error ClearAll(const base::Context& ctx);

 private:
  // A (category, port) pair visited by ClearAll.
  struct sp {
    std::string svc;
    int64_t port = 0;
  };

  std::vector<int64_t> portsOf(const events::Service& service) const;
  base::Error applyOnPorts(const base::Context& ctx, const Direction& direction,
                           const std::string& category, const std::vector<int64_t>& ports,
                           const std::vector<std::string>& addresses);

  const std::shared_ptr<Applier> applier_;
  mutable std::mutex mu_;
  std::map<events::Service, std::vector<int64_t>> ports_;  // Guarded by mu_.
};

}  // namespace kestrom::firewall
