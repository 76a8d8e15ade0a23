// The service's side of the control pipe: answers the tray's and the app
// window's requests from the engine, port detection, the enrollment files
// and what the control-plane link last reported; pauses and resumes
// protection (a timed pause resumes by itself); allows the caller's address;
// keeps the user-session settings file; edits the local policy; forwards
// enrollment, disconnection and update requests to the control-plane
// controller once the service host has wired them.
//
// Thread-safety: every operation may run on several pipe-connection tasks
// at once. The lock guards the handler's own fields only and is never held
// while calling the engine, the protector, a wired operation or the file
// system (except that the settings are changed under it). The automatic
// resume runs on the pause timer's task. Destroying the handler stops a
// pending automatic resume and waits for one already running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/timer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "ipc/records.h"
#include "ipc/server.h"
#include "platform/pipe/pipe.h"
#include "ports/ports.h"
#include "runtime/protector.h"
#include "state/state.h"

namespace kestrom::agent {

// What the handler depends on besides the protector; empty members take the
// real machine's parts.
struct HandlerEnv {
  // Where "tray_settings.json", "creds.dat" and "state.json" live.
  std::string data_dir = ".";
  // The service's context: ends at service stop, which cuts short firewall
  // writes of a pause or resume in progress.
  base::Context ctx;
  // The state store shared with the service's periodic write (null: a store
  // of the handler's own on "state.json" in data_dir).
  std::shared_ptr<state::Store> state;
  // Port detection (default ports::Detect).
  std::function<ports::Map()> detect_ports;
  // The pause timer (default AfterFunc).
  TimerFactory timers;
  // Called after the "auto_restart" setting changed, so the service's
  // recovery actions follow it; its result is ignored. May be empty.
  std::function<void()> recovery_hook;
  // This computer's host name (default platform::HostName).
  std::function<std::string()> hostname;
  // The current Unix time for "banned today" (default base::NowUnix).
  std::function<int64_t()> now;
};

class ipcHandler : public ipc::Handler {
 public:
  using EnrollFunc = std::function<base::Error(const std::string& token, const std::string& server)>;
  using ErrorFunc = std::function<base::Error()>;
  using PendingFunc = std::function<std::string()>;
  using RejectedFunc = std::function<bool()>;
  using NudgeFunc = std::function<void()>;

  // Loads the tray settings (a damaged file gives the defaults and one log
  // line); plan "free", link online. An empty `logf` discards.
  ipcHandler(std::shared_ptr<runtime::Protector> protector, base::Logf logf, HandlerEnv env = {});
  ~ipcHandler() override;
  ipcHandler(const ipcHandler&) = delete;
  ipcHandler& operator=(const ipcHandler&) = delete;

  // ipc::Handler.
  ipc::Status Status() override;
  ipc::Settings Settings() override;
  ipc::PolicyView GetPolicy() override;
  base::Error SetPolicy(const ipc::PolicyEdit& edit) override;
  base::Error SetSetting(const std::string& key, const std::string& value) override;
  base::Error Pause(int64_t minutes) override;
  base::Error Resume() override;
  base::Error ProtectIP(const std::string& ip) override;
  base::Result<ipc::EnrollResult> Enroll(const std::string& token,
                                         const std::string& server) override;
  base::Error Disconnect() override;
  base::Error ApplyUpdate() override;

  // The control-plane controller's reports.
  void SetPlan(const std::string& plan);
  void SetOnline(bool online);
  // Always-On's detected lockout threshold and protected accounts (copied).
  void SetAlwaysOn(int64_t threshold, const std::vector<std::string>& accounts);
  // The controller's operations, wired by the service host.
  void SetEnroller(EnrollFunc enroll);
  void SetDisconnector(ErrorFunc disconnect);
  void SetUpdater(PendingFunc pending, ErrorFunc apply);
  void SetRejectionReporter(RejectedFunc rejected);
  void SetSyncNudger(NudgeFunc nudge);
  // The protection health each status carries; while it says the server
  // is not protected (and protection is not paused) the status's state is
  // its state word instead of "protected" or "offline".
  void SetProtection(std::function<ipc::Protection()> protection);

  // Asks the control plane to synchronise at once (nothing when no nudger
  // is wired).
  void syncNow();

  const base::Logf& logf() const { return logf_; }

 private:
  // Stops and returns the pending automatic resume (destroyed by the caller
  // outside the lock).
  std::unique_ptr<Timer> takePauseTimer();

  const std::shared_ptr<runtime::Protector> p_;
  const base::Logf logf_;
  const HandlerEnv env_;

  std::mutex mu_;
  std::string plan_ = "free";               // Guarded by mu_.
  bool online_ = true;                      // Guarded by mu_.
  std::unique_ptr<Timer> pause_stop_;       // Guarded by mu_.
  ipc::Settings settings_;                  // Guarded by mu_.
  int64_t always_on_threshold_ = 0;         // Guarded by mu_.
  std::vector<std::string> always_on_accounts_;  // Guarded by mu_.
  EnrollFunc enroll_;                       // Guarded by mu_.
  ErrorFunc disconnect_;                    // Guarded by mu_.
  PendingFunc pending_update_;              // Guarded by mu_.
  ErrorFunc apply_update_;                  // Guarded by mu_.
  RejectedFunc server_rejected_;            // Guarded by mu_.
  NudgeFunc nudge_sync_;                    // Guarded by mu_.
  std::function<ipc::Protection()> protection_;  // Guarded by mu_.
};

// The handler with the real machine's parts.
std::unique_ptr<ipcHandler> newIPCHandler(std::shared_ptr<runtime::Protector> protector,
                                          base::Logf logf, HandlerEnv env = {});

// Runs the pipe server with `handler` until ctx ends (ipc::Server's
// ListenAndServe): a pipe that cannot be created, or a server that stops
// with an error, is logged once and tried again every
// server_options.listen_retry until ctx ends.
void serveIPC(const base::Context& ctx, ipc::Handler& handler, const base::Logf& logf,
              const platform::PipeOptions& options = {},
              const ipc::ServerOptions& server_options = {});

}  // namespace kestrom::agent
