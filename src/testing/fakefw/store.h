// The rule store shared by the stand-in `netsh` and `powershell` programs
// and by the tests that drive them.
//
// The store is a text file, one rule per line, tab-separated:
//   name  dir  action  protocol  localport  remoteip  description
// (remoteip as given to netsh, "" for none). The in-process stand-ins of the
// firewall's COM interface (platform/firewall on POSIX, the stand-in
// hnetcfg.dll under Wine) keep their rules in the same file. Its path comes from the
// environment variable KESTROM_FAKEFW_STATE ("fakefw-state.tsv" in the
// working directory when unset). Other variables:
//   KESTROM_FAKEFW_LOG       append one line per tool launch: the tool's name
//                            and its arguments, tab-separated
//   KESTROM_FAKEFW_FAIL_ADD  comma-separated rule names whose add fails
//   KESTROM_FAKEFW_FAIL_SET  comma-separated rule names whose set fails
//   KESTROM_FAKEFW_LAX       when set, a delete or set that matches no rule
//                            still answers "Ok." and exit status 0, as
//                            Wine's netsh answers everything
//   KESTROM_FAKEFW_HOLD      a path: while a file of that name exists, each
//                            netsh launch (after logging itself) creates
//                            "<path>.waiting" and waits before doing its
//                            work, so a test can hold a write in the middle
//                            and release it by deleting the file
//   KESTROM_FAKEFW_PS_WARN   text that powershell prints on standard error
//                            at every launch, as Windows PowerShell prints
//                            warnings and progress text
//
// powershell prints standard output as a console 80 columns wide does:
// a longer line is broken into lines of 80 (Windows PowerShell may wrap at
// the console's width even into a pipe). It is slow when a file named like
// the store with ".ps-delay-ms" appended holds a number of milliseconds (at
// most 60 s).
//
// Thread/process safety: every tool run holds an exclusive lock (a
// "<state>.lock" directory) across its read-modify-write of the store, so
// concurrent launches do not lose rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrom::testing::fakefw {

inline constexpr const char kStateEnv[] = "KESTROM_FAKEFW_STATE";
inline constexpr const char kLogEnv[] = "KESTROM_FAKEFW_LOG";
inline constexpr const char kFailAddEnv[] = "KESTROM_FAKEFW_FAIL_ADD";
inline constexpr const char kFailSetEnv[] = "KESTROM_FAKEFW_FAIL_SET";
inline constexpr const char kHoldEnv[] = "KESTROM_FAKEFW_HOLD";
inline constexpr const char kLaxEnv[] = "KESTROM_FAKEFW_LAX";
inline constexpr const char kPsWarnEnv[] = "KESTROM_FAKEFW_PS_WARN";

struct Rule {
  std::string name, dir, action, protocol, localport, remoteip, description;
  // "no" for a disabled rule (an eighth field, written only then); empty
  // for an enabled one, as every rule the tools write is.
  std::string enabled;
  bool operator==(const Rule&) const = default;
};

std::vector<Rule> LoadRules(const std::string& path);
// Writes the whole store. False when the file cannot be written.
bool SaveRules(const std::string& path, const std::vector<Rule>& rules);

// The environment variable's value, "" when unset.
std::string Env(const char* name);
// The store's path from the environment.
std::string StatePath();

// Holds the store's lock while alive.
class StoreLock {
 public:
  explicit StoreLock(const std::string& state_path);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::string dir_;
  bool held_ = false;
};

// Waits while the file named by KESTROM_FAKEFW_HOLD exists (see above).
void HoldIfAsked();

// A slow tool, as netsh is on a busy Windows machine: when a file named
// like the store with ".delay-ms" appended exists, waits the number of
// milliseconds it holds (at most 10 s) before doing the work. A file
// beside the store works for a service too, which does not inherit the
// test's environment.
void DelayIfAsked();
// The same for powershell, with ".ps-delay-ms".
void PowerShellDelayIfAsked();

// Appends the launch to the log named by KESTROM_FAKEFW_LOG, if any.
void LogLaunch(std::string_view tool, const std::vector<std::string>& args);

// The program's arguments after its name, in UTF-8. On Windows they are read
// back from the command line through CommandLineToArgvW, as real tools do.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// True when `name` matches the PowerShell wildcard `pattern` ('*' any run,
// '?' one character; case-insensitive for ASCII letters, like -DisplayName).
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace kestrom::testing::fakefw
