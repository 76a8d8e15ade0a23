#include "kestrom/roles.h"

#include <cstdio>
#include <filesystem>
#include <set>

#include "agent/host.h"
#include "agent/settings.h"
#include "base/format.h"
#include "build_settings.h"
#include "install/install.h"
#include "platform/eventlog/event_log.h"
#include "platform/files/paths.h"
#include "platform/firewall/firewall_profiles.h"
#include "platform/process/console.h"
#include "platform/service/service_control.h"
#include "platform/system/audit_policy.h"
#include "tray/tray.h"
#include "update/update.h"
#include "window/host.h"

namespace kestrom::app {

namespace {

// Roles that print to the caller's console attach to it first.
const std::set<std::string> kConsoleRoles = {"-v",        "status",    "install",   "version",
                                             "simulate",  "--version", "uninstall", "autorestart"};

// The installation commands' environment: the machine's, with the service's
// settings file in `dir` (auto_restart decides the recovery actions).
install::Env InstallEnv(const std::string& dir) {
  install::Env env = install::DefaultEnv();
  env.load_settings = [dir] { return agent::loadTraySettings(dir); };
  env.save_settings = [dir](const ipc::Settings& s) { return agent::saveTraySettings(dir, s); };
  return env;
}
install::Env InstallEnv() { return InstallEnv(dataDir()); }

void PrintLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string installedDataDir(const std::string& own_dir,
                             const std::function<base::Result<std::string>()>& configured) {
  base::Result<std::string> cmd = configured();
  if (!cmd.ok()) return own_dir;
  std::string program = install::configuredProgram(*cmd);
  size_t sep = program.find_last_of("\\/");
  if (sep == std::string::npos || sep == 0) return own_dir;
  std::string dir = program.substr(0, sep);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(std::u8string(dir.begin(), dir.end())),
                                     ec)) {
    return own_dir;
  }
  if (install::sameExecutable(dir, own_dir)) return own_dir;
  return dir;
}

std::string consoleDataDir() {
  const std::string own = dataDir();
  std::string dir = installedDataDir(own, []() -> base::Result<std::string> {
    auto scm = platform::ConnectServiceManager(false);
    if (!scm.ok()) return scm.error();
    base::Result<platform::ServiceConfig> cfg = (*scm)->QueryConfig(install::kServiceName);
    if (!cfg.ok()) return cfg.error();
    return cfg->command_line;
  });
  if (dir != own) PrintLine("note: using the installed service's data folder " + dir);
  return dir;
}

int runServiceMode() {
  agent::HostEnv env;
  env.data_dir = dataDir();
  platform::StandInPaths stand_ins = platform::ServiceStandInPaths();
  if (!stand_ins.event_log_dir.empty()) {
    env.event_log = platform::FileEventLog(stand_ins.event_log_dir);
  }
  env.pipe.name = stand_ins.pipe;
  if (!stand_ins.health_dir.empty()) {
    platform::SetFirewallStandInDir(stand_ins.health_dir);
    platform::SetAuditStandInDir(stand_ins.health_dir);
  }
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
  if (role == "autorestart") {
    // The setting belongs to the installed service, wherever this copy is.
    return install::RunAutoRestartRole(rest, InstallEnv(consoleDataDir()));
  }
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
