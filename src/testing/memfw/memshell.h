// An in-process stand-in for netsh and PowerShell, for the shell applier
// (firewall::ShellTools::launch): the rules live in memory, every launch is
// counted and can be made to fail, and an observer sees the rules after
// each launch, so a test can check what the firewall blocked at every step
// of a write.
//
// It understands what the shell applier sends: netsh "advfirewall firewall"
// add/set/delete rule, and PowerShell's rule listing and address read
// (firewall::ReadRulesCommand and the Read pipeline); PowerShell can be
// slow, wrap its lines and print warnings on standard error. Like the stand-in
// programs it refuses an add of an existing name and answers a set or
// delete of a missing rule with exit status 1.
//
// Thread-safety: all members may be called from any thread; launches are
// carried out one at a time. The observer and the failure rule are called
// with the shell's lock held and must not call back into it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"

#include "firewall/netsh.h"

namespace kestrom::testing {

class MemoryShell {
 public:
  struct Rule {
    std::string action;  // "block" or "allow"
    int64_t port = 0;
    std::vector<std::string> addresses;
    bool operator==(const Rule&) const = default;
  };
  using Rules = std::map<std::string, Rule>;  // by name
  // Sees one finished launch: the program ("netsh" or "powershell"), its
  // arguments, whether it failed, and the rules afterwards.
  using Observer = std::function<void(const std::string& program,
                                      const std::vector<std::string>& args, bool failed,
                                      const Rules& rules)>;
  // True to make this launch fail before it changes anything.
  using FailRule =
      std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
  // What a PowerShell launch does besides its work.
  enum class Read {
    kNormal,
    // Slower than its bound: waits, without the shell's lock, until the
    // launch's context ends, and fails with its error (as a killed
    // PowerShell does).
    kSlow,
    // Prints its listing as a console 80 columns wide shows it: every line
    // longer than that broken into lines of 80.
    kWrapped,
  };
  using ReadRule = std::function<Read(const std::vector<std::string>& args)>;

  // Tools whose launches run here.
  firewall::ShellTools Tools();

  Rules Snapshot() const;
  void Set(Rules rules);
  // Every address of the rules whose name begins with `prefix`.
  static std::set<std::string> Addresses(const Rules& rules, const std::string& prefix);
  std::set<std::string> Addresses(const std::string& prefix) const;

  void SetObserver(Observer observer);
  void SetFailRule(FailRule rule);
  void SetReadRule(ReadRule rule);
  // PowerShell also prints this on standard error ("" = nothing), as it
  // prints warnings and progress text.
  void SetWarning(std::string text);
  int64_t Launches() const;

 private:
  platform::RunResult Launch(const base::Context& ctx, const std::string& program,
                             const std::vector<std::string>& args);
  platform::RunResult Netsh(const std::vector<std::string>& args);
  platform::RunResult PowerShell(const std::vector<std::string>& args);

  mutable std::mutex mu_;
  Rules rules_;         // Guarded by mu_.
  Observer observer_;   // Guarded by mu_.
  FailRule fail_;       // Guarded by mu_.
  ReadRule read_;       // Guarded by mu_.
  std::string warning_;  // Guarded by mu_.
  int64_t launches_ = 0;  // Guarded by mu_.
};

}  // namespace kestrom::testing
