// The firewall manager: the only component that changes the Windows
// Firewall. It knows the local TCP ports of each protected service and, for
// a service, turns a list of remote addresses into the planned rules of
// rules.h on every one of those ports, through an Applier that does the
// actual firewall work.
//
// The manager hands its back end (Applier) the finished addresses of each
// (direction, category, port); the back end decides how rules carry them.
//
// One writer per (direction, category, port). Every write of a triple goes
// through that triple's writer task, so two writes never interleave their
// steps. Each request carries the complete list; requests that arrive while
// the writer is busy are coalesced: the writer then writes the newest list
// once and completes all of them with that result (a burst of bans costs a
// handful of writes, not one per ban). A request for several ports is a
// chain: port after port in ascending order, the next one queued when the
// previous one is done (also after a failure: every port is written, the
// first error is the request's). A clear is queued on every triple at
// once, so a write queued after it can never land before it on any
// triple, and a chain queued before it stops before its next triple.
// Requests are completed in the order they arrived,
// so, for each triple, lists land in the order they were queued: a caller
// that computes lists from changing state must queue them in the order it
// computed them (the protector does both under one lock).
//
// A triple whose write failed is written again with the newest list after
// a back-off (doubling from 1 s up to 60 s by default) until a write
// succeeds: the request completes with the failure of its own attempt, the
// retries go on by themselves, and the recovery hook hears when one
// succeeds.
//
// Writes run on the writer tasks under the manager's own context, not the
// caller's: a caller whose context ends stops waiting, but the write it
// queued is carried out whole. The Submit* forms return at once and report
// through a callback; the Apply* forms and ClearAll queue the same way and
// wait for the result (or for their context to end).
//
// Thread-safety: a Manager may be used from many threads at once. Its lock
// guards the port table and the writer table and is held just long enough
// to copy or change them; no child process ever runs under it. Callbacks run
// on writer tasks, outside every lock of the manager; they must not block
// for long and must not wait for another write. Destruction waits for the
// write in progress of each triple to finish; requests still queued then
// complete with an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events_core/event.h"
#include "firewall/rules.h"

namespace kestrom::firewall {

// The finished addresses of one rule set, as the manager hands them to a
// back end: the engine's parsed ranges (`typed`), or address texts from the
// callers that hold text. How they become firewall rules (for the shell
// applier: cleaned, sorted, cut into the named chunks of rules.h) is the
// back end's business.
struct RuleAddresses {
  std::vector<Net> nets;
  std::vector<std::string> texts;
  bool typed = false;
};

// The firewall back end, addressed by (direction, category, port) triples.
// Implementations are safe to call from many threads at once for different
// triples; the Manager never overlaps two calls for one triple.
class Applier {
 public:
  virtual ~Applier() = default;

  // The remote addresses of every rule of the triple, in the order the
  // firewall reports them. Blocks on child processes; bound to ctx.
  virtual base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                                      const Direction& direction,
                                                      const std::string& category,
                                                      int64_t port) = 0;

  // Makes the triple's rules in the firewall carry exactly `addresses`
  // (none removes them all). On error, what was written before the failure
  // stays. Blocks on child processes.
  virtual base::Error Replace(const base::Context& ctx, const Direction& direction,
                              const std::string& category, int64_t port,
                              const RuleAddresses& addresses) = 0;

  // Drops what the back end remembers of the triple's rules, so its next
  // Replace starts from what the firewall holds (another back end wrote
  // them meanwhile). Never overlaps a call for the same triple.
  virtual void Forget(const Direction& /*direction*/, const std::string& /*category*/,
                      int64_t /*port*/) {}
};

// Addresses read back, with the first error met (the addresses are those
// gathered before it).
struct ReadResult {
  std::vector<std::string> addresses;
  base::Error error;
};

// Called once when a queued write is done: with its error ("no error" when
// every port succeeded), on a writer task.
using WriteDone = std::function<void(const base::Error&)>;

// Called on a writer task when a triple whose writes had failed is written
// again: the triple and how many writes had failed in a row.
using WriteRecovered = std::function<void(const Direction& direction, const std::string& category,
                                          int64_t port, int64_t failed_writes)>;

class Manager {
 public:
  // A manager with the system's back end (SystemApplier in com.h: the
  // firewall's COM interface, the shell applier as its fallback), logging
  // nothing, and an empty port table.
  Manager();
  // A manager with the given applier (tests, or tools at other paths).
  explicit Manager(std::shared_ptr<Applier> applier);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the service's ports with a sorted copy of `ports` (a port
  // listed twice stays twice). An empty list leaves the service unprotected.
  void SetPorts(const events::Service& service, std::vector<int64_t> ports);

  // The back-off of the retries after a failed write: the first delay,
  // doubled after each further failure up to `longest`.
  void SetRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);
  // Installs the hook told of each triple's recovery (empty: none).
  void SetRecoveryHook(WriteRecovered hook);

  // Every port of every service, each once, ascending.
  std::vector<int64_t> protectedPorts() const;
  // The service's ports as SetPorts left them (empty: none).
  std::vector<int64_t> PortsOf(const events::Service& service) const { return portsOf(service); }

  // Writes the service's "block" rules carrying `addresses` on each of its
  // ports, in ascending port order, and waits for the result. The first
  // error ends the operation (later ports are not touched) and is returned.
  // A service without ports runs nothing and succeeds. A context that has
  // ended before the call queues nothing and returns its error; one that
  // ends while waiting returns its error, and the write goes on.
  base::Error ApplyBans(const base::Context& ctx, const events::Service& service,
                        const std::vector<std::string>& addresses);

  // The remote addresses of the service's "block" rules over all its ports,
  // first occurrence kept, in the order read. Reads directly (not through
  // the writers): meant for start-up, before any write.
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
  // removal is attempted; the first error is returned. Queued after every
  // write queued before it, so nothing written earlier lands after it.
  base::Error ClearAll(const base::Context& ctx);

  // Queue-and-return forms of the above; `done` (may be empty) receives the
  // result.
  void SubmitBans(const events::Service& service, std::vector<Net> ranges, WriteDone done = {});
  void SubmitGlobalBlock(std::vector<Net> ranges, WriteDone done = {});
  void SubmitAllow(const events::Service& service, std::vector<Net> ranges, WriteDone done = {});
  void SubmitClearAll(WriteDone done = {});
  // Removes the service's rules, both directions, on `ports` (ports it no
  // longer has, after SetPorts), and the "blocklist" rules on those of them
  // that no service has any more. Queued behind every write queued before.
  void SubmitClearPorts(const events::Service& service, const std::vector<int64_t>& ports,
                        WriteDone done = {});

 private:
  struct triple {
    Direction direction;
    std::string category;
    int64_t port = 0;
    auto key() const { return std::make_tuple(direction, category, port); }
  };
  // The addresses of one request, shared by its ports.
  using addressList = RuleAddresses;
  struct chain;
  class writer;

  std::vector<int64_t> portsOf(const events::Service& service) const;
  void submit(std::vector<triple> steps, std::shared_ptr<const addressList> list,
              bool stop_at_error, WriteDone done, bool is_clear = false);
  void step(const std::shared_ptr<chain>& c, size_t i);
  void submitClear(std::vector<triple> steps, WriteDone done);
  std::chrono::milliseconds retryDelay(int64_t failed) const;
  void recovered(const triple& t, int64_t failed);
  base::Error wait(const base::Context& ctx,
                   const std::function<void(WriteDone)>& queue);
  std::vector<triple> clearSteps() const;

  const std::shared_ptr<Applier> applier_;
  mutable std::mutex mu_;
  std::map<events::Service, std::vector<int64_t>> ports_;  // Guarded by mu_.
  // Created on first use, kept until destruction.
  std::map<std::tuple<std::string, std::string, int64_t>, std::unique_ptr<writer>>
      writers_;  // Guarded by mu_.
  bool closing_ = false;  // Guarded by mu_.
  // Raised by every ClearAll: a chain queued before it stops before its
  // next port, so it cannot write after the clear.
  uint64_t clears_ = 0;  // Guarded by mu_.
  std::chrono::milliseconds retry_first_{1000};    // Guarded by mu_.
  std::chrono::milliseconds retry_longest_{60000};  // Guarded by mu_.
  WriteRecovered recovered_;                        // Guarded by mu_.
};

}  // namespace kestrom::firewall
