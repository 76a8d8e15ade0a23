// Test-side handle on the stand-in netsh and powershell programs.
//
// A FakeFirewall gives the test its own empty rule store and launch log in a
// fresh directory below the working directory, points the stand-ins at them
// through the environment (inherited by every child process started
// afterwards) and reads them back. Tests pass NetshPath()/PowerShellPath()
// to the code under test.
//
// Thread-safety: one FakeFirewall per test, used from the test's thread; it
// changes process-wide environment variables, so tests using it must not run
// in parallel within one process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakefw/store.h"
#include "testing/scratch_dir.h"

namespace kestrom::testing::fakefw {

// The directory holding the stand-ins (<build>/fakefw-bin).
std::string ToolDir();
std::string NetshPath();
std::string PowerShellPath();

class FakeFirewall {
 public:
  // `name` is part of the folder's name (use the test's name).
  explicit FakeFirewall(const std::string& name);
  ~FakeFirewall();
  FakeFirewall(const FakeFirewall&) = delete;
  FakeFirewall& operator=(const FakeFirewall&) = delete;

  std::vector<Rule> Rules() const;
  void SetRules(const std::vector<Rule>& rules) const;
  // The rule with this name, or an empty Rule.
  Rule Find(const std::string& name) const;

  // Every launch since the last ClearLaunches: the tool's name, then its
  // arguments.
  std::vector<std::vector<std::string>> Launches() const;
  void ClearLaunches() const;

  // Makes adds of these rule names fail (none: an empty list).
  void FailAdd(const std::vector<std::string>& names) const;
  // Makes in-place updates ("set rule") of these rule names fail.
  void FailSet(const std::vector<std::string>& names) const;

  // Makes netsh answer success to deletes and sets that match nothing.
  void Lax(bool on) const;

  // Makes powershell print `text` on standard error at every launch ("":
  // nothing).
  void PowerShellWarns(const std::string& text) const;
  // Makes every powershell launch wait `ms` milliseconds first (0: none).
  void SlowPowerShell(int64_t ms) const;

  // Holds every netsh launch from now on before it does its work.
  void Hold() const;
  // Waits until a held launch is waiting (returns at once if one is).
  void WaitHeld() const;
  // Lets held launches go on, and later ones run freely.
  void Release() const;

 private:
  // The folder of the state, the log and the hold file: a scratch folder
  // under the system temp folder, removed with this object.
  std::unique_ptr<ScratchDir> scratch_;
  std::string dir_, state_, log_, hold_;
};

}  // namespace kestrom::testing::fakefw
