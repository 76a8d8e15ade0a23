#include "agent/handler.h"

#include <utility>

#include "agent/settings.h"
#include "base/util.h"
#include "build_settings.h"
#include "ipc/server.h"
#include "platform/files/paths.h"
#include "platform/system/host.h"
#include "platform/system/local_time.h"
#include "secret/secret.h"

namespace kestrom::agent {

namespace {

constexpr char kNoEnroll[] = "enrollment is not available in this process";
constexpr char kNoDisconnect[] = "disconnect is not available in this process";
constexpr char kNoUpdate[] = "no update available";

HandlerEnv withDefaults(HandlerEnv env) {
  if (env.data_dir.empty()) env.data_dir.push_back('.');
  if (!env.state) {
    env.state = std::make_shared<state::Store>(platform::JoinPath(env.data_dir, state::kFileName));
  }
  if (!env.detect_ports) env.detect_ports = [] { return ports::Detect(); };
  if (!env.timers) env.timers = AfterFunc;
  if (!env.hostname) env.hostname = [] { return platform::HostName(); };
  if (!env.now) env.now = [] { return base::NowUnix(); };
  return env;
}

// The enrollment state and the ever-enrolled flag as Status and GetPolicy
// show them.
struct enrollmentView {
  bool enrolled = false;
  bool known = false;
  bool ever = false;
};

enrollmentView readEnrollment(const std::string& data_dir) {
  secret::EnrollmentStatus st = secret::EnrollmentState(data_dir);
  enrollmentView v;
  v.enrolled = st.enrolled;
  v.known = st.known;
  v.ever = st.enrolled || secret::EverEnrolledMarked(data_dir);
  return v;
}

}  // namespace

ipcHandler::ipcHandler(std::shared_ptr<runtime::Protector> protector, base::Logf logf,
                       HandlerEnv env)
    : p_(std::move(protector)), logf_(std::move(logf)), env_(withDefaults(std::move(env))) {
  settings_ = loadTraySettings(env_.data_dir, logf_);
}

ipcHandler::~ipcHandler() {
  std::unique_ptr<Timer> timer = takePauseTimer();
  timer.reset();  // waits for an automatic resume already running
}

std::unique_ptr<Timer> ipcHandler::takePauseTimer() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    timer = std::move(pause_stop_);
  }
  if (timer) timer->Stop();
  return timer;
}

ipc::Status ipcHandler::Status() {
  std::string plan;
  bool online = true;
  PendingFunc pending;
  RejectedFunc rejected;
  std::function<ipc::Protection()> protection;
  {
    std::lock_guard<std::mutex> lock(mu_);
    plan = plan_;
    online = online_;
    pending = pending_update_;
    rejected = server_rejected_;
    protection = protection_;
  }
  const auto& engine = p_->Engine();
  const bool paused = engine->Paused();

  ipc::Status st;
  st.state = paused ? "paused" : (online ? "protected" : "offline");
  st.plan = plan;
  st.server_online = online;
  ports::Map detected = env_.detect_ports();
  if (auto it = detected.find("rdp"); it != detected.end()) st.rdp_port = it->second.Ports;
  st.banned_today = engine->BannedSince(platform::LocalMidnight(env_.now()));
  st.banned_total = static_cast<int64_t>(engine->AllBannedCIDRs().size());
  st.banned_last_24h = engine->BannedLast24h();
  st.attempts_total = engine->AttemptsTotal();
  st.attempts_last_24h = engine->AttemptsLast24h();
  st.paused = paused;
  st.agent_version = build::kVersion;
  for (const engine::RecentBan& b : engine->RecentBans(15)) {
    st.recent.push_back(ipc::RecentBan{b.CIDR, b.Country, b.Service, b.Reason, b.BannedAt});
  }
  st.hourly = engine->HourlyAttempts();
  if (pending) st.update_available = pending();
  enrollmentView ev = readEnrollment(env_.data_dir);
  st.enrolled = ev.enrolled;
  st.enrollment_known = ev.known;
  st.ever_enrolled = ev.ever;
  st.server_rejected = rejected ? rejected() : false;
  if (protection) {
    st.protection = protection();
    // "protected" only when detection and enforcement hold.
    if (!paused && !st.protection->is_protected) st.state = st.protection->state;
  }
  return st;
}

ipc::Settings ipcHandler::Settings() {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

ipc::PolicyView ipcHandler::GetPolicy() {
  engine::Policy policy = p_->Engine()->CurrentPolicy();
  enrollmentView ev = readEnrollment(env_.data_dir);
  ipc::PolicyView v;
  {
    std::lock_guard<std::mutex> lock(mu_);
    v.always_on_lockout_threshold = always_on_threshold_;
    v.always_on_accounts = always_on_accounts_;
  }
  v.mode = policy.Mode;
  v.attempts = policy.Threshold.Attempts;
  v.window_seconds = policy.Threshold.WindowSeconds;
  v.enrolled = ev.enrolled;
  v.ever_enrolled = ev.ever;
  v.enrollment_known = ev.known;
  v.server_managed = ev.enrolled;
  v.always_on = policy.AlwaysOn.Enabled;
  return v;
}

base::Error ipcHandler::SetPolicy(const ipc::PolicyEdit& edit) {
  const auto& engine = p_->Engine();
  engine::Policy policy = engine->CurrentPolicy();
  if (!edit.mode.empty()) policy.Mode = edit.mode;
  if (edit.attempts > 0) policy.Threshold.Attempts = edit.attempts;
  if (edit.window_seconds > 0) policy.Threshold.WindowSeconds = edit.window_seconds;
  if (edit.always_on.has_value()) policy.AlwaysOn.Enabled = *edit.always_on;
  engine->SetPolicy(policy);

  // One locked load-change-save: a periodic save or an enrollment in
  // between can neither be overwritten by this edit nor overwrite it. A
  // damaged file is left alone (kSkip), as the separate load did.
  base::Error err = env_.state->Update(state::IfDamaged::kSkip, [&](state::Snapshot& snap) {
    snap.Policy = policy;
    snap.PolicyVersion = policy.Version;
    return true;
  });
  if (!err.ok()) logf_("could not persist local policy: %v", err);
  logf_("local policy updated: mode=%s attempts=%d window=%ds always_on=%v", policy.Mode,
        policy.Threshold.Attempts, policy.Threshold.WindowSeconds, policy.AlwaysOn.Enabled);
  return {};
}

base::Error ipcHandler::SetSetting(const std::string& key, const std::string& value) {
  ipc::Settings copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (key == "language") {
      settings_.language = value;
    } else if (key == "log_path") {
      settings_.log_path = value;
    } else if (key == "tray_autostart") {
      settings_.tray_autostart = value == "true";
    } else if (key == "windows_notifications") {
      settings_.windows_notifications = value == "true";
    } else if (key == "auto_restart") {
      settings_.auto_restart_disabled = value == "false";
    }
    copy = settings_;
  }
  base::Error err = saveTraySettings(env_.data_dir, copy);
  if (!err.ok()) logf_("could not persist tray settings: %v", err);
  if (key == "auto_restart" && env_.recovery_hook) env_.recovery_hook();
  return {};
}

base::Error ipcHandler::Pause(int64_t minutes) {
  // A running automatic resume is waited for before the pause takes effect,
  // so it cannot switch protection back on right after this pause.
  takePauseTimer().reset();
  p_->Deactivate(env_.ctx);
  std::unique_ptr<Timer> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    replaced = std::move(pause_stop_);
    if (minutes > 0) {
      auto protector = p_;
      base::Logf logf = logf_;
      base::Context ctx = env_.ctx;
      pause_stop_ = env_.timers(std::chrono::minutes(minutes), [protector, logf, ctx, minutes] {
        protector->Reactivate(ctx);
        logf("protection auto-resumed after %d min pause", minutes);
      });
    }
  }
  if (replaced) replaced->Stop();
  replaced.reset();
  syncNow();
  logf_("protection paused (%d min)", minutes);
  return {};
}

base::Error ipcHandler::Resume() {
  takePauseTimer().reset();
  p_->Reactivate(env_.ctx);
  syncNow();
  logf_("protection resumed");
  return {};
}

void ipcHandler::syncNow() {
  NudgeFunc nudge;
  {
    std::lock_guard<std::mutex> lock(mu_);
    nudge = nudge_sync_;
  }
  if (nudge) nudge();
}

base::Error ipcHandler::ProtectIP(const std::string& ip) {
  p_->Engine()->AddWhitelist(ip);
  p_->rebuildAllowRules(env_.ctx);
  logf_("protect my IP: %s whitelisted", ip);
  return {};
}

base::Result<ipc::EnrollResult> ipcHandler::Enroll(const std::string& token,
                                                   const std::string& server) {
  EnrollFunc enroll;
  {
    std::lock_guard<std::mutex> lock(mu_);
    enroll = enroll_;
  }
  if (!enroll) return base::Error::New(kNoEnroll);
  base::Error err = enroll(token, server);
  if (!err.ok()) return err;
  ipc::EnrollResult out;
  secret::Store creds(platform::JoinPath(env_.data_dir, secret::kCredsFileName));
  base::Result<secret::Creds> loaded = creds.Load();
  if (loaded.ok()) out.agent_id = loaded->AgentID;
  out.hostname = env_.hostname();
  return out;
}

base::Error ipcHandler::Disconnect() {
  ErrorFunc disconnect;
  {
    std::lock_guard<std::mutex> lock(mu_);
    disconnect = disconnect_;
  }
  if (!disconnect) return base::Error::New(kNoDisconnect);
  return disconnect();
}

base::Error ipcHandler::ApplyUpdate() {
  ErrorFunc apply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    apply = apply_update_;
  }
  if (!apply) return base::Error::New(kNoUpdate);
  return apply();
}

void ipcHandler::SetPlan(const std::string& plan) {
  std::lock_guard<std::mutex> lock(mu_);
  plan_ = plan;
}

void ipcHandler::SetProtection(std::function<ipc::Protection()> protection) {
  std::lock_guard<std::mutex> lock(mu_);
  protection_ = std::move(protection);
}

void ipcHandler::SetOnline(bool online) {
  std::lock_guard<std::mutex> lock(mu_);
  online_ = online;
}

void ipcHandler::SetAlwaysOn(int64_t threshold, const std::vector<std::string>& accounts) {
  std::lock_guard<std::mutex> lock(mu_);
  always_on_threshold_ = threshold;
  always_on_accounts_ = accounts;
}

void ipcHandler::SetEnroller(EnrollFunc enroll) {
  std::lock_guard<std::mutex> lock(mu_);
  enroll_ = std::move(enroll);
}

void ipcHandler::SetDisconnector(ErrorFunc disconnect) {
  std::lock_guard<std::mutex> lock(mu_);
  disconnect_ = std::move(disconnect);
}

void ipcHandler::SetUpdater(PendingFunc pending, ErrorFunc apply) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_update_ = std::move(pending);
  apply_update_ = std::move(apply);
}

void ipcHandler::SetRejectionReporter(RejectedFunc rejected) {
  std::lock_guard<std::mutex> lock(mu_);
  server_rejected_ = std::move(rejected);
}

void ipcHandler::SetSyncNudger(NudgeFunc nudge) {
  std::lock_guard<std::mutex> lock(mu_);
  nudge_sync_ = std::move(nudge);
}

std::unique_ptr<ipcHandler> newIPCHandler(std::shared_ptr<runtime::Protector> protector,
                                          base::Logf logf, HandlerEnv env) {
  return std::make_unique<ipcHandler>(std::move(protector), std::move(logf), std::move(env));
}

void serveIPC(const base::Context& ctx, ipc::Handler& handler, const base::Logf& logf,
              const platform::PipeOptions& options, const ipc::ServerOptions& server_options) {
  // A pipe that cannot be created is tried again until the service stops:
  // whoever took the name while the service was stopped must not keep the
  // tray and the app window away from it for the service's whole life.
  ipc::Server server(handler, logf, {}, server_options);
  server.ListenAndServe(ctx, options);
}

}  // namespace kestrom::agent
