// The protector joins the moving parts of protection: it reads failed-logon
// events from its sources, asks the engine for a decision, turns the
// engine's ban set into firewall rules through the firewall manager, and
// reports every ban and repeat to the control-plane reporter. It also keeps
// the firewall in step with the engine after other changes (expiry sweeps,
// server range bans, the global blocklist, adoption of rules left by an
// earlier run, pause and resume) and carries out server commands.
//
// While protection is paused the firewall holds none of the agent's rules:
// engine changes (expiry, unban, server range bans, feeds, grants) still
// happen, but their firewall writes wait for Reactivate, which rebuilds
// every rule from the engine's state.
//
// What a service's block rules carry is decided by the engine alone
// (Engine::BlockSet: bans less allow-list and live-session cut-outs); the
// protector moves that set to the firewall and orders protection-state
// changes with the writes they cause.
//
// Firewall writes go through the firewall manager's per-rule-set writers:
// the list of a write is computed and queued under one lock, so lists land
// in the order they were computed. Pause and resume switch the engine's
// state under that same lock and queue their clear or rebuild there, so a
// resume's writes always land after an earlier pause's clear on every rule
// set, and a pause's clear after every write queued before it. An event's
// ban is queued without waiting: the reader marks its service and the
// protector's ban task computes and queues the service's list, so the bans
// that arrive while one list is computed or written are coalesced into the
// next one (a flood of new attackers costs one list per write, not one per
// ban); every other operation waits for the writes it queued, bounded by its context (when the context ends first it
// returns, and the writes still complete). A failed write is retried by the
// firewall manager until it succeeds; its failure is logged once (the
// first failure of a rule set's streak) and so is its recovery.
//
// Live-session guard: with a session query installed (SetLiveSessions) and
// the policy not switching it off (BanLiveSessions), the client addresses
// of the active Remote Desktop sessions are handed to the engine, which
// cuts them out of every service's block set the way allow-list entries
// are: the ban stays in the engine, only its rules spare that address
// while the session lasts. The sessions are asked before every ban write
// and by RefreshLiveSessions (the service's 60 s tick), which rewrites the
// rules of every service whose cut-outs differ from its last write,
// whoever noticed the change first. Each (ban, address) cut is logged
// once, when it first shapes a write. A query that fails keeps the last
// known sessions; each kind of failure is logged once.
//
// Thread-safety: every operation may be called from any thread. The locks
// guard the source list and the queueing of writes; the engine serialises
// its own calls. The reporter is called outside every lock; the log
// function may also be called from the firewall's writer tasks.
// Destruction waits for the writes this protector queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/netip.h"
#include "engine/engine.h"
#include "events_core/event.h"
#include "firewall/manager.h"

namespace kestrom::runtime {

using base::Logf;

// One ban or repeat handed to the control-plane reporter.
struct Reported {
  std::string IP;            // the failing address as received; empty in a repeat
  std::string CIDR;          // the banned range (canonical)
  events::Service Service;
  std::string Reason;
  int64_t TSUnix = 0;        // the event's timestamp
  int64_t Attempts = 0;      // the decision's attempt count
  bool Repeat = false;       // a failure from inside an existing ban
  bool operator==(const Reported&) const = default;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Takes one record; must not block for long (called from reader tasks).
  virtual void Report(const Reported& r) = 0;
};

// Callbacks of the control-plane loop used by ApplyCommand. Each may be
// empty; the command that needs it then does nothing.
using RotateKeyFunc = std::function<base::Error(const base::Context&)>;
using UpdateAgentFunc = std::function<base::Error(const base::Context&, const std::string& version,
                                                  const std::string& url,
                                                  const std::string& sha256, bool force)>;
using SyncPolicyFunc = std::function<base::Error(const base::Context&)>;

// The client addresses of the active Remote Desktop sessions (any address
// text; what does not parse as one address is skipped) and the kinds of
// session that could not be read (one text per kind, for the log). The
// error when the sessions could not be listed at all.
struct LiveSessions {
  std::vector<std::string> addresses;
  std::vector<std::string> problems;
};
using LiveSessionsFunc = std::function<base::Result<LiveSessions>()>;

class Protector {
 public:
  // `reporter` may be null; an empty `logf` discards.
  Protector(std::shared_ptr<engine::Engine> engine, std::shared_ptr<firewall::Manager> fw,
            std::shared_ptr<Reporter> reporter, Logf logf);
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  void AddSource(std::shared_ptr<events::Source> source);

  // Runs the sources added so far, one reader task each, until all of them
  // have ended or ctx ends. A source that fails to start is logged and left
  // out. Returns ctx's error ("no error" when the sources ran out).
  // `on_watching`, when given, is called once every source has been
  // started (each subscribed to its channel, or its start failed): from
  // then on no record written to a watched channel is missed.
  base::Error Run(const base::Context& ctx, const std::function<void()>& on_watching = nullptr);

  // One event: evaluate, write the service's rules on a new ban, report.
  void handle(const base::Context& ctx, const events::Event& event);
  // Rewrites the block rules of one service from the engine.
  void applyBans(const base::Context& ctx, const events::Service& service);
  // Strict mode: rewrites every service's allow rules from the allow-list.
  void rebuildAllowRules(const base::Context& ctx);

  // Lifts bans whose time has come and rewrites every service's rules.
  void ExpireBans(const base::Context& ctx);
  // Writes the global blocklist rules (none when the policy turns it off).
  void SyncGlobalBlock(const base::Context& ctx);
  // The service's ports changed (detected again): the firewall manager gets
  // the new ones, the service's block and allow rules and the global
  // blocklist are written on them, and the agent's rules on ports the
  // service no longer has are removed. Returns false, doing nothing, when
  // the ports are those the manager already has. Waits for the writes.
  bool SetServicePorts(const base::Context& ctx, const events::Service& service,
                       std::vector<int64_t> ports);
  // From now until ReleaseHeldBans, the services' block rules are not
  // written (bans are still decided and kept by the engine): at start-up
  // the rules an earlier run left are adopted first, and a write before
  // that would lift the ones the saved state does not know. Allow rules,
  // the global blocklist and clears are not held.
  void HoldBansUntilAdopted();
  // Ends the hold; the caller then writes every service's rules.
  void ReleaseHeldBans();
  // Turns the agent's block rules found in the firewall into engine bans.
  void AdoptFirewallBans(const base::Context& ctx);
  // A range ban sent by the control plane.
  void ApplyServerCIDRBan(const base::Context& ctx, const std::string& range,
                          const events::Service& service);
  // Pause: engine paused, every agent rule removed.
  void Deactivate(const base::Context& ctx);
  // Resume: engine active, block, allow and global rules rewritten.
  void Reactivate(const base::Context& ctx);
  void SetActive(const base::Context& ctx, bool active);
  // Raised by every Deactivate and Reactivate.
  uint64_t PauseGen() const { return pause_gen_.load(); }

  // Waits until every firewall write queued so far (by events' bans too)
  // has completed; the context's error when it ends first. For the stop
  // sequence and for one-shot runs such as the simulation.
  base::Error Flush(const base::Context& ctx);

  // Installs the live-session guard's query (see the header comment); an
  // empty function removes it. Called while setting up, before Run.
  void SetLiveSessions(LiveSessionsFunc query);
  // Asks for the live sessions again and rewrites the block rules of each
  // service whose cut-outs differ from those of its last write; waits for
  // those writes (bounded by ctx).
  void RefreshLiveSessions(const base::Context& ctx);

  // Carries out one server command; always true (acknowledge).
  bool ApplyCommand(const base::Context& ctx, const RotateKeyFunc& rotateKey,
                    const UpdateAgentFunc& updateAgent, const SyncPolicyFunc& syncPolicy,
                    const std::string& id, const std::string& type, const std::string& payload);
  // Brings the firewall in line after the engine received a new policy.
  void ApplyPolicyEffects(const base::Context& ctx);
  // Start-up hook of Always-On: records the Windows lockout threshold in
  // the engine and logs when it clamps the ban threshold.
  void ApplyAlwaysOn(bool enabled, int64_t lockout_threshold);

  const std::shared_ptr<engine::Engine>& Engine() const { return engine_; }
  const std::shared_ptr<firewall::Manager>& Firewall() const { return fw_; }
  const Logf& logf() const { return logf_; }

 private:
  // Counts queued firewall writes that have not completed yet.
  class writeCount {
   public:
    void Begin() {
      std::lock_guard<std::mutex> lock(mu_);
      ++n_;
    }
    void End() {
      std::lock_guard<std::mutex> lock(mu_);
      if (--n_ == 0) cv_.notify_all();
    }
    // True when every write completed, false when ctx ended first.
    bool Wait(const base::Context& ctx) {
      base::Context::Registration reg = ctx.OnDone([this] {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return n_ == 0 || ctx.Done(); });
      return n_ == 0;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t n_ = 0;  // Guarded by mu_.
  };
  // A completion callback that counts the write in `group` (may be null)
  // and in all_writes_, and hands its result to `report`.
  firewall::WriteDone track(const std::shared_ptr<writeCount>& group,
                            std::function<void(const base::Error&)> report);
  // The *Locked forms need fw_mu_ held. With `only_if_cut_changed`, a
  // service whose live-session cut-outs are the same as at its last write
  // is left alone. The cuts to log are appended to `newly_kept`.
  void queueBansLocked(const events::Service& service, const std::shared_ptr<writeCount>& group,
                       bool only_if_cut_changed,
                       std::vector<std::pair<std::string, std::string>>& newly_kept);
  void queueBans(const events::Service& service, const std::shared_ptr<writeCount>& group,
                 bool only_if_cut_changed = false);
  // Marks a service whose new ban the ban task must write; counted in
  // all_writes_ until its list is queued, so Flush waits for it too.
  void markBanned(const events::Service& service);
  // The ban task: queues the list of every marked service, until stopped
  // and nothing is marked.
  void banLoop();
  // Asks for the live sessions (nothing when no query is installed or the
  // policy switches the guard off) and hands them to the engine. Logs each
  // kind of failure once. Never called with a lock held: the query is a
  // call into the system.
  void updateLiveSessions();
  void queueAllowRulesLocked(const std::shared_ptr<writeCount>& group);
  void queueAllowRules(const std::shared_ptr<writeCount>& group);
  void queueGlobalBlockLocked(const std::shared_ptr<writeCount>& group);
  void queueGlobalBlock(const std::shared_ptr<writeCount>& group);
  void applyAllServices(const base::Context& ctx);
  void logKept(const std::vector<std::pair<std::string, std::string>>& newly_kept);
  // A write's completion that logs its failure once per streak of the rule
  // sets named `subject`, with `message` ("... %v").
  firewall::WriteDone failureLogger(const std::shared_ptr<writeCount>& group, std::string subject,
                                    std::string message,
                                    std::function<void(const base::Error&)> also = {});

  // The rule sets whose writes are failing, for logging failure and
  // recovery once each; shared with the firewall manager's recovery hook,
  // which may outlive this protector.
  struct failureLog {
    std::mutex mu;
    std::set<std::string> failing;  // Guarded by mu.
    Logf logf;
  };

  const std::shared_ptr<engine::Engine> engine_;
  const std::shared_ptr<firewall::Manager> fw_;
  const std::shared_ptr<Reporter> reporter_;
  const Logf logf_;
  std::atomic<uint64_t> pause_gen_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<events::Source>> sources_;  // Guarded by mu_.
  // Held while a write's list is computed and queued.
  std::mutex fw_mu_;
  // Per service, the (ban range, session address) cuts of its last write.
  std::map<events::Service, std::set<std::pair<std::string, std::string>>> kept_;  // Guarded by fw_mu_.
  bool bans_held_ = false;  // Guarded by fw_mu_.
  const std::shared_ptr<writeCount> all_writes_;
  const std::shared_ptr<failureLog> failures_;
  std::mutex live_mu_;
  LiveSessionsFunc live_query_;          // Guarded by live_mu_.
  std::set<std::string> live_logged_;    // Guarded by live_mu_. Failure kinds logged.
  std::mutex ban_mu_;
  std::condition_variable ban_cv_;
  std::set<events::Service> banned_marks_;  // Guarded by ban_mu_.
  bool ban_stop_ = false;                   // Guarded by ban_mu_.
  // Last: started once every other member exists, joined first.
  std::thread ban_task_;
};

}  // namespace kestrom::runtime
