// Installation and removal of the agent: the "install", "uninstall" and
// "autorestart" commands, the double-click install, the service's recovery
// actions, tray autostart, shortcuts and the uninstaller script.
//
// The service's executable lives in <Program Files>\Brakmor\kestrom.exe, a
// folder only SYSTEM and Administrators can write: an install started from
// anywhere else copies the executable there and hands over to the copy
// with the same arguments, so the service, its data files and its updates
// never sit in a folder an ordinary user could write.
//
// Everything these commands touch outside the process (service manager,
// registry, shortcuts, files, launching programs, enrollment, the firewall,
// the settings file, printing) goes through an Env, so the whole flow runs
// in tests against fakes in both builds and against Wine's real service
// manager and registry in the Windows build. DefaultEnv() is the machine's.
//
// Thread-safety: the commands run on one thread; reconcileRecovery (and the
// hook made from it) may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "identity/identity.h"
#include "ipc/records.h"
#include "platform/files/folder_security.h"
#include "platform/service/service_control.h"
#include "platform/ui/shortcut.h"

namespace kestrom::install {

using identity::kDisplayName;
using identity::kServiceName;
inline constexpr char kDescription[] = "Protects RDP/FTP from bruteforce attacks (Brakmor).";
inline constexpr char kEventMessageFile[] = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kTrayValue[] = "BrakmorTray";
inline constexpr char kShortcutName[] = "Brakmor.lnk";
inline constexpr char kUninstallerName[] = "Uninstall Brakmor.cmd";
inline constexpr char kInstallFolder[] = "Brakmor";
inline constexpr const auto& kExeName = identity::kImageName;
// The services the agent cannot work without: it writes Windows Firewall
// rules. The Event Log is deliberately not one: a service that depends on
// it is stopped, cleanly, by every controlled restart of the Event Log
// (Restart-Service EventLog -Force stops the dependents first), and a clean
// stop triggers no recovery action, so the agent would stay down. Without
// the dependency the agent keeps running, its subscriptions fail while the
// log is down and are made again once it is back (events::RetryingSource);
// should they never come back, the service stops with a failure code and
// the recovery actions restart it.
inline const std::vector<std::string>& serviceDependencies() {
  static const std::vector<std::string> deps = {"MpsSvc"};
  return deps;
}

// Everything the commands reach outside the process.
struct Env {
  std::string service_name = kServiceName;
  // The running executable's full path ("" when unknown).
  std::string exe_path;
  // The Program Files folder (from the known-folder list, never from the
  // environment): the executable's home is <program_files>\Brakmor\kestrom.exe.
  std::string program_files;
  // Where the two shortcuts go ("" when the folder is unknown).
  std::string start_menu_dir;  // %ProgramData%\Microsoft\Windows\Start Menu\Programs
  std::string desktop_dir;     // %PUBLIC%\Desktop

  std::function<base::Result<std::unique_ptr<platform::ServiceManager>>()> connect;
  // The tray settings file (owned by the service's control handler).
  std::function<ipc::Settings()> load_settings;
  std::function<base::Error(const ipc::Settings&)> save_settings;
  // Prints one line (the line feed is added).
  std::function<void(const std::string&)> print;
  // Writes text as it is to standard error (flag errors and usage).
  std::function<void(const std::string&)> print_error;
  // Token and claim enrollment with the control-plane override.
  std::function<base::Error(const std::string& token, const std::string& server,
                            const base::Logf& logf)>
      enroll_token;
  std::function<base::Error(const std::string& claim, const std::string& server,
                            const base::Logf& logf)>
      enroll_claim;
  // Starting programs (platform/process/launch.h).
  std::function<base::Error(const std::string& exe, const std::vector<std::string>& args)> launch;
  std::function<base::Result<int>(const std::string& exe, const std::vector<std::string>& args)>
      run_attached;
  std::function<base::Error(const std::string& exe, const std::string& params,
                            const std::string& dir)>
      run_elevated;
  std::function<bool()> elevated;
  // True when the service answers a status request over the pipe.
  std::function<bool()> service_answers;
  // Removes the agent's firewall rules on every detected port (10 s limit).
  std::function<void()> clear_firewall;
  // Stops the tray and app-window copies in user sessions.
  std::function<void(const base::Logf&)> kill_ui_sessions;
  // Shortcut writer (platform/ui/shortcut.h).
  std::function<base::Error(const std::string& lnk, const platform::Shortcut&)> write_shortcut;
  // The pause between the uninstall's state queries.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The clock of the bounded waits (advanced by `sleep` in tests).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits up to `limit` for a process to end; true when it has ended.
  std::function<bool(uint32_t pid, std::chrono::milliseconds limit)> wait_process_exit;
  // Writes the executable's bytes whole to `path` (through a temporary file).
  std::function<base::Error(const std::string& path, const std::string& bytes)> write_executable;
  // Refuses a folder or file that someone other than LocalSystem,
  // Administrators, TrustedInstaller or this process's user could change.
  std::function<base::Error(const std::string& path)> check_protected;
  // Creates the installation folder writable only by LocalSystem and
  // Administrators (an existing one is left as it is).
  std::function<base::Error(const std::string& dir)> create_protected_folder;
  // True when this process runs as LocalSystem or in session 0: no user
  // interface is started from here.
  std::function<bool()> runs_as_system;
  // Starts a program with the user's unelevated token (the desktop shell's).
  std::function<base::Error(const std::string& exe, const std::vector<std::string>& args)>
      launch_unelevated;
};

// The machine's environment, except the tray settings functions, which the
// caller supplies (they belong to the control handler's module).
Env DefaultEnv();

// ---- Commands (exit codes: 0 success, 1 failure, 2 bad arguments) ----

int cmdInstall(const std::vector<std::string>& args, const Env& env);
int cmdUninstall(const Env& env);
int cmdAutoRestart(const std::vector<std::string>& args, const Env& env);

// The command entries for the dispatch table: on a system without a
// service manager they print that the command needs Windows and return 1.
int RunInstallRole(const std::vector<std::string>& args, const Env& env);
int RunUninstallRole(const Env& env);
int RunAutoRestartRole(const std::vector<std::string>& args, const Env& env);

// The double-click start in an interactive session: install (elevating
// when needed), tray autostart, tray. Returns the exit code.
int RunInteractiveInstall(const Env& env);

// ---- Steps ----

struct InstallOutcome {
  bool created = false;
  base::Error error;
};
// Creates and starts the service, or re-points an existing one at the
// current executable and starts it.
InstallOutcome ensureInstalledAndStarted(const Env& env);
// Applies the recovery actions for the saved auto_restart setting. Without
// env.load_settings it changes nothing and returns an error.
base::Error configureRecovery(platform::ServiceManager& scm, const Env& env);
base::Error reconcileRecovery(const Env& env);
// A callable for the control handler: reconcileRecovery with this env,
// result ignored.
std::function<void()> RecoveryHook(Env env);

base::Error ensureTrayAutostart(const std::string& exe);
void removeTrayAutostart();
base::Error relaunchElevatedInstall(const Env& env);
// Start the tray and the app window as the user sees them: never when this
// process runs as LocalSystem or in session 0, and from an elevated process
// only with the user's unelevated token. The error says why nothing was
// started.
base::Error launchTray(const Env& env);
base::Error launchGUI(const Env& env);
void ensureServiceRunning(const Env& env);

base::Result<std::string> writeShortcut(const Env& env, const std::string& exe,
                                        const std::string& lnk);
base::Result<std::string> writeLaunchShortcut(const Env& env, const std::string& exe);
base::Result<std::string> writeDesktopShortcut(const Env& env, const std::string& exe);
void removeLaunchShortcut(const Env& env);
void removeDesktopShortcut(const Env& env);

base::Result<std::string> writeUninstaller(const std::string& dir);

// Where the executable must live, and whether it is there: when it is not,
// copies it there and returns the copy's path; "" when no copy was needed.
// The folder is created writable only by administrators, and refused when
// anyone else could change it or the executable in it. When the installed
// service's running copy holds the file, the service is stopped (waiting
// for it to report stopped and for its process to end, bounded by its own
// wait hints) and the copy tried again; whatever happens then, the service
// is started again, from the new copy or, when that could not be put in
// place, from the old one, and the error says so.
std::string installedExePath(const Env& env);
base::Result<std::string> relocateExecutable(const Env& env);
// The same; `stopped_service` tells whether the service was stopped for the
// copy and is left stopped for the caller (the copy's install starts it).
base::Result<std::string> relocateExecutable(const Env& env, bool* stopped_service);

// Stops the service and waits until it reports stopped and its process has
// ended. The wait follows the service's progress: it gives up once the
// service's checkpoint has not moved for longer than its wait hint (at
// least `min_step`), and after `limit` in any case.
base::Error stopServiceAndWait(platform::ServiceManager& scm, const Env& env,
                               std::chrono::milliseconds min_step,
                               std::chrono::milliseconds limit);

// Whether an owner and access list leave an object to administrators only:
// the owner and every entry that grants write access (other than entries
// only inherited by objects created inside) must be LocalSystem,
// Administrators, TrustedInstaller or `own_sid` (the installing
// administrator). The error names the path and who else could write it.
base::Error checkAdminOnly(const std::string& path, const platform::ObjectSecurity& security,
                           const std::string& own_sid);

// ---- Pure logic ----

struct InstallFlags {
  std::string token;
  std::string claim;
  std::string server;  // "server", or "endpoint" when "server" is empty
};
// Parses the install flags; the error carries the parser's message (the
// usage has been printed through `print`).
base::Result<InstallFlags> parseInstallFlags(const std::vector<std::string>& args,
                                             const std::function<void(const std::string&)>& print);

// Whether a configured service command line names the executable `exe`:
// the first quoted part (or the whole trimmed text), both cleaned lexically,
// compared without regard to letter case.
bool sameExecutable(const std::string& configured, const std::string& exe);
// The program path of a configured service command line: the first quoted
// part, or the whole trimmed text (the service's command line has no
// arguments).
std::string configuredProgram(const std::string& configured);
// Windows lexical path cleaning: '/' as '\', no empty or "." parts, ".."
// removed with its parent (never above the root), no trailing separator.
std::string cleanPath(const std::string& path);
// The service command line for `exe`: the path, quoted when it holds a
// blank or a tab.
std::string serviceCommandLine(const std::string& exe);
// The recovery actions for the auto_restart_disabled setting.
platform::RecoveryActions recoveryFor(bool auto_restart_disabled);
// The uninstaller script's text.
std::string uninstallerText();
// The files the uninstaller removes from the installation folder.
const std::vector<std::string>& agentFiles();
// The first 8 characters (UTF-8 letters, not bytes) of a token.
std::string tokenPrefix(const std::string& token);

}  // namespace kestrom::install
