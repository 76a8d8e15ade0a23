// Installing a new build of the running service: the service stages the
// verified bytes next to its executable and starts a detached copy of
// itself in the helper role, which stops the service, swaps the files,
// starts the service again and rolls back when the new build does not
// reach the running state. Around the swap it ends the tray and app-window
// copies in users' sessions and afterwards starts a tray in each active
// session.
//
// The staged (".new"), archived (".old") and failed (".bad") builds live
// only in the executable's own folder; the helper refuses paths elsewhere,
// so the role cannot be used to move other files about.
//
// Thread-safety: applyUpdate may be called from any thread; the helper runs
// alone in its own process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "identity/identity.h"
#include "platform/service/service_control.h"

namespace kestrom::update {

inline constexpr char kHelperRole[] = "internal-apply-update";
using identity::kServiceName;

// Starts a program detached with the given arguments (the platform's
// LaunchDetached by default: its own process group, no window).
using Launcher =
    std::function<base::Error(const std::string& program, const std::vector<std::string>& args)>;

// Writes `bytes` to the running executable's path + ".new" and starts the
// executable as "internal-apply-update <exe> <exe>.new", detached and
// hidden, without waiting. Errors: "resolve executable: ...", "stage new
// binary: ...", "launch update helper: ..." (the staged file is deleted).
// The context is not used. The service keeps running until the helper
// stops it.
base::Error applyUpdate(const base::Context& ctx, const std::string& bytes);
// The same for a given executable path and launcher.
base::Error stageAndLaunch(const std::string& exe, const std::string& bytes,
                           const Launcher& launch);

// The helper role: arguments <targetExe> <newBinPath>. Exit codes: 0 the
// new build runs; 1 any failure, a completed rollback included; 2 a
// missing argument. Messages go to standard output, one per line.
int cmdApplyUpdateHelper(const std::vector<std::string>& args);

// What the helper works with; cmdApplyUpdateHelper uses the real ones.
struct HelperEnv {
  std::function<base::Result<std::unique_ptr<platform::ServiceManager>>()> Connect;
  std::string Service = kServiceName;
  // The running executable's folder: target and staged build must be in it.
  std::string Folder;
  base::Duration StopWait = std::chrono::seconds(45);
  base::Duration StartWait = std::chrono::seconds(60);
  base::Duration Poll = std::chrono::milliseconds(500);
  std::function<void(const base::Logf&)> StopUICopies;
  std::function<void(const base::Logf&)> LaunchTrays;
  base::Logf Logf;
};
int runApplyUpdateHelper(const std::vector<std::string>& args, const HelperEnv& env);

// No error when `target` and `staged` are two different files directly in
// `folder`; otherwise the reason.
base::Error checkHelperPaths(const std::string& folder, const std::string& target,
                             const std::string& staged);

// Queries the state (a query error is returned); unless stopped, sends the
// stop control (its error ignored) and waits for the stopped state.
base::Error stopServiceWait(platform::ServiceManager& scm, const std::string& service,
                            base::Duration limit, base::Duration poll);
// Starts the service (already running, error 1056, counts as started) and
// waits for the running state; another start error is returned.
base::Error startServiceWait(platform::ServiceManager& scm, const std::string& service,
                             base::Duration limit, base::Duration poll);
// Queries every `poll` until the state is `wanted`; a query error is
// returned; past `limit`: "timeout waiting for service state %d (now %d)".
base::Error waitState(platform::ServiceManager& scm, const std::string& service,
                      platform::ServiceState wanted, base::Duration limit, base::Duration poll);

}  // namespace kestrom::update
