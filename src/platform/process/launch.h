// Starting further copies of a program the way the installer needs them:
// detached (the tray, the app window), attached to this process's console
// and waited for (handing an install over to another copy), or through the
// shell's "runas" verb (the elevation prompt). Also whether this process
// runs elevated.
//
// Programs are given by full path and started as they are, never looked up
// on a search path; arguments are passed exactly (quoted as the program's
// command-line parser reverses).
//
// POSIX: fork and exec; there is no elevation prompt (ShellRunAs fails) and
// "elevated" means an effective user id of 0.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// Starts `program` without waiting; the child is not tied to this
// process's console or lifetime. Its windows show as the program shows them
// (no show state is imposed): this is how the tray and the app window are
// started. On Windows a show state given by the starter overrides the
// child's first ShowWindow, so a hidden one would leave a window invisible.
base::Error LaunchDetached(const std::string& program, const std::vector<std::string>& args);

// The same for programs that must show nothing (the update helper): the
// child is started with the hidden show state.
base::Error LaunchDetachedHidden(const std::string& program, const std::vector<std::string>& args);

// Runs `program` with this process's standard handles (its output appears
// where ours does), waits for it to end, and returns its exit code.
base::Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args);

// Asks the shell to start `program` elevated (verb "runas") with
// `parameters` (one command-line text), working directory `dir` and a hidden
// window, and waits for it to end. Returns the shell's error when it could
// not start it (the user declined the prompt: "The operation was canceled
// by the user"); the program's own exit code is not reported.
base::Error ShellRunAs(const std::string& program, const std::string& parameters,
                       const std::string& dir);

// True when this process's token is elevated (a full administrator token).
bool ProcessIsElevated();

// Starts `program` detached, like LaunchDetached, but with the token of the
// desktop shell of this session (explorer.exe), so that a program started
// from an elevated console runs as the user's ordinary, unelevated self.
// Fails when this session has no shell (Server Core, a service, a remote
// command line) or its token cannot be had. POSIX: always fails.
base::Error LaunchUnelevated(const std::string& program, const std::vector<std::string>& args);

// True when no user interface may be started from this process: it runs as
// LocalSystem or in session 0 (services, the Windows Installer's server
// side), where a window would be invisible and any program it starts would
// run with the machine's full rights. POSIX: false.
bool ProcessRunsAsSystemOrInSessionZero();

}  // namespace kestrom::platform
