// The install, uninstall and autorestart commands and the steps they share.
#include "install/install.h"

#include <filesystem>

#include "base/util.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace kestrom::install {

namespace {

void Print(const Env& env, const std::string& line) {
  if (env.print) env.print(line);
}

std::string DirOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

base::Result<std::unique_ptr<platform::ServiceManager>> Connect(const Env& env) {
  if (!env.connect) return base::Error::New("no service manager");
  return env.connect();
}

ipc::Settings LoadSettings(const Env& env) {
  if (env.load_settings) return env.load_settings();
  // The defaults of the settings file.
  return ipc::Settings{true, true, "en", "", false};
}

const base::Error& ErrNoSettings() {
  static const base::Error err = base::Error::New("the settings file is not available here");
  return err;
}

base::Logf PrintingLogf(const Env& env) {
  return base::Logf([&env](const std::string& line) { Print(env, line); });
}

// Bounded wait for the service to reach "stopped": up to 20 queries 250 ms
// apart, ending early when a query fails (the service is gone).
void WaitStopped(platform::ServiceManager& scm, const Env& env) {
  for (int i = 0; i < 20; ++i) {
    base::Result<platform::ServiceState> st = scm.QueryState(env.service_name);
    if (!st.ok() || *st == platform::ServiceState::kStopped) return;
    if (env.sleep) env.sleep(std::chrono::milliseconds(250));
  }
}

std::string ExeOrEmpty(const Env& env) {
  return std::string(base::TrimSpace(env.exe_path));
}

}  // namespace

// ---------------------------------------------------------------- service

InstallOutcome ensureInstalledAndStarted(const Env& env) {
  InstallOutcome out;
  std::string exe = ExeOrEmpty(env);
  if (exe.empty()) {
    out.error = base::Error::New("cannot determine the executable's path");
    return out;
  }
  auto scm = Connect(env);
  if (!scm.ok()) {
    out.error = scm.error();
    return out;
  }
  platform::ServiceManager& m = **scm;
  base::Result<platform::ServiceConfig> cfg = m.QueryConfig(env.service_name);
  if (!cfg.ok() && platform::IsServiceNotFound(cfg.error())) {
    platform::ServiceSpec service_def;
    service_def.name = env.service_name;
    service_def.display_name = kDisplayName;
    service_def.description = kDescription;
    service_def.command_line = serviceCommandLine(exe);
    service_def.start_type = platform::ServiceStartType::kAutomatic;
    service_def.error_control = platform::ServiceErrorControl::kIgnore;
    if (base::Error err = m.Create(service_def); !err.ok()) {
      out.error = err;
      return out;
    }
    out.created = true;
    (void)configureRecovery(m, env);
    (void)platform::RegisterEventLogSource(env.service_name, kEventMessageFile);
    out.error = m.Start(env.service_name);
    return out;
  }
  if (cfg.ok() && !sameExecutable(cfg->command_line, exe)) {
    (void)m.SetCommandLine(env.service_name, serviceCommandLine(exe));
  }
  // An already running service is the normal case here.
  (void)configureRecovery(m, env);
  (void)m.Start(env.service_name);
  return out;
}

base::Error configureRecovery(platform::ServiceManager& scm, const Env& env) {
  // Without the settings file the administrator's choice is unknown: leave
  // the actions as they are rather than turn restarts back on. The service
  // applies them itself at its next start.
  if (!env.load_settings) return ErrNoSettings();
  ipc::Settings settings = LoadSettings(env);
  return scm.SetRecovery(env.service_name, recoveryFor(settings.auto_restart_disabled));
}

base::Error reconcileRecovery(const Env& env) {
  auto scm = Connect(env);
  if (!scm.ok()) return scm.error();
  // Opening the service first gives the "not installed" error on its own.
  base::Result<platform::ServiceState> st = (*scm)->QueryState(env.service_name);
  if (!st.ok()) return st.error();
  return configureRecovery(**scm, env);
}

std::function<void()> RecoveryHook(Env env) {
  return [env = std::move(env)]() { (void)reconcileRecovery(env); };
}

// ------------------------------------------------------------ conveniences

base::Error ensureTrayAutostart(const std::string& exe) {
  return platform::RegistrySetString(platform::RegistryRoot::kCurrentUser, kRunKey, kTrayValue,
                                     "\"" + exe + "\" --tray");
}

void removeTrayAutostart() {
  (void)platform::RegistryDeleteValue(platform::RegistryRoot::kCurrentUser, kRunKey, kTrayValue);
}

base::Error relaunchElevatedInstall(const Env& env) {
  std::string exe = ExeOrEmpty(env);
  if (exe.empty()) return base::Error::New("cannot determine the executable's path");
  if (!env.run_elevated) return base::Error::New("elevation is not available");
  return env.run_elevated(exe, "install", DirOf(exe));
}

void launchTray(const Env& env) {
  std::string exe = ExeOrEmpty(env);
  if (!exe.empty() && env.launch) (void)env.launch(exe, {"--tray"});
}

void launchGUI(const Env& env) {
  std::string exe = ExeOrEmpty(env);
  if (!exe.empty() && env.launch) (void)env.launch(exe, {"--gui"});
}

void ensureServiceRunning(const Env& env) {
  if (env.service_answers && env.service_answers()) return;
  if (env.elevated && env.elevated()) {
    // Registered only from the protected folder, as by the install command.
    base::Result<std::string> copy = relocateExecutable(env);
    if (!copy.ok()) return;
    Env installed = env;
    if (!copy->empty()) installed.exe_path = *copy;
    (void)ensureInstalledAndStarted(installed);
  } else {
    (void)relaunchElevatedInstall(env);
  }
}

base::Result<std::string> writeShortcut(const Env& env, const std::string& exe,
                                        const std::string& lnk) {
  platform::Shortcut sc{exe, "--gui", DirOf(exe), exe, 0, "Brakmor"};
  if (!env.write_shortcut) return base::Error::New("create shortcut: not available");
  if (base::Error err = env.write_shortcut(lnk, sc); !err.ok()) {
    return base::Error::Wrap("create shortcut", err);
  }
  return lnk;
}

base::Result<std::string> writeLaunchShortcut(const Env& env, const std::string& exe) {
  if (env.start_menu_dir.empty()) {
    return base::Error::New("create shortcut: the Start-menu folder is unknown");
  }
  return writeShortcut(env, exe, platform::JoinPath(env.start_menu_dir, kShortcutName));
}

base::Result<std::string> writeDesktopShortcut(const Env& env, const std::string& exe) {
  if (env.desktop_dir.empty()) {
    return base::Error::New("create shortcut: the public desktop folder is unknown");
  }
  return writeShortcut(env, exe, platform::JoinPath(env.desktop_dir, kShortcutName));
}

void removeLaunchShortcut(const Env& env) {
  if (!env.start_menu_dir.empty()) {
    (void)platform::RemoveFile(platform::JoinPath(env.start_menu_dir, kShortcutName));
  }
}

void removeDesktopShortcut(const Env& env) {
  if (!env.desktop_dir.empty()) {
    (void)platform::RemoveFile(platform::JoinPath(env.desktop_dir, kShortcutName));
  }
}

base::Result<std::string> writeUninstaller(const std::string& dir) {
  std::string path = platform::JoinPath(dir, kUninstallerName);
  if (base::Error err =
          platform::WriteFileAtomic(path, uninstallerText(), platform::WriteOptions{false, 0644});
      !err.ok()) {
    return err;
  }
  return path;
}

// ------------------------------------------------------------- relocation

std::string installedExePath(const Env& env) {
  if (env.program_files.empty()) return "";
  return platform::JoinPath(platform::JoinPath(env.program_files, kInstallFolder), kExeName);
}

base::Result<std::string> relocateExecutable(const Env& env) {
  std::string exe = ExeOrEmpty(env);
  std::string target = installedExePath(env);
  if (exe.empty()) return base::Error::New("cannot determine the executable's path");
  if (target.empty()) return base::Error::New("cannot determine the Program Files folder");
  if (sameExecutable(exe, target)) return std::string();

  base::Result<std::string> bytes = platform::ReadFile(exe);
  if (!bytes.ok()) return base::Error::Wrap("copy executable", bytes.error());
  std::error_code ec;
  std::filesystem::create_directories(FsPath(DirOf(target)), ec);
  if (ec) {
    return base::Errorf("copy executable: create %q: %s", DirOf(target), ec.message());
  }
  const platform::WriteOptions opts{false, 0755};
  base::Error err = platform::WriteFileAtomic(target, *bytes, opts);
  if (!err.ok()) {
    // The installed service's running copy holds the file: stop it (it is
    // started again from the new copy) and try once more.
    auto scm = Connect(env);
    if (scm.ok() && (*scm)->Stop(env.service_name).ok()) {
      WaitStopped(**scm, env);
      err = platform::WriteFileAtomic(target, *bytes, opts);
    }
  }
  if (!err.ok()) return base::Error::Wrap("copy executable", err);
  return target;
}

// --------------------------------------------------------------- commands

int cmdInstall(const std::vector<std::string>& args, const Env& env) {
  base::Result<InstallFlags> flags = parseInstallFlags(args, env.print_error);
  if (!flags.ok()) return 2;

  // The service runs only from the protected folder: from anywhere else,
  // copy there and let the copy do the whole install with our arguments.
  base::Result<std::string> copy = relocateExecutable(env);
  if (!copy.ok()) {
    Print(env, "install error: " + copy.error().message());
    return 1;
  }
  if (!copy->empty()) {
    Print(env, "copied to " + *copy + "; installing from there");
    if (!env.run_attached) {
      Print(env, "install error: cannot start " + *copy);
      return 1;
    }
    std::vector<std::string> same_args = {"install"};
    same_args.insert(same_args.end(), args.begin(), args.end());
    base::Result<int> code = env.run_attached(*copy, same_args);
    if (!code.ok()) {
      Print(env, "install error: " + code.error().message());
      return 1;
    }
    return *code;
  }

  base::Logf logf = PrintingLogf(env);
  if (!flags->token.empty()) {
    Print(env, "enrolling (" + tokenPrefix(flags->token) + "...)");
    base::Error err = env.enroll_token ? env.enroll_token(flags->token, flags->server, logf)
                                       : base::Error::New("enrollment is not available");
    if (!err.ok()) {
      Print(env, "enrollment failed: " + err.message());
      return 1;
    }
    Print(env, "enrollment complete; credentials sealed");
  } else if (!flags->claim.empty()) {
    Print(env, "enrolling via claim (" + tokenPrefix(flags->claim) + "...)");
    base::Error err = env.enroll_claim ? env.enroll_claim(flags->claim, flags->server, logf)
                                       : base::Error::New("enrollment is not available");
    if (!err.ok()) {
      Print(env, "enrollment failed: " + err.message());
      return 1;
    }
    Print(env, "enrollment complete; credentials sealed");
  }

  InstallOutcome installed = ensureInstalledAndStarted(env);
  if (!installed.error.ok()) {
    Print(env, "install error: " + installed.error.message());
    return 1;
  }
  Print(env, installed.created ? "service installed and started"
                               : "service already installed; started");

  std::string exe = ExeOrEmpty(env);
  if (!exe.empty()) {
    if (base::Error err = ensureTrayAutostart(exe); !err.ok()) {
      Print(env, "note: could not register tray autostart: " + err.message());
    }
    if (base::Result<std::string> path = writeUninstaller(DirOf(exe)); path.ok()) {
      Print(env, "uninstaller written: " + *path);
    }
    if (base::Result<std::string> lnk = writeLaunchShortcut(env, exe); !lnk.ok()) {
      Print(env, "note: could not create Start-menu shortcut: " + lnk.error().message());
    } else {
      Print(env, "start-menu shortcut written: " + *lnk);
    }
    if (base::Result<std::string> lnk = writeDesktopShortcut(env, exe); !lnk.ok()) {
      Print(env, "note: could not create desktop shortcut: " + lnk.error().message());
    } else {
      Print(env, "desktop shortcut written: " + *lnk);
    }
  }
  launchTray(env);
  Print(env, "tray icon started (Brakmor)");
  launchGUI(env);
  Print(env, "opening Brakmor window...");
  return 0;
}

int cmdUninstall(const Env& env) {
  auto scm = Connect(env);
  if (!scm.ok()) {
    Print(env, "scm connect error: " + scm.error().message());
    return 1;
  }
  platform::ServiceManager& m = **scm;
  base::Result<platform::ServiceState> st = m.QueryState(env.service_name);
  if (!st.ok()) {
    if (platform::IsServiceNotFound(st.error())) {
      Print(env, "service not installed");
      return 0;
    }
    // Any other failure (access denied) is not "not installed".
    Print(env, "service open error: " + st.error().message());
    return 1;
  }
  (void)m.Stop(env.service_name);
  WaitStopped(m, env);
  if (env.clear_firewall) env.clear_firewall();
  if (base::Error err = m.Delete(env.service_name); !err.ok()) {
    Print(env, "delete error: " + err.message());
    return 1;
  }
  (void)platform::RemoveEventLogSource(env.service_name);
  removeTrayAutostart();
  removeLaunchShortcut(env);
  removeDesktopShortcut(env);
  if (env.kill_ui_sessions) env.kill_ui_sessions(PrintingLogf(env));
  Print(env, "service uninstalled");
  return 0;
}

int cmdAutoRestart(const std::vector<std::string>& args, const Env& env) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
    Print(env, "usage: kestrom autorestart <on|off>");
    return 2;
  }
  bool off = args[0] == "off";
  ipc::Settings settings = LoadSettings(env);
  settings.auto_restart_disabled = off;
  base::Error saved = env.save_settings ? env.save_settings(settings)
                                        : base::Error::New("settings file not available");
  if (!saved.ok()) {
    Print(env, "could not save setting: " + saved.message());
    return 1;
  }
  if (base::Error err = reconcileRecovery(env); !err.ok()) {
    Print(env, "saved; will apply on next service start ( " + err.message() + " )");
    return 0;
  }
  Print(env, off ? "auto-restart DISABLED: the service stays stopped when killed."
                 : "auto-restart ENABLED: the service restarts after an abnormal exit.");
  return 0;
}

// ------------------------------------------------------------------ roles

namespace {
int NeedsWindows(const Env& env, const std::string& command) {
  Print(env, "kestrom " + command + ": this command needs Windows (no service manager here)");
  return 1;
}
}  // namespace

int RunInstallRole(const std::vector<std::string>& args, const Env& env) {
  if (!platform::ServiceManagerAvailable()) return NeedsWindows(env, "install");
  return cmdInstall(args, env);
}

int RunUninstallRole(const Env& env) {
  if (!platform::ServiceManagerAvailable()) return NeedsWindows(env, "uninstall");
  return cmdUninstall(env);
}

int RunAutoRestartRole(const std::vector<std::string>& args, const Env& env) {
  if (!platform::ServiceManagerAvailable()) return NeedsWindows(env, "autorestart");
  return cmdAutoRestart(args, env);
}

int RunInteractiveInstall(const Env& env) {
  std::string exe = ExeOrEmpty(env);
  if (env.elevated && env.elevated()) {
    // The same relocation as the console install: the copy in the
    // protected folder is the one that installs and starts the tray.
    base::Result<std::string> copy = relocateExecutable(env);
    if (!copy.ok()) {
      Print(env, "install error: " + copy.error().message());
      return 1;
    }
    if (!copy->empty()) {
      Env moved = env;
      moved.exe_path = *copy;
      return RunInteractiveInstall(moved);
    }
    InstallOutcome installed = ensureInstalledAndStarted(env);
    if (!installed.error.ok()) {
      Print(env, "install error: " + installed.error.message());
      return 1;
    }
  } else {
    if (base::Error err = relaunchElevatedInstall(env); !err.ok()) {
      Print(env, "could not elevate to install the service: " + err.message());
    } else if (std::string installed = installedExePath(env);
               !installed.empty() && platform::FileExists(installed)) {
      // The elevated install has put the executable in its folder: the
      // tray starts from there, now and at logon.
      exe = installed;
    }
  }
  if (!exe.empty()) (void)ensureTrayAutostart(exe);
  Env tray = env;
  tray.exe_path = exe;
  launchTray(tray);
  return 0;
}

}  // namespace kestrom::install
