// Processes and user sessions: the snapshot of running processes, the
// session and image of a process, ending and waiting for a process, and
// the terminal-services sessions of the machine with starting a process as
// a session's user. (Detached starts: platform/process/launch.h.)
//
// Windows: Toolhelp snapshots, ProcessIdToSessionId,
// QueryFullProcessImageName, WTSEnumerateSessions, WTSQueryUserToken,
// CreateEnvironmentBlock and CreateProcessAsUser (wtsapi32 and userenv are
// loaded from the system directory only). Session 0 holds the services.
// Elsewhere the stand-in reads /proc; a process's session is its Unix
// session id (getsid), and there are no terminal-services sessions, so
// nothing can be started as another user.
//
// Thread-safety: all functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

uint32_t CurrentProcessId();

// The ids of every process on the machine at this moment.
base::Result<std::vector<uint32_t>> ProcessIds();
// The session `pid` runs in; nullopt when it cannot be read.
std::optional<uint32_t> ProcessSessionId(uint32_t pid);
// The full path of the process's image; "" on any failure (no such
// process, no access, a path longer than 260 UTF-16 units on Windows).
std::string ProcessImagePath(uint32_t pid);
// Ends the process at once (exit code 0 on Windows); errors are ignored.
void TerminateProcessById(uint32_t pid);
// True while the process exists and has not ended; false when it cannot be
// opened.
bool ProcessAlive(uint32_t pid);
// Waits up to `limit_ms` for the process to end. True when it ended in that
// time or cannot be opened (already gone).
bool WaitProcessExit(uint32_t pid, uint32_t limit_ms);

// What one running process is, read through one reference to it (Windows:
// one handle; POSIX: one pidfd), so that every fact belongs to the same
// process: while the reference is held its id cannot name another one.
struct ProcessFacts {
  uint32_t pid = 0;
  std::string image;                // full path of the image; "" when unreadable
  std::optional<uint32_t> session;  // nullopt when unreadable
  // The command-line arguments after the program (UTF-8), read only when
  // asked for; nullopt when not asked for or unreadable (another user's or
  // an elevated process, on Windows).
  std::optional<std::vector<std::string>> args;
};

// The facts of `pid` while it runs; nullopt when it cannot be opened or has
// ended.
std::optional<ProcessFacts> InspectProcess(uint32_t pid, bool with_args = false);

// Opens `pid` once with query and terminate rights, reads its facts through
// that reference, and ends it (exit code 0) through the same reference when
// `decide(facts)` is true. True when it was ended. A process that cannot be
// opened with both rights, or has already ended, is left alone (false).
bool TerminateProcessIf(uint32_t pid, bool with_args,
                        const std::function<bool(const ProcessFacts&)>& decide);

struct SessionInfo {
  uint32_t id = 0;
  bool active = false;  // a user is logged on and connected (WTSActive)
};

// The terminal-services sessions of this machine.
base::Result<std::vector<SessionInfo>> EnumerateSessions();
// The session attached to the physical console; nullopt when there is none.
std::optional<uint32_t> ActiveConsoleSession();

struct UserProcess {
  std::string application;   // full path of the program
  std::string command_line;  // the whole command line, program included
  std::string working_dir;
  std::string desktop;       // e.g. "winsta0\default"
};

// The error returned when nobody is logged on to the session (its user
// token cannot be had).
const base::Error& ErrNoSessionUser();

// Starts a process as the user logged on to `session`, with that user's
// own environment (not this process's), without a console window and
// without inheriting handles; the handles of the new process are closed at
// once. ErrNoSessionUser() when the session has no user; otherwise the
// system's error text when the start fails.
base::Error StartProcessAsSessionUser(uint32_t session, const UserProcess& process);

}  // namespace kestrom::platform
