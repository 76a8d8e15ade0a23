// The shell applier: drives the Windows Firewall through netsh (add and
// delete rule) and PowerShell (read rules back, remove legacy rules), each
// step one child process run through platform::RunProcess: hidden window,
// output captured, killed when the caller's context ends.
//
// The tools are started by full path from the system directory (never found
// on the search path); the paths are injectable so tests can run stand-ins.
// Only rule names built by rules.h and canonical addresses reach a command
// line; every value inside PowerShell text goes through
// base::PowerShellQuote.
//
// Thread-safety: netshApplier holds only its immutable tool paths; every
// function may be called from many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "firewall/manager.h"

namespace kestrom::firewall {

// Where the tools are started from.
struct ShellTools {
  std::string netsh;
  std::string powershell;

  // netsh and PowerShell in the system directory (on POSIX, the plain names
  // looked up on PATH, where tests and scripts put the stand-ins).
  static ShellTools System();
};

// Display-name prefixes of the per-address rules of earlier releases,
// removed at service start.
inline const std::vector<std::string> kLegacyRulePrefixes = {"RDP-Bruteforce-Block"};

// Deletions of a triple's chunks never go past this index (4096 names).
inline constexpr int64_t kMaxChunkIndex = 4095;

// Runs netsh once with `args`. On failure the error reads
// "<run error>: <output trimmed>" ("exit status 1: No rules match ...")
// with the run error as its cause.
base::Error runNetsh(const base::Context& ctx, const std::string& netsh,
                     const std::vector<std::string>& args);

// The addresses in the output of the read pipeline: lines trimmed, empty
// lines and "Any" (any letter case) dropped. An IPv4 range that PowerShell
// shows with a dotted mask ("192.0.2.0/255.255.255.0") and any address or
// range that parses is returned in canonical form ("192.0.2.0/24"); other
// lines are kept as they stand.
std::vector<std::string> parseRemoteAddresses(std::string_view output);

class netshApplier : public Applier {
 public:
  explicit netshApplier(ShellTools tools = ShellTools::System());

  // Runs the read pipeline for the triple's rules. A PowerShell run that
  // fails reads as no rules (an empty list, no error).
  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override;

  // Deletes chunk names 0..N by index (N = rules.size(); outcomes ignored),
  // then goes on deleting N+1, N+2, ... until a delete finds nothing (at
  // most index 4095), so a shorter list leaves no old chunk behind; then
  // adds the rules in order. A failed add ends the call with
  // "netsh add rule <name>: <run error>"; rules added before stay, later
  // ones are not attempted. Costs (deletes + adds) = 2N+1 launches when the
  // firewall held no more than N chunks before.
  base::Error Replace(const base::Context& ctx, const Direction& direction,
                      const std::string& category, int64_t port,
                      const std::vector<RuleSpec>& rules) override;

  const ShellTools& tools() const { return tools_; }

 private:
  const ShellTools tools_;
};

// Removes the rules named with a legacy prefix through PowerShell. For
// each prefix that removed something (a count other than "0"), logs
// "firewall: removed <n> legacy per-IP block rules matching "<prefix>*" ...".
// Every failure is ignored. `log` may be empty.
void CleanupLegacyRules(const base::Context& ctx, const base::Logf& log,
                        const ShellTools& tools = ShellTools::System());

}  // namespace kestrom::firewall
