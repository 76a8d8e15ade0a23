// The copies of the executable that run in users' sessions (trays, app
// windows): ending them all before the executable is replaced or removed,
// and starting a fresh tray in every active session afterwards. Used by the
// update helper and by uninstall.
//
// The system calls come through SessionSystem so that the logic can be
// tested with sessions of other users, which a test machine does not have;
// RealSessions() is the platform's.
//
// Thread-safety: the functions keep no state; they are as thread-safe as
// the SessionSystem given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/sessions/sessions.h"

namespace kestrom::singleinstance {

struct SessionSystem {
  std::function<std::string()> ExecutablePath;
  std::function<uint32_t()> CurrentProcessId;
  std::function<base::Result<std::vector<uint32_t>>()> ProcessIds;
  // platform::TerminateProcessIf: reads the process's facts and ends it
  // through the same handle when `decide` says so; true when ended.
  std::function<bool(uint32_t pid, bool with_args,
                     const std::function<bool(const platform::ProcessFacts&)>& decide)>
      TerminateIf;
  std::function<base::Result<std::vector<platform::SessionInfo>>()> EnumerateSessions;
  std::function<std::optional<uint32_t>()> ActiveConsoleSession;
  // ErrNoSessionUser() when nobody is logged on to the session.
  std::function<base::Error(uint32_t session, const platform::UserProcess&)> StartAsSessionUser;
};

// The platform's processes and sessions.
SessionSystem RealSessions();

// The executable's file name whatever the running copy is called:
// "kestrom.exe" on Windows ("kestrom" elsewhere).
std::string kestromImageName();

// True when `image` lies in `directory` (case ignored) and its lower-case
// file name is kestromImageName() or begins with it and "." (staged,
// archived and failed builds). False when either is empty.
bool kestromImageFamily(std::string_view directory, std::string_view image);

// The full path of the process's image; "" on failure.
std::string procImagePath(uint32_t pid);
// Ends the process (exit code 0); errors are ignored.
void killPID(uint32_t pid);

// Ends every process of the executable's image family started from the
// running executable's folder in a user session (session 0, the services,
// and this process are left alone), logging "update: stopping UI copy pid
// %d (session %d)" for each. Each is checked and ended through one handle.
// Returns the sessions (in order, each once) in which an app window (a copy
// whose first argument is "gui", "-gui" or "--gui") was ended, so that it
// can be opened again afterwards. `logf` may be empty.
std::vector<uint32_t> killKestromUISessions(const base::Logf& logf,
                                            const SessionSystem& sys = RealSessions());

// True when `args` (the arguments after the program) start the app window.
bool isWindowRole(const std::vector<std::string>& args);

// Starts `"<exe>" --gui` as the user of `session`, as launchTrayInSession
// does for the tray; logs "update: reopened the app window in session %d"
// or "update: reopen the app window in session %d: %v".
bool launchWindowInSession(uint32_t session, const std::string& exe, const base::Logf& logf,
                           const SessionSystem& sys = RealSessions());

// Starts `"<executable>" --tray` in every active session; when that starts
// none (or sessions cannot be listed), in the console session if there is
// one.
void launchTrayInActiveSessions(const base::Logf& logf, const SessionSystem& sys = RealSessions());

// Starts `"<exe>" --tray` as the user of `session` on "winsta0\default",
// in the executable's folder. False without a log line when nobody is
// logged on there; logs "update: launched tray in session %d" or
// "update: launch tray in session %d: %v".
bool launchTrayInSession(uint32_t session, const std::string& exe, const base::Logf& logf,
                         const SessionSystem& sys = RealSessions());

}  // namespace kestrom::singleinstance
