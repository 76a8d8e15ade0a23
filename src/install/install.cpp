// The install, uninstall and autorestart commands and the steps they share.
#include "install/install.h"

#include <algorithm>
#include <filesystem>

#include "base/util.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/registry.h"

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

std::chrono::steady_clock::time_point Now(const Env& env) {
  return env.now ? env.now() : std::chrono::steady_clock::now();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(FsPath(path), ec);
}

base::Error WriteExecutable(const Env& env, const std::string& path, const std::string& bytes) {
  if (env.write_executable) return env.write_executable(path, bytes);
  return platform::WriteFileAtomic(path, bytes, platform::WriteOptions{false, 0755});
}

// Starts the program with one argument as the user should see it.
base::Error StartUI(const Env& env, const char* arg) {
  std::string exe = ExeOrEmpty(env);
  if (exe.empty()) return base::Error::New("cannot determine the executable's path");
  // A window of LocalSystem would sit in session 0, and whatever it starts
  // (the WebView2 installer) would run with the machine's full rights.
  if (env.runs_as_system && env.runs_as_system()) {
    return base::Error::New("this process runs as LocalSystem or in session 0");
  }
  if (env.elevated && env.elevated()) {
    // Never hand the administrator token to programs that run for the
    // user's whole session.
    if (!env.launch_unelevated) return base::Error::New("cannot start it unelevated here");
    return env.launch_unelevated(exe, {arg});
  }
  if (!env.launch) return base::Error::New("cannot start programs here");
  return env.launch(exe, {arg});
}

bool RunsAsSystem(const Env& env) { return env.runs_as_system && env.runs_as_system(); }

// The longest the relocation waits for the installed service to stop, and
// how long a stop may go without progress when the service's own wait hint
// is shorter.
constexpr std::chrono::milliseconds kRelocateStopLimit = std::chrono::minutes(3);
constexpr std::chrono::milliseconds kRelocateStopStep = std::chrono::seconds(30);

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
    platform::ServiceDefinition service_def;
    service_def.name = env.service_name;
    service_def.display_name = kDisplayName;
    service_def.description = kDescription;
    service_def.command_line = serviceCommandLine(exe);
    service_def.start_type = platform::ServiceStartType::kAutomatic;
    service_def.error_control = platform::ServiceErrorControl::kIgnore;
    service_def.dependencies = serviceDependencies();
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
    // A service registered by an older version may lack them.
    (void)m.SetDependencies(env.service_name, serviceDependencies());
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
  // A service registered by an older version may still depend on the Event
  // Log (see serviceDependencies); the service calls this at every start.
  (void)(*scm)->SetDependencies(env.service_name, serviceDependencies());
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

base::Error launchTray(const Env& env) { return StartUI(env, "--tray"); }

base::Error launchGUI(const Env& env) { return StartUI(env, "--gui"); }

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

base::Error stopServiceAndWait(platform::ServiceManager& scm, const Env& env,
                               std::chrono::milliseconds min_step,
                               std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  base::Result<platform::ServiceProgress> st = scm.QueryStatus(env.service_name);
  if (!st.ok()) return st.error();
  uint32_t pid = st->process_id;
  const auto start = Now(env);
  if (st->state != platform::ServiceState::kStopped) {
    // A refused stop shows as a state that never changes.
    (void)scm.Stop(env.service_name);
    auto step_start = start;
    uint32_t checkpoint = st->checkpoint;
    for (;;) {
      st = scm.QueryStatus(env.service_name);
      if (!st.ok()) return st.error();
      if (st->state == platform::ServiceState::kStopped) break;
      if (st->process_id != 0) pid = st->process_id;
      const auto now = Now(env);
      if (st->checkpoint != checkpoint) {
        checkpoint = st->checkpoint;
        step_start = now;
      }
      const milliseconds hint(st->wait_hint_ms);
      const milliseconds step = std::max(min_step, hint);
      if (now - step_start > step || now - start > limit) {
        return base::Errorf("the service did not stop (state %d after %d s)",
                            static_cast<int>(st->state),
                            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 now - start)
                                                 .count()));
      }
      // A tenth of the hint, between a quarter of a second and a second.
      const milliseconds pause =
          std::clamp(hint / 10, milliseconds(250), milliseconds(1000));
      if (env.sleep) env.sleep(pause);
    }
  }
  // "Stopped" is reported before the process has let go of its image.
  if (pid != 0 && env.wait_process_exit) {
    const auto left = std::chrono::duration_cast<milliseconds>(limit - (Now(env) - start));
    if (!env.wait_process_exit(pid, std::max(left, min_step))) {
      return base::Errorf("the service's process %d did not end", static_cast<int>(pid));
    }
  }
  return {};
}

base::Error checkAdminOnly(const std::string& path, const platform::ObjectSecurity& security,
                           const std::string& own_sid) {
  auto trusted = [&](const std::string& sid) {
    return sid == "S-1-5-18" ||       // LocalSystem
           sid == "S-1-5-32-544" ||   // Administrators
           sid ==                     // TrustedInstaller
               "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" ||
           sid == "uid:0" ||          // root (POSIX stand-in)
           (!own_sid.empty() && sid == own_sid);
  };
  if (!trusted(security.owner_sid)) {
    return base::Errorf("%q is owned by %s, not by an administrator", path,
                        security.owner_sid.empty() ? std::string("nobody") : security.owner_sid);
  }
  if (!security.has_dacl) return base::Errorf("%q has no access list: everyone may change it", path);
  for (const platform::AccessEntry& e : security.entries) {
    if (!e.allow || e.inherit_only || (e.mask & platform::kWriteAccessMask) == 0) continue;
    if (!trusted(e.sid)) return base::Errorf("%q can be changed by %s", path, e.sid);
  }
  return {};
}

namespace {

base::Error CheckProtected(const Env& env, const std::string& path) {
  if (!env.check_protected) return base::Error::New("cannot check who may change " + path);
  return env.check_protected(path);
}

}  // namespace

base::Result<std::string> relocateExecutable(const Env& env) {
  return relocateExecutable(env, nullptr);
}

base::Result<std::string> relocateExecutable(const Env& env, bool* stopped_service) {
  if (stopped_service != nullptr) *stopped_service = false;
  std::string exe = ExeOrEmpty(env);
  std::string target = installedExePath(env);
  if (exe.empty()) return base::Error::New("cannot determine the executable's path");
  if (target.empty()) return base::Error::New("cannot determine the Program Files folder");
  const std::string dir = DirOf(target);

  // The service runs as LocalSystem from this folder: nobody but
  // administrators may be able to change it, its parent or the file.
  if (!Exists(dir)) {
    if (!env.create_protected_folder) return base::Error::New("cannot create " + dir);
    if (base::Error err = env.create_protected_folder(dir); !err.ok()) {
      return base::Error::Wrap("create the installation folder", err);
    }
  }
  std::vector<std::string> guarded = {env.program_files, dir};
  if (Exists(target)) guarded.push_back(target);
  for (const std::string& path : guarded) {
    if (base::Error err = CheckProtected(env, path); !err.ok()) {
      return base::Errorf("refusing to install into %q: %s", dir, err.message());
    }
  }
  if (sameExecutable(exe, target)) return std::string();

  base::Result<std::string> bytes = platform::ReadFile(exe);
  if (!bytes.ok()) return base::Error::Wrap("copy executable", bytes.error());
  base::Error err = WriteExecutable(env, target, *bytes);
  if (err.ok()) return target;

  // The installed service's running copy holds the file: stop it, wait
  // until its process has let go, and try once more.
  auto scm = Connect(env);
  if (!scm.ok()) return base::Error::Wrap("copy executable", err);
  platform::ServiceManager& m = **scm;
  base::Result<platform::ServiceState> state = m.QueryState(env.service_name);
  if (!state.ok() || *state == platform::ServiceState::kStopped) {
    return base::Error::Wrap("copy executable", err);
  }
  if (stopped_service != nullptr) *stopped_service = true;
  base::Error stopped = stopServiceAndWait(m, env, kRelocateStopStep, kRelocateStopLimit);
  if (stopped.ok()) err = WriteExecutable(env, target, *bytes);
  if (err.ok()) return target;

  // The new copy is not in place: never leave the machine unprotected.
  // The old copy is still whole (the write goes through a temporary file).
  const std::string why = stopped.ok() ? err.message() : stopped.message();
  if (stopped_service != nullptr) *stopped_service = false;
  base::Error restart = m.Start(env.service_name);
  if (restart.ok() || platform::IsServiceAlreadyRunning(restart)) {
    return base::Errorf("copy executable: %s; the service was started again with the installed copy",
                        why);
  }
  return base::Errorf("copy executable: %s; starting the service again failed too: %s", why,
                      restart.message());
}

// --------------------------------------------------------------- commands

namespace {

std::vector<std::string> HandOverArgs(const std::vector<std::string>& args) {
  std::vector<std::string> same_args = {"install"};
  same_args.insert(same_args.end(), args.begin(), args.end());
  return same_args;
}

// Starts the service when it is not running (an already running one is
// fine).
void EnsureStarted(const Env& env) {
  auto scm = Connect(env);
  if (!scm.ok()) return;
  base::Result<platform::ServiceState> st = (*scm)->QueryState(env.service_name);
  if (st.ok() && *st == platform::ServiceState::kRunning) return;
  (void)(*scm)->Start(env.service_name);
}

}  // namespace

int cmdInstall(const std::vector<std::string>& args, const Env& env) {
  base::Result<InstallFlags> flags = parseInstallFlags(args, env.print_error);
  if (!flags.ok()) return 2;

  // The service runs only from the protected folder: from anywhere else,
  // copy there and let the copy do the whole install with our arguments.
  bool stopped_service = false;
  base::Result<std::string> copy = relocateExecutable(env, &stopped_service);
  if (!copy.ok()) {
    Print(env, "install error: " + copy.error().message());
    return 1;
  }
  if (!copy->empty()) {
    Print(env, "copied to " + *copy + "; installing from there");
    int code = 1;
    if (!env.run_attached) {
      Print(env, "install error: cannot start " + *copy);
    } else if (base::Result<int> ran = env.run_attached(*copy, HandOverArgs(args)); !ran.ok()) {
      Print(env, "install error: " + ran.error().message());
    } else {
      code = *ran;
    }
    // The copy starts the service as it installs; when it failed before
    // that (a refused enrollment), the service stopped for the copy runs
    // again, from the new copy.
    if (stopped_service) EnsureStarted(env);
    return code;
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
    // LocalSystem's own Run entry would never start anything.
    if (!RunsAsSystem(env)) {
      if (base::Error err = ensureTrayAutostart(exe); !err.ok()) {
        Print(env, "note: could not register tray autostart: " + err.message());
      }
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
  if (RunsAsSystem(env)) {
    Print(env,
          "note: the tray and the window are not started: this install runs as LocalSystem or "
          "in session 0; users start Brakmor from the Start menu");
    return 0;
  }
  if (base::Error err = launchTray(env); !err.ok()) {
    Print(env, "note: the tray and the window were not started (" + err.message() +
                   "); the tray starts at your next logon");
    return 0;
  }
  Print(env, "tray icon started (Brakmor)");
  if (base::Error err = launchGUI(env); !err.ok()) {
    Print(env, "note: the window was not opened (" + err.message() + ")");
    return 0;
  }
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
  if (RunsAsSystem(env)) return 0;
  if (!exe.empty()) (void)ensureTrayAutostart(exe);
  Env tray = env;
  tray.exe_path = exe;
  if (base::Error err = launchTray(tray); !err.ok()) {
    Print(env, "note: the tray was not started (" + err.message() + "); it starts at your next logon");
  }
  return 0;
}

}  // namespace kestrom::install
