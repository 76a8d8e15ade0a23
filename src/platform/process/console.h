// The process's console and command line.
//
// Thread-safety: call from the main thread at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrom::platform {

// The operating system's name and architecture as the version line prints
// them ("windows"/"linux", "amd64").
extern const char* const kOSName;
extern const char* const kArchName;

// The program's arguments in UTF-8, the program name first. On Windows they
// are taken from the UTF-16 command line (argc/argv are ignored there).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Makes standard output and error byte streams (no "\r\n" translation on
// Windows), so console lines end in a single line feed on every platform.
void InitStdio();

// Windows: attaches to the console of the parent process and, when that
// works, makes it standard output, error and input. Never fails; without a
// parent console nothing changes. Elsewhere: nothing to do.
void AttachParentConsole();

// Reads one line from standard input for a secret (a password): when
// standard input is a terminal, `prompt` goes to standard error and the
// typed characters are not echoed; otherwise the line is read as it comes
// (scripts and tests pipe it in). The line ending is removed. None at the
// end of input.
std::optional<std::string> ReadSecretLine(const std::string& prompt);

}  // namespace kestrom::platform
