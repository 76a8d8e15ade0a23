// Running external programs (netsh, PowerShell, net, and test helpers).
//
// The program runs with the given arguments exactly (on Windows they are
// quoted so that CommandLineToArgvW gives them back unchanged), without a
// visible window, with standard input empty and standard output and
// standard error captured: together into one text, or (RunOptions) each
// into its own, for a tool whose standard output is data that warnings or
// progress text on standard error must not become part of. The run is bound to a
// Context: when it ends, the child (and on POSIX its process group) is
// killed and the run returns the context's error.
//
// Thread-safety: Run may be called from many threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrom::platform {

struct RunResult {
  // Everything the program wrote to standard output and standard error
  // (only standard output when the streams are kept apart).
  std::string output;
  // What it wrote to standard error, when the streams are kept apart.
  std::string error_output;
  // "no error" for exit status 0; "exit status N" for another exit status;
  // the context's error when it ended the run; a start failure otherwise.
  base::Error error;
  // The exit status, or -1 when the program did not run to its end.
  int exit_code = -1;
};

struct RunOptions {
  // Standard error into RunResult::error_output instead of `output`.
  bool separate_error_output = false;
};

// Runs `program` (a path, or on POSIX a name looked up on PATH) with `args`.
RunResult RunProcess(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const RunOptions& options = {});

// Builds the Windows command line for `program` and `args` with the quoting
// rules that CommandLineToArgvW reverses. Exposed for tests; used by the
// Windows implementation.
std::string BuildCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestrom::platform
