// The service host: what runs when the service manager starts the
// executable. It assembles the protection pipeline (engine, firewall
// manager, protector) from the saved state and port detection, brings the
// firewall in line with it, starts the local pipe, Always-On and the
// control-plane link, runs the event loop, does its periodic work every
// 60 s (expired bans lifted, the live-session guard's cut-outs brought up to
// date, idle sliding windows dropped, state saved) and
// on stop lifts its firewall rules and saves its state.
//
// Thread-safety: Execute runs once, on the dispatcher's service thread;
// Control may be called from any thread at any time (it only queues);
// logf may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "agent/controller.h"
#include "agent/handler.h"
#include "agent/protection.h"
#include "base/context.h"
#include "base/format.h"
#include "controlplane/reporter.h"
#include "engine/engine.h"
#include "events/retrying_source.h"
#include "firewall/com.h"
#include "firewall/manager.h"
#include "identity/identity.h"
#include "lockout/lockout.h"
#include "platform/eventlog/event_log.h"
#include "platform/pipe/pipe.h"
#include "platform/service/service.h"
#include "platform/sessions/rdp_clients.h"
#include "ports/ports.h"
#include "runtime/protector.h"
#include "state/state.h"

namespace kestrom::agent {

// The service's name under the service manager and its event-log source.
using identity::kServiceName;

// What the service depends on; empty members take the real machine's parts.
struct HostEnv {
  // Where every data file lives.
  std::string data_dir = ".";
  // The Event Log the sources subscribe to (default platform::SystemEventLog).
  std::shared_ptr<platform::EventLog> event_log;
  // The firewall back end for rules (default: firewall::SystemApplier, the
  // firewall's COM interface with netsh and PowerShell from the system
  // directory as its fallback).
  std::shared_ptr<firewall::Applier> applier;
  // Builds the rules back end when `applier` is empty, given the hook that
  // tells the protection health record of moves to the shell fallback
  // (default firewall::SystemApplier).
  std::function<std::shared_ptr<firewall::Applier>(const base::Logf&, firewall::FallbackHook)>
      rules_backend;
  // The back end for the block sets the policy puts into filters
  // (default: the Filtering Platform, opened only when first needed).
  std::shared_ptr<firewall::Applier> filters;
  // Removal of the rules of earlier releases (default
  // firewall::CleanupLegacyRules with the system's tools).
  std::function<void(const base::Context&, const base::Logf&)> cleanup_legacy;
  // Port detection (default ports::Detect).
  std::function<ports::Map()> detect_ports;
  // The lockout watcher's operating-system side (default: the machine's).
  std::shared_ptr<lockout::Platform> lockout;
  // The control pipe (default name and access rules).
  platform::PipeOptions pipe;
  // Re-applies the service's recovery settings at start; may be empty.
  std::function<base::Error()> reconcile_recovery;
  // Called after the "auto_restart" setting changed; may be empty.
  std::function<void()> recovery_hook;
  // Installs a verified new build; absent: no update task.
  std::function<base::Error(const base::Context&, const std::string&)> apply_update;
  // Enrollment and loop adjustments (see ControllerConfig); may be empty.
  std::function<base::Result<enroll::Outcome>(const std::string&, const std::string&,
                                              const base::Logf&)>
      enroll;
  std::function<void(controlplane::Config&)> tune_loop;
  // The pause timer (default AfterFunc).
  TimerFactory timers;
  // The active Remote Desktop sessions, for the live-session guard (default
  // platform::ActiveRdpSessions); their addresses are read from the
  // Security log of `event_log`.
  std::function<base::Result<platform::RdpSessions>()> live_sessions;
  // The firewall's state and the Logon audit policy for the protection
  // health, read at start and on every tick (default: the machine's).
  protectionHealth::FirewallReader read_firewall;
  protectionHealth::AuditReader read_audit;
  // The engine's clock (default: the wall clock).
  engine::Clock clock;
  // The period of the maintenance timer.
  base::Duration tick = std::chrono::seconds(60);
  // How long the stop waits for control-plane tasks (a last upload or an
  // enrollment) before leaving them to finish on their own.
  base::Duration loop_grace = std::chrono::seconds(5);
  // How the live event sources are brought back after a failed start or
  // an end (see events::RetryingSource).
  events::RetryPolicy source_retry;
  // How long the start-up's legacy-rule removal and adoption read may take
  // together (each tool run is bounded too); what they have not done by
  // then is skipped and every service's rules are written.
  base::Duration adoption_budget = std::chrono::minutes(3);
  // How long the stop may spend lifting the rules: an ordinary stop has no
  // limit of the manager's but must end; the pre-shutdown notice leaves the
  // time the installation configures (a minute) and a bare shutdown
  // notice far less. The state is saved before and after the clear.
  base::Duration stop_budget = std::chrono::minutes(2);
  base::Duration preshutdown_budget = std::chrono::seconds(50);
  base::Duration shutdown_budget = std::chrono::seconds(15);
  // While a start or a stop is pending the service reports a new
  // checkpoint this often, with a wait hint of several periods.
  base::Duration checkpoint_period = std::chrono::seconds(1);
};

// The service-specific exit code of a service whose event sources all ended
// and could not be brought back: with the failure-actions flag set at
// installation, the service manager's recovery actions restart it.
inline constexpr uint32_t kExitSourcesLost = 1;

// The assembled pipeline.
struct Pipeline {
  std::shared_ptr<runtime::Protector> protector;
  // Watches the protector's live sources; read by status, the pipe and
  // the heartbeat.
  std::shared_ptr<protectionHealth> health;
  std::shared_ptr<firewall::Manager> firewall;
  std::shared_ptr<state::Store> state;
  // The live sources as the protector runs them, for their detection state
  // (RetryingSource::Health, OnHealthChange).
  std::vector<std::shared_ptr<events::RetryingSource>> sources;
};

// Builds the pipeline from "state.json" (a damaged file is kept as ".bad"
// and an empty snapshot used) and port detection: the saved policy (or the
// built-in one), the saved bans that have not expired (expiry 0 is for
// ever), the extra allow entries and the attempt counters; the firewall
// manager with the detected ports; the RDP sources (Security 4625 and
// RdpCoreTS 140, correlated), and the SQL Server source only when SQL
// Server was detected, each wrapped so that it comes back after a failed
// start or an end, and watched by the protection health.
Pipeline buildProtector(std::shared_ptr<runtime::Reporter> reporter, const base::Logf& logf,
                        const HostEnv& env);

class serviceHandler : public platform::ServiceBody {
 public:
  // `log` may be null (lines are then dropped).
  serviceHandler(std::unique_ptr<platform::ServiceLog> log, HostEnv env);
  ~serviceHandler() override;

  // Start-up, main loop and stop sequence; see the header comment.
  void Execute(const platform::ServiceReporter& report) override;
  void Control(const platform::ServiceRequest& request) override;

  // The service's log function (every service-side component gets it).
  const base::Logf& logf() const { return logf_; }

  // Runs the periodic work now, as if the timer had fired.
  void Tick();
  // Waits until the start-up's firewall work (legacy rules removed, own
  // rules adopted, every service's rules written) has ended, also when a
  // stop cut it short. For tests.
  void WaitStartupWork();

 private:
  enum class kind { kRequest, kTick, kProtectorDone };
  struct item {
    kind what = kind::kTick;
    platform::ServiceRequest request;
  };
  void post(item it);
  item next();

  const std::unique_ptr<platform::ServiceLog> log_;
  const HostEnv env_;
  const base::Logf logf_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> queue_;          // Guarded by mu_.
  base::CancelFunc cancel_;         // Guarded by mu_.
  bool stop_requested_ = false;     // Guarded by mu_.
  // The first stop request's kind (stop, shutdown or pre-shutdown).
  platform::ServiceControl stop_how_ = platform::ServiceControl::kStop;  // Guarded by mu_.
  // Set when the start-up's firewall work has ended.
  std::promise<void> startup_done_;
  std::shared_future<void> startup_done_future_;
};

// Chooses between the interactive start (a double-click: `interactive` is
// run and its result returned) and the service start (the service
// "BrakmorKestrom" under the dispatcher). Returns 1 when the session check
// fails or the dispatcher cannot start (the process was not started by the
// service manager), else 0.
int runServiceMode(const HostEnv& env, const std::function<int()>& interactive);

}  // namespace kestrom::agent
