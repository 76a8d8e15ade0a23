#include "kestrom/roles.h"

#include <cstdio>
#include <set>

#include "agent/host.h"
#include "agent/settings.h"
#include "base/format.h"
#include "build_settings.h"
#include "install/install.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/paths.h"
#include "tray/tray.h"
#include "update/update.h"
#include "window/host.h"

namespace kestrom::app {

namespace {

// Roles that print to the caller's console attach to it first.
const std::set<std::string> kConsoleRoles = {"-v",        "status",    "install",   "version",
                                             "simulate",  "--version", "uninstall", "autorestart"};

// The installation commands' environment: the machine's, with the service's
// settings file in the data directory (auto_restart decides the recovery
// actions).
install::Env InstallEnv() {
  install::Env env = install::DefaultEnv();
  env.load_settings = [] { return agent::loadTraySettings(dataDir()); };
  env.save_settings = [](const ipc::Settings& s) { return agent::saveTraySettings(dataDir(), s); };
  return env;
}

}  // namespace

int runServiceMode() {
  agent::HostEnv env;
  env.data_dir = dataDir();
  platform::StandInPaths stand_ins = platform::ServiceStandInPaths();
  if (!stand_ins.event_log_dir.empty()) {
    env.event_log = platform::FileEventLog(stand_ins.event_log_dir);
  }
  env.pipe.name = stand_ins.pipe;
  env.apply_update = update::applyUpdate;
  install::Env ienv = InstallEnv();
  env.reconcile_recovery = [ienv] { return install::reconcileRecovery(ienv); };
  env.recovery_hook = install::RecoveryHook(ienv);
  // A user's double-click: install (elevating when needed), tray autostart,
  // tray.
  auto interactive = [ienv] { return install::RunInteractiveInstall(ienv); };
  return agent::runServiceMode(env, interactive);
}

int PrintVersion() {
  std::string line = base::Sprintf("kestrom %s (%s/%s)\n", build::kVersion, platform::kOSName,
                                   platform::kArchName);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

std::string dataDir() {
  std::string dir = platform::ExecutableDir();
  return dir.empty() ? "." : dir;
}

int Dispatch(const std::vector<std::string>& args) {
  if (args.size() < 2) return runServiceMode();
  const std::string& role = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (kConsoleRoles.count(role)) platform::AttachParentConsole();

  if (role == "-v" || role == "version" || role == "--version") return PrintVersion();
  if (role == "simulate") return cmdSimulate(rest);
  if (role == update::kHelperRole) return update::cmdApplyUpdateHelper(rest);
  if (role == "status") return cmdStatus();
  if (role == "install") return install::RunInstallRole(rest, InstallEnv());
  if (role == "uninstall") return install::RunUninstallRole(InstallEnv());
  if (role == "autorestart") return install::RunAutoRestartRole(rest, InstallEnv());
  if (role == "gui" || role == "-gui" || role == "--gui") {
    // The window starts the service when it finds it stopped; installing is
    // another role's business, so the top wires it in.
    window::GuiEnv env = window::DefaultGuiEnv();
    env.ensure_service_running = [] { install::ensureServiceRunning(InstallEnv()); };
    // The window shows the same blue shield as the tray and kestrom.exe.
    env.window_icon = std::string(tray::iconProtected());
    return window::cmdGUI(env);
  }
  if (role == "tray" || role == "-tray" || role == "--tray") return tray::cmdTray();
  return runServiceMode();
}

}  // namespace kestrom::app
