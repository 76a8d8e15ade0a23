// The COM applier: writes and reads the agent's Windows Firewall rules in
// process, through the firewall's COM interface (platform/firewall), and
// the system's back end that falls back to the shell applier when COM
// cannot be used.
//
// The rules are exactly those of the shell applier (rules.h: names,
// description, inbound, block or allow, TCP, the local port, chunks of at
// most 1000 addresses cut by the same plan), so an agent upgraded from the
// shell applier adopts its rules unchanged, and wf.msc shows the same set.
// The writes follow the same in-place plan (netsh.h, planChunkUpdate):
//   - a chunk whose addresses change gets one put_RemoteAddresses on the
//     live rule (Windows commits each property change at once; the rule
//     never disappears);
//   - a new chunk is a new rule with every property set before Rules.Add;
//   - an emptied chunk is removed, last, once what it held that is still
//     wanted sits in another chunk.
// When its memory of a triple is missing or may be stale (first write,
// after a failure, after a Read or Forget), the triple's rules are first
// enumerated in process (milliseconds, not a PowerShell run) and converged
// the same way. A read that fails makes the write fail: nothing is written
// blind.
//
// Each Replace or Read opens its own session on the calling thread (a
// writer task of the manager) and closes it before returning, so COM is
// joined and left on that thread and no interface outlives the call.
//
// Thread-safety: calls for different triples may run at once; calls for
// one triple must not overlap (the Manager serialises them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/format.h"
#include "firewall/filters.h"
#include "firewall/manager.h"
#include "firewall/netsh.h"
#include "platform/firewall/firewall_rules.h"

namespace kestrom::firewall {

// Opens a session on the firewall's rules, on the calling thread.
using RulesOpener = std::function<base::Result<std::unique_ptr<platform::FirewallRules>>()>;

class comApplier : public Applier {
 public:
  // `open` empty: platform::OpenFirewallRules.
  explicit comApplier(RulesOpener open = {});
  ~comApplier() override;

  // The remote addresses of the triple's rules, as enumerated; the error
  // of the session or the enumeration otherwise. Forgets the triple.
  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override;

  // Makes the triple's rules carry exactly `addresses`, as described
  // above. Errors name the operation and the rule ("firewall com: put
  // RemoteAddresses Brakmor-block-rdp-3389-0: 0x80070005 ..."); what was
  // done before a failure stays. A context that has ended before the
  // first call writes nothing; once begun a write is finished.
  base::Error Replace(const base::Context& ctx, const Direction& direction,
                      const std::string& category, int64_t port,
                      const RuleAddresses& addresses) override;

  void Forget(const Direction& direction, const std::string& category, int64_t port) override;

 private:
  base::Error write(platform::FirewallRules& rules, const Direction& direction, int64_t port,
                    const std::string& prefix, chunkMemory& memory,
                    const std::vector<PlannedRule>& plan);
  base::Result<std::unique_ptr<platform::FirewallRules>> open();

  const RulesOpener open_;
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, int64_t>, std::shared_ptr<chunkMemory>>
      written_;  // Guarded by mu_ (the pointee belongs to the triple's writer).
};

// The rule of a triple as the agent writes it (name, description,
// direction, action, TCP, the port, the addresses joined with ",").
platform::FirewallRule ChunkRule(const Direction& direction, const std::string& name, int64_t port,
                                 const std::vector<std::string>& addresses);

// The triple's chunks among `rules` (a rule list as the firewall gives
// it): chunk index -> its addresses, canonical, as parseRuleListing reads
// them (other names skipped, two rules of one name merged).
std::map<int64_t, std::vector<std::string>> ChunkListing(
    const std::vector<platform::FirewallRule>& rules, const std::string& prefix);

// Told when a triple's writes move to the fallback (`to_fallback`, with the
// error that made them) and when they come back.
struct FallbackNotice {
  Direction direction;
  std::string category;
  int64_t port = 0;
  bool to_fallback = false;
  base::Error cause;
};
using FallbackHook = std::function<void(const FallbackNotice&)>;

// Writes through `primary` and, per triple, through `fallback` while the
// primary cannot be used:
//   - an error that says the primary cannot work here (its class is not
//     registered, access denied, the firewall service stopped, disabled or
//     unreachable) moves the triple at once; any other error after
//     kFailuresBeforeFallback failed writes in a row;
//   - the move is logged once ("firewall: COM writes of <prefix>* failed
//     (<error>); writing them through netsh and PowerShell until COM works
//     again") and told to the hook, and the same write goes on through the
//     fallback;
//   - the primary is tried again on the first write after the retry
//     interval (default 10 minutes) and then after each further interval;
//     when it works, the triple moves back (logged once: "firewall: COM
//     writes of <prefix>* work again") and the hook hears it.
// Each move makes the back end taking over forget what it remembered of
// the triple, so it starts from the rules as they are.
//
// Thread-safety: as Applier; the log and the hook are called on writer
// tasks, outside the lock.
class fallbackApplier : public Applier {
 public:
  fallbackApplier(std::shared_ptr<Applier> primary, std::shared_ptr<Applier> fallback,
                  base::Logf log, FallbackHook hook);

  static constexpr int64_t kFailuresBeforeFallback = 3;
  void SetRetryInterval(std::chrono::milliseconds every);

  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override;
  base::Error Replace(const base::Context& ctx, const Direction& direction,
                      const std::string& category, int64_t port,
                      const RuleAddresses& addresses) override;
  void Forget(const Direction& direction, const std::string& category, int64_t port) override;

  // True while the triple is written through the fallback.
  bool OnFallback(const Direction& direction, const std::string& category, int64_t port);

 private:
  struct state {
    int64_t failures = 0;
    bool on_fallback = false;
    std::chrono::steady_clock::time_point retry_at{};
  };
  // Whether the primary is to be used for this call.
  bool usePrimary(const std::tuple<std::string, std::string, int64_t>& key);
  // Books a primary failure; true when the triple moved to the fallback.
  bool primaryFailed(const std::tuple<std::string, std::string, int64_t>& key,
                     const base::Error& err);
  void notify(const Direction& direction, const std::string& category, int64_t port,
              bool to_fallback, const base::Error& cause);

  const std::shared_ptr<Applier> primary_, fallback_;
  const base::Logf log_;
  const FallbackHook hook_;
  std::mutex mu_;
  std::chrono::milliseconds retry_every_{std::chrono::minutes(10)};  // Guarded by mu_.
  std::map<std::tuple<std::string, std::string, int64_t>, state> states_;  // Guarded by mu_.
};

// The filters' note (filters.h) as a rule of the firewall, written
// through its COM interface: a disabled inbound block rule for TCP from
// any address, so wf.msc lists it with its description and, should anyone
// enable it by hand, it opens nothing. Show leaves a rule that is already
// exactly so untouched and otherwise replaces every rule of the name with
// one; Hide removes every rule of the name. Each call opens its own
// session on the calling thread.
class comFiltersNote : public FiltersNote {
 public:
  // `open` empty: platform::OpenFirewallRules.
  explicit comFiltersNote(RulesOpener open = {});
  base::Error Show(const std::string& name, const std::string& description) override;
  base::Error Hide(const std::string& name) override;

  // The rule Show writes.
  static platform::FirewallRule NoteRule(const std::string& name, const std::string& description);

 private:
  base::Result<std::unique_ptr<platform::FirewallRules>> open();
  const RulesOpener open_;
};

// True for the errors after which COM is not worth trying again at once.
bool ComUnusable(const base::Error& err);

// The system's back end: the COM applier on the system's firewall, the
// shell applier on the system's netsh and PowerShell as its fallback.
std::shared_ptr<Applier> SystemApplier(base::Logf log, FallbackHook hook);

}  // namespace kestrom::firewall
