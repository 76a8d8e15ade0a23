// The control-plane controller: owns the service's one control-plane loop.
// It starts a loop when sealed credentials exist, replaces it after an
// enrollment over the pipe, stops it on disconnection, and forwards the
// pipe handler's questions (pending update, rejected state) and requests
// (sync now, apply the update) to whichever loop is current.
//
// An enrollment made inside the running service hands the bans it restores
// to the engine and the firewall at once, not only to "state.json".
//
// Thread-safety: every operation may be called from any thread. The lock
// serialises reload as a whole (so two enrollments cannot start two loops)
// and is held by the forwarding operations only to read the current loop.
// A replaced loop winds down in the background while its successor runs.
// Shutdown (or the destructor) waits a bounded time for every task the
// controller started.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "controlplane/loop.h"
#include "controlplane/reporter.h"
#include "enroll/enroll.h"
#include "runtime/protector.h"

namespace kestrom::agent {

struct ControllerConfig {
  // The service's base context; ends at service stop and ends every loop.
  base::Context ctx;
  std::shared_ptr<runtime::Protector> protector;
  // Shared by every loop.
  std::shared_ptr<controlplane::Reporter> reporter;
  std::function<void(bool)> on_online;
  std::function<void(const std::string&)> on_plan;
  base::Logf logf;
  // Where "creds.dat" and "state.json" live.
  std::string data_dir = ".";
  // Installs a verified new build (the update helper). Absent: loops run
  // no update task.
  std::function<base::Error(const base::Context&, const std::string& bytes)> apply_update;
  // Enrolls with a token and an optional server (default: the enrollment
  // client against the real control plane, writing into data_dir).
  std::function<base::Result<enroll::Outcome>(const std::string& token, const std::string& server,
                                              const base::Logf& logf)>
      enroll;
  // The service ports told to the control plane (default
  // ports::servicePortsMap).
  std::function<std::map<std::string, std::vector<int64_t>>()> service_ports;
  // Last changes to a loop's configuration before it starts (tests shorten
  // intervals or supply an HTTP client). May be empty.
  std::function<void(controlplane::Config&)> tune;
  // The protection health each heartbeat carries (may be empty).
  std::function<wire::Protection()> protection;
};

// Puts a loop's configuration together from the sealed credentials in
// cfg.data_dir and the service's parts and starts `run` with the loop.
// Returns the loop, or null (with one log line) when the credentials cannot
// be read or the agent is not enrolled. `run` is handed the loop and
// `ctx` and must start loop->Run(ctx) on a task of its own.
std::shared_ptr<controlplane::Loop> startControlPlane(
    const base::Context& ctx, const ControllerConfig& cfg,
    const std::function<void(std::shared_ptr<controlplane::Loop>, const base::Context&)>& run);

class cpController {
 public:
  explicit cpController(ControllerConfig cfg);
  ~cpController();
  cpController(const cpController&) = delete;
  cpController& operator=(const cpController&) = delete;

  // Ends the current loop, if any, and starts one from the credentials on
  // disk (none when the agent is not enrolled).
  void reload();
  // Enrollment with a token, then reload. A failed enrollment changes
  // nothing and returns the error unchanged. Returns "service stopping"
  // when the service context ends first (the enrollment itself then
  // finishes in the background).
  base::Error enroll(const std::string& token, const std::string& server);
  // Deletes the credentials, pauses protection and removes the agent's
  // rules, then runs local-only.
  base::Error disconnect();
  void nudge();
  std::string pendingUpdateVersion();
  base::Error applyPendingUpdate();
  bool serverRejected();

  // The current loop (null when local-only).
  std::shared_ptr<controlplane::Loop> current();

  // Ends the current loop and waits up to `grace` for every task the
  // controller started; tasks still running then are left to finish on
  // their own (they own what they use). Later reloads start nothing.
  void Shutdown(base::Duration grace);

 private:
  // What the controller's tasks share with it; outlives the controller
  // when a task is left running at Shutdown.
  struct taskBoard {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;  // Guarded by mu.
  };
  struct task {
    std::thread thread;
    std::shared_ptr<bool> done;  // Guarded by board_->mu.
  };
  // Runs `fn` on a task of its own, tracked for Shutdown. `fn` must not
  // use the controller.
  void spawn(std::function<void()> fn);

  const ControllerConfig cfg_;

  std::mutex mu_;
  base::CancelFunc cancel_;                      // Guarded by mu_.
  std::shared_ptr<controlplane::Loop> loop_;     // Guarded by mu_.
  bool shut_down_ = false;                       // Guarded by mu_.

  const std::shared_ptr<taskBoard> board_ = std::make_shared<taskBoard>();
  std::vector<task> tasks_;  // Guarded by board_->mu.
};

}  // namespace kestrom::agent
