// File-system locations: the running executable, system tools, and path
// joining with the platform's separator.
//
// Thread-safety: all functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::platform {

// ".exe" on Windows, "" elsewhere.
extern const char* const kExeSuffix;

// The full path of the running executable ("" if it cannot be found).
std::string ExecutablePath();
// The directory that holds the running executable ("" if unknown).
std::string ExecutableDir();
// `dir` and `name` joined with the platform's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// `path` made absolute (relative to the working directory) with "." and
// ".." segments resolved and, on Windows, forward slashes turned into
// backslashes; "" when that fails. Links are not followed.
std::string FullPath(std::string_view path);
// True when the two paths name the same location as text: compared without
// regard to case on Windows, exactly elsewhere.
bool PathsEqual(std::string_view a, std::string_view b);

// Where a system tool (netsh, powershell, net, rundll32) is started from:
// the Windows system directory by full path on Windows (never the search
// path), the plain name (looked up on PATH, where tests put stand-ins)
// elsewhere. PowerShell lives in its own folder below System32.
std::string SystemToolPath(std::string_view tool);

}  // namespace kestrom::platform
