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
#include "platform/service_control.h"
#include "platform/shortcut.h"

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

// Everything the commands reach outside the process.
struct Env {
  std::string service_name = kServiceName;
  // The running executable's full path ("" when unknown).
  std::string exe_path;
  // %ProgramFiles%: the executable's home is <program_files>\Brakmor\kestrom.exe.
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
  // Starting programs (platform/launch.h).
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
  // Shortcut writer (platform/shortcut.h).
  std::function<base::Error(const std::string& lnk, const platform::Shortcut&)> write_shortcut;
  // The pause between the uninstall's state queries.
  std::function<void(std::chrono::milliseconds)> sleep;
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
void launchTray(const Env& env);
void launchGUI(const Env& env);
void ensureServiceRunning(const Env& env);

base::Result<std::string> writeShortcut(const Env& env, const std::string& exe,
                                        const std::string& lnk);
base::Result<std::string> writeLaunchShortcut(const Env& env, const std::string& exe);
base::Result<std::string> writeDesktopShortcut(const Env& env, const std::string& exe);
void removeLaunchShortcut(const Env& env);
void removeDesktopShortcut(const Env& env);

base::Result<std::string> writeUninstaller(const std::string& dir);

// Where the executable must live, and whether it is there: when it is not,
// copies it there (stopping the service when its running copy holds the
// file) and returns the copy's path; "" when no copy was needed.
std::string installedExePath(const Env& env);
base::Result<std::string> relocateExecutable(const Env& env);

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
