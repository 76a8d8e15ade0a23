#include "agent/host.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/util.h"
#include "build_settings.h"
#include "events/eventlog_source.h"
#include "events/live_sessions.h"
#include "firewall/com.h"
#include "firewall/filters.h"
#include "firewall/netsh.h"
#include "geo/country_rules.h"
#include "identity/identity.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace kestrom::agent {

namespace {

constexpr int64_t kReporterCapacity = controlplane::Reporter::kDefaultMax;  // 4096

platform::ServiceStatus status(uint32_t state, uint32_t accepts = 0) {
  return platform::ServiceStatus{state, accepts};
}

constexpr uint32_t kRunningAccepts =
    platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPreshutdown;

// Reports start or stop pending with a checkpoint that grows every period
// (and at every Step), so the service manager sees the start or the stop
// progress (the stop while the rules are lifted); the wait hint covers
// several periods of a busy machine. Stops reporting when destroyed.
class pendingProgress {
 public:
  pendingProgress(const platform::ServiceReporter& report, uint32_t state, base::Duration period)
      : report_(report),
        state_(state),
        period_(period),
        hint_ms_(static_cast<uint32_t>(std::max<int64_t>(period.count() * 10, 10000))) {
    Step();
    task_ = std::jthread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, period_, [this] { return done_; })) stepLocked();
    });
  }
  ~pendingProgress() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    task_.join();
  }
  void Step() {
    std::lock_guard<std::mutex> lock(mu_);
    stepLocked();
  }

 private:
  void stepLocked() {
    platform::ServiceStatus st = status(state_);
    st.checkpoint = ++checkpoint_;
    st.wait_hint_ms = hint_ms_;
    report_(st);
  }
  const platform::ServiceReporter& report_;
  const uint32_t state_;
  const base::Duration period_;
  const uint32_t hint_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;          // Guarded by mu_.
  uint32_t checkpoint_ = 0;    // Guarded by mu_.
  std::jthread task_;
};

// Detects the services' ports again (a SQL Server dynamic port changes
// when it restarts) and moves the rules to ports that changed. A service
// that is no longer found, or found only as the well-known guess, keeps the
// ports it has: a read that failed for a moment must not lift rules.
void redetectPorts(const base::Context& ctx, const HostEnv& env, firewall::Manager& fw,
                   runtime::Protector& protector) {
  ports::Map detected = env.detect_ports ? env.detect_ports() : ports::Detect();
  for (const auto& [service, d] : detected) {
    if (d.Ports.empty()) continue;
    if (d.Unknown && !fw.PortsOf(service).empty()) continue;
    protector.SetServicePorts(ctx, service, d.Ports);
  }
}

bool isStop(platform::ServiceControl c) {
  return c == platform::ServiceControl::kStop || c == platform::ServiceControl::kShutdown ||
         c == platform::ServiceControl::kPreshutdown;
}

base::Logf serviceLogf(platform::ServiceLog* log) {
  if (log == nullptr) return base::Logf();
  return base::Logf([log](const std::string& line) { log->Info(line); });
}

// The country rules over the database in the data folder, if one is there.
void installCountryRules(engine::Engine& engine, const std::string& data_dir,
                         const base::Logf& logf) {
  const std::string path = platform::JoinPath(data_dir, identity::kCountryDatabaseFileName);
  std::shared_ptr<const geo::Database> db;
  if (platform::FileExists(path)) {
    auto opened = geo::Database::Open(path);
    if (opened.ok()) {
      db = opened.value();
      logf("country database %s: %s, %d nodes", path, db->metadata().database_type,
           static_cast<int64_t>(db->metadata().node_count));
    } else {
      // A refused file blocks nothing; the rules are reported not in force.
      logf("country database %s refused: %v", path, opened.error());
    }
  }
  engine.SetGeoEvaluator(std::make_shared<geo::CountryRules>(std::move(db)));
  std::string why = geo::CountryRulesNotInForce(engine.CurrentPolicy(), db != nullptr);
  if (!why.empty()) logf("country rules not in force: %s", why);
  if (engine.CurrentPolicy().CountryRules.PreemptiveBlock) {
    logf("country rules: pre-emptive country block sets are not written by this version; "
         "addresses are banned at their first failure");
  }
}

}  // namespace

Pipeline buildProtector(std::shared_ptr<runtime::Reporter> reporter, const base::Logf& logf,
                        const HostEnv& env) {
  Pipeline out;
  out.state = std::make_shared<state::Store>(platform::JoinPath(env.data_dir, state::kFileName));
  state::Snapshot snap = out.state->LoadKeepingDamaged(logf).value_or(state::Snapshot{});

  engine::Policy policy = snap.Policy ? *snap.Policy : engine::DefaultPolicy();
  auto engine = engine::Engine::New(env.clock, policy);
  installCountryRules(*engine, env.data_dir, logf);

  // Saved bans start anew at this restart (level 0, the policy's first
  // duration from now); the stored times only filter out expired ones.
  const int64_t now = env.clock ? env.clock() : base::NowUnix();
  if (snap.Bans) {
    for (const state::BanEntry& ban : *snap.Bans) {
      if (ban.ExpiresAt == 0 || ban.ExpiresAt > now) engine->BanCIDR(ban.CIDR, ban.Service);
    }
  }
  if (snap.Whitelist) {
    for (const std::string& entry : *snap.Whitelist) engine->AddWhitelist(entry);
  }
  engine->SeedAttempts(snap.AttemptsTotal);
  engine->SeedAttemptBuckets(snap.AttemptBuckets);

  // Block sets go where the policy puts them, read at every write: the
  // rules or the filters; allow rules always go to the rules. A rule set
  // whose COM writes move to the shell applier (and back) is logged by the
  // back end; the protection health record hears it here.
  out.health = std::make_shared<protectionHealth>(logf, env.read_firewall, env.read_audit,
                                                  env.clock);
  std::weak_ptr<protectionHealth> health = out.health;
  firewall::FallbackHook fallback_hook = [health](const firewall::FallbackNotice& notice) {
    if (auto h = health.lock()) h->RulesFallback(notice);
  };
  std::shared_ptr<firewall::Applier> rules = env.applier;
  if (!rules) {
    rules = env.rules_backend ? env.rules_backend(logf, std::move(fallback_hook))
                              : firewall::SystemApplier(logf, std::move(fallback_hook));
  }
  // The filters applier keeps one disabled rule in the firewall, written
  // through its COM interface, that tells a wf.msc user where the filters
  // are while any block set is in them.
  std::shared_ptr<firewall::Applier> filters = env.filters;
  if (!filters) {
    auto own = std::make_shared<firewall::filtersApplier>();
    own->SetNote(std::make_shared<firewall::comFiltersNote>());
    filters = std::move(own);
  }
  out.firewall = std::make_shared<firewall::Manager>(std::make_shared<firewall::selectingApplier>(
      rules, filters, [engine](firewall::BlockSetKind kind) {
        return engine::BlockSetInFilters(engine->CurrentPolicy(),
                                         kind == firewall::BlockSetKind::kBlocklist);
      }));
  ports::Map detected = env.detect_ports ? env.detect_ports() : ports::Detect();
  for (const auto& [service, d] : detected) out.firewall->SetPorts(service, d.Ports);

  out.protector = std::make_shared<runtime::Protector>(engine, out.firewall, std::move(reporter),
                                                       logf);
  auto log = env.event_log ? env.event_log : platform::SystemEventLog();
  // The live-session guard: the addresses of protected accounts' active
  // sessions, as the server's logon records name them, stay out of the
  // block rules.
  // Logon records are looked up on the guard's own task; one that finds an
  // address has the rules rewritten at once (the protector is held weakly:
  // it owns the guard).
  std::weak_ptr<runtime::Protector> weak = out.protector;
  auto sessions = std::make_shared<events::LiveSessionAddresses>(
      log, env.live_sessions ? env.live_sessions : platform::ActiveRdpSessions,
      [weak](const base::Context& ctx) {
        if (std::shared_ptr<runtime::Protector> p = weak.lock()) p->RefreshLiveSessions(ctx);
      });
  out.protector->SetLiveSessions([sessions, engine]() -> base::Result<runtime::LiveSessions> {
    const engine::Policy current = engine->CurrentPolicy();
    base::Result<platform::SessionClients> r =
        sessions->Query(current.AlwaysOn.ProtectedAccounts.value_or(std::vector<std::string>{}));
    if (!r.ok()) return r.error();
    return runtime::LiveSessions{std::move(r->addresses), std::move(r->problems)};
  });
  // Security 4625 and, where the channel exists, RdpCoreTS 140 (the only
  // record that names the client when NLA leaves the 4625 without one).
  // The health reads each source's retrying wrapper, which sees every
  // failed start and every end. RdpCoreTS is missing on some
  // releases: detection holds without it.
  auto live = [&](std::shared_ptr<events::Source> source) {
    const std::string name = source->Name();
    std::string channel = name == events::kRDPNLASourceName ? std::string("RdpCoreTS")
                          : name == "mssql"                 ? std::string(events::kMSSQLChannel)
                                                            : std::string(events::kRDPChannel);
    auto retrying = std::make_shared<events::RetryingSource>(std::move(source), logf,
                                                             env.source_retry, env.clock);
    out.health->Watch(retrying, channel + " log", name != events::kRDPNLASourceName);
    out.sources.push_back(retrying);
    out.protector->AddSource(std::move(retrying));
  };
  for (auto& source : events::RDPSources(log, logf)) live(std::move(source));
  if (detected.count("mssql")) live(std::make_shared<events::mssqlSource>(log, logf));
  return out;
}

serviceHandler::serviceHandler(std::unique_ptr<platform::ServiceLog> log, HostEnv env)
    : log_(std::move(log)),
      env_(std::move(env)),
      logf_(serviceLogf(log_.get())),
      startup_done_future_(startup_done_.get_future().share()) {}

serviceHandler::~serviceHandler() = default;

void serviceHandler::post(item it) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(it));
  }
  cv_.notify_all();
}

serviceHandler::item serviceHandler::next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty(); });
  item it = std::move(queue_.front());
  queue_.pop_front();
  return it;
}

void serviceHandler::Control(const platform::ServiceRequest& request) {
  base::CancelFunc cancel;
  if (isStop(request.command)) {
    // A stop cuts short whatever start-up step is waiting on the firewall
    // or the network; the main loop then runs the stop sequence.
    std::lock_guard<std::mutex> lock(mu_);
    if (!stop_requested_) stop_how_ = request.command;
    stop_requested_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
  post(item{kind::kRequest, request});
}

void serviceHandler::Tick() { post(item{kind::kTick, {}}); }

void serviceHandler::WaitStartupWork() { startup_done_future_.wait(); }

void serviceHandler::Execute(const platform::ServiceReporter& report) {
  // Start pending, with a rising checkpoint, only for as long as the bounded
  // steps take (the state file, port detection, the subscriptions, the
  // pipe): the service manager sends no stop to a starting service, so the
  // firewall work that may take minutes runs once the service is running.
  auto starting =
      std::make_unique<pendingProgress>(report, platform::kServiceStartPending, env_.checkpoint_period);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = cancel;
    if (stop_requested_) cancel();
  }

  if (env_.reconcile_recovery) {
    base::Error err = env_.reconcile_recovery();
    if (!err.ok()) logf_("recovery reconcile: %v", err);
  }

  auto reporter = std::make_shared<controlplane::Reporter>(kReporterCapacity);
  Pipeline pipe = buildProtector(reporter, logf_, env_);
  const auto& protector = pipe.protector;
  const auto& engine = protector->Engine();
  // The firewall and the audit policy are read before the control-plane
  // link or the pipe can ask for the health.
  pipe.health->RefreshSystem();

  // Until the rules an earlier run left have been adopted, no service's
  // block rules are written (a write would lift those the saved state
  // does not know); bans decided meanwhile are written right after.
  protector->HoldBansUntilAdopted();

  HandlerEnv henv;
  henv.data_dir = env_.data_dir;
  henv.ctx = ctx;
  henv.state = pipe.state;
  henv.detect_ports = env_.detect_ports;
  henv.timers = env_.timers;
  henv.recovery_hook = env_.recovery_hook;
  // Shared, so that what may outlive the stop (a control-plane task left
  // to finish after the grace period) only holds it weakly.
  std::shared_ptr<ipcHandler> handler = newIPCHandler(protector, logf_, henv);
  std::weak_ptr<ipcHandler> weak_handler = handler;

  lockout::AlwaysOnHost aohost;
  aohost.current = [engine] {
    engine::Policy p = engine->CurrentPolicy();
    lockout::AlwaysOnHost::Settings s;
    s.enabled = p.AlwaysOn.Enabled;
    if (p.AlwaysOn.ProtectedAccounts) s.protected_accounts = *p.AlwaysOn.ProtectedAccounts;
    return s;
  };
  aohost.apply = [protector](bool enabled, int64_t threshold) {
    protector->ApplyAlwaysOn(enabled, threshold);
  };
  aohost.control_handler = [weak_handler](int64_t threshold,
                                           const std::vector<std::string>& accounts) {
    if (auto h = weak_handler.lock()) h->SetAlwaysOn(threshold, accounts);
  };
  std::unique_ptr<lockout::AlwaysOn> always_on =
      lockout::startAlwaysOn(ctx, aohost, logf_, env_.lockout);

  ControllerConfig ccfg;
  ccfg.ctx = ctx;
  ccfg.protector = protector;
  ccfg.reporter = reporter;
  ccfg.on_online = [weak_handler](bool online) {
    if (auto h = weak_handler.lock()) h->SetOnline(online);
  };
  ccfg.on_plan = [weak_handler](const std::string& plan) {
    if (auto h = weak_handler.lock()) h->SetPlan(plan);
  };
  ccfg.logf = logf_;
  ccfg.data_dir = env_.data_dir;
  ccfg.apply_update = env_.apply_update;
  ccfg.enroll = env_.enroll;
  ccfg.tune = env_.tune_loop;
  ccfg.protection = [health = pipe.health] { return health->ForHeartbeat(); };
  auto controller = std::make_unique<cpController>(ccfg);
  controller->reload();

  cpController* c = controller.get();
  handler->SetEnroller([c](const std::string& token, const std::string& server) {
    return c->enroll(token, server);
  });
  handler->SetDisconnector([c] { return c->disconnect(); });
  handler->SetUpdater([c] { return c->pendingUpdateVersion(); },
                      [c] { return c->applyPendingUpdate(); });
  handler->SetRejectionReporter([c] { return c->serverRejected(); });
  handler->SetSyncNudger([c] { c->nudge(); });
  std::shared_ptr<protectionHealth> health = pipe.health;
  handler->SetProtection([health] { return health->ForPipe(); });

  // The sources subscribe before the pipe answers and the service reports
  // running: once a status says "protected", every failed logon written
  // from then on is counted.
  auto watching = std::make_shared<std::promise<void>>();
  auto watching_once = std::make_shared<std::once_flag>();
  auto markWatching = [watching, watching_once] {
    std::call_once(*watching_once, [&] { watching->set_value(); });
  };
  std::future<void> watching_done = watching->get_future();
  std::jthread protector_task([this, ctx = ctx, protector, markWatching] {
    (void)protector->Run(ctx, markWatching);
    markWatching();
    post(item{kind::kProtectorDone, {}});
  });
  watching_done.wait();
  pipe.health->SourcesStarted();
  std::jthread pipe_task([this, ctx = ctx, h = handler] { serveIPC(ctx, *h, logf_, env_.pipe); });

  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool timer_stop = false;
  std::jthread timer_task([&] {
    std::unique_lock<std::mutex> lock(timer_mu);
    for (;;) {
      if (timer_cv.wait_for(lock, env_.tick, [&] { return timer_stop; })) return;
      Tick();
    }
  });
  auto stopTimer = [&] {
    {
      std::lock_guard<std::mutex> lock(timer_mu);
      timer_stop = true;
    }
    timer_cv.notify_all();
    if (timer_task.joinable()) timer_task.join();
  };

  starting.reset();
  report(status(platform::kServiceRunning, kRunningAccepts));
  logf_("service running (version %s)", build::kVersion);

  // The firewall work of the start, in the background and bounded: legacy
  // rules removed, the agent's own rules adopted as bans, then every
  // service's rules written. A stop cuts the first two short (their tool
  // runs are killed) and is honoured at once.
  std::jthread startup_task([this, ctx = ctx, protector] {
    {
      auto [bounded, bounded_cancel] = base::WithTimeout(ctx, env_.adoption_budget);
      if (env_.cleanup_legacy) {
        env_.cleanup_legacy(bounded, logf_);
      } else {
        firewall::CleanupLegacyRules(bounded, logf_);
      }
      protector->AdoptFirewallBans(bounded);
      bounded_cancel();
    }
    protector->ReleaseHeldBans();
    // Through the protector, so the live-session guard shapes the first
    // write too: a connected administrator is never blocked, not even for
    // a moment. A service already stopping writes nothing more: its stop
    // lifts every rule.
    for (const events::Service& service : events::KnownServices()) {
      if (!ctx.Done()) protector->applyBans(ctx, service);
    }
    startup_done_.set_value();
  });

  // Ends every task of the service except the protector's (already ended)
  // and waits for them. Users of the pipe handler go first: the pipe
  // server and its connections, Always-On, then the control plane (what it
  // still finishes after the grace period holds the handler only weakly);
  // the handler itself last.
  auto windDown = [&] {
    cancel();
    if (startup_task.joinable()) startup_task.join();
    if (protector_task.joinable()) protector_task.join();
    if (pipe_task.joinable()) pipe_task.join();
    always_on.reset();
    controller->Shutdown(env_.loop_grace);
    handler.reset();  // stops a pending automatic resume
  };

  // The stop sequence: state saved, rules lifted, state saved again, then
  // stopped. Stop pending is reported with a growing checkpoint all along.
  auto stopSequence = [&](platform::ServiceControl how) {
    {
      pendingProgress progress(report, platform::kServiceStopPending, env_.checkpoint_period);
      stopTimer();
      windDown();
      progress.Step();
      // First the state: at system shutdown the clear may be cut off, the
      // bans must not be.
      state::Persist(*pipe.state, *engine, logf_);
      progress.Step();
      base::Duration budget = env_.stop_budget;
      if (how == platform::ServiceControl::kPreshutdown) budget = env_.preshutdown_budget;
      if (how == platform::ServiceControl::kShutdown) budget = env_.shutdown_budget;
      {
        auto [dctx, dcancel] = base::WithTimeout(base::Context(), budget);
        protector->Deactivate(dctx);
        dcancel();
      }
      progress.Step();
      state::Persist(*pipe.state, *engine, logf_);
    }
    report(status(platform::kServiceStopped));
  };
  auto stopRequest = [&]() -> std::optional<platform::ServiceControl> {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stop_requested_) return std::nullopt;
    return stop_how_;
  };

  for (;;) {
    item it = next();
    if (it.what == kind::kProtectorDone) {
      // A stop request ends the sources too; its own item may still be on
      // its way.
      if (auto how = stopRequest()) {
        stopSequence(*how);
        return;
      }
      // Every event source has ended and none could be brought back: the
      // service stops with a failure code so that the service manager's
      // recovery restarts it. The rules stay (the bans are still in force)
      // and what it knows is saved first.
      logf_("every event source has ended; stopping with exit code %d", kExitSourcesLost);
      stopTimer();
      // The start-up's firewall work is bounded; what it adopts is saved.
      if (startup_task.joinable()) startup_task.join();
      windDown();
      state::Persist(*pipe.state, *engine, logf_);
      platform::ServiceStatus stopped = status(platform::kServiceStopped);
      stopped.exit_code = kExitSourcesLost;
      report(stopped);
      return;
    }
    if (it.what == kind::kTick) {
      pipe.health->RefreshAll();
      protector->ExpireBans(ctx);
      redetectPorts(ctx, env_, *pipe.firewall, *protector);
      protector->RefreshLiveSessions(ctx);
      engine->PruneIdleWindows();
      state::Persist(*pipe.state, *engine, logf_);
      continue;
    }
    if (it.request.command == platform::ServiceControl::kInterrogate) {
      report(it.request.current);
      continue;
    }
    if (isStop(it.request.command)) {
      stopSequence(it.request.command);
      return;
    }
  }
}

int runServiceMode(const HostEnv& env, const std::function<int()>& interactive) {
  base::Result<bool> is_interactive = platform::IsInteractiveSession();
  if (!is_interactive.ok()) return 1;
  if (is_interactive.value()) return interactive ? interactive() : 1;

  (void)platform::InstallEventSource(kServiceName);  // usually there already
  serviceHandler handler(platform::ServiceLog::Open(kServiceName), env);
  base::Error err = platform::RunServiceDispatcher(kServiceName, handler);
  return err.ok() ? 0 : 1;
}

}  // namespace kestrom::agent
