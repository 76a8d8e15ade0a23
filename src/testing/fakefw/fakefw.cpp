#include "testing/fakefw/fakefw.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/util.h"
#include "platform/files/paths.h"

namespace kestrom::testing::fakefw {
namespace {

// Sets a variable for this process and every child it starts afterwards.
// On Windows the process environment block is what CreateProcess passes on;
// children read it into their C runtime at start.
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

std::filesystem::path U8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string U8String(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

std::string ToolDir() {
  std::string bin = platform::ExecutableDir();
  size_t sep = bin.find_last_of("\\/");
  std::string root = sep == std::string::npos ? std::string(".") : bin.substr(0, sep);
  return platform::JoinPath(root, "fakefw-bin");
}

std::string NetshPath() {
  return platform::JoinPath(ToolDir(), std::string("netsh") + platform::kExeSuffix);
}

std::string PowerShellPath() {
  return platform::JoinPath(ToolDir(), std::string("powershell") + platform::kExeSuffix);
}

FakeFirewall::FakeFirewall(const std::string& name) {
  scratch_ = std::make_unique<ScratchDir>("fakefw-" + name);
  const std::filesystem::path dir = U8Path(scratch_->path());
  dir_ = scratch_->path();
  state_ = U8String(dir / "state.tsv");
  log_ = U8String(dir / "launches.log");
  hold_ = U8String(dir / "hold");
  SetEnv(kStateEnv, state_);
  SetEnv(kLogEnv, log_);
  SetEnv(kFailAddEnv, "");
  SetEnv(kFailSetEnv, "");
  SetEnv(kHoldEnv, hold_);
  SetEnv(kLaxEnv, "");
  SetEnv(kPsWarnEnv, "");
}

FakeFirewall::~FakeFirewall() {
  Release();
  SetEnv(kPsWarnEnv, "");
  SetEnv(kHoldEnv, "");
  SetEnv(kLaxEnv, "");
  SetEnv(kFailSetEnv, "");
  SetEnv(kFailAddEnv, "");
  SetEnv(kLogEnv, "");
  SetEnv(kStateEnv, "");
}

std::vector<Rule> FakeFirewall::Rules() const { return LoadRules(state_); }

void FakeFirewall::SetRules(const std::vector<Rule>& rules) const { SaveRules(state_, rules); }

Rule FakeFirewall::Find(const std::string& name) const {
  for (const auto& r : Rules()) {
    if (r.name == name) return r;
  }
  return Rule{};
}

std::vector<std::vector<std::string>> FakeFirewall::Launches() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(U8Path(log_), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(base::Split(line, "\t"));
  }
  return out;
}

void FakeFirewall::ClearLaunches() const {
  std::error_code ec;
  std::filesystem::remove(U8Path(log_), ec);
}

void FakeFirewall::FailAdd(const std::vector<std::string>& names) const {
  SetEnv(kFailAddEnv, base::Join(names, ","));
}

void FakeFirewall::FailSet(const std::vector<std::string>& names) const {
  SetEnv(kFailSetEnv, base::Join(names, ","));
}

void FakeFirewall::Lax(bool on) const { SetEnv(kLaxEnv, on ? "1" : ""); }

void FakeFirewall::PowerShellWarns(const std::string& text) const { SetEnv(kPsWarnEnv, text); }

void FakeFirewall::SlowPowerShell(int64_t ms) const {
  std::ofstream(U8Path(state_ + ".ps-delay-ms"), std::ios::binary | std::ios::trunc) << ms << "\n";
}

void FakeFirewall::Hold() const {
  std::error_code ec;
  std::filesystem::remove(U8Path(hold_ + ".waiting"), ec);
  std::ofstream(U8Path(hold_), std::ios::binary) << "hold\n";
}

void FakeFirewall::WaitHeld() const {
  // The held tool announces itself with a file; nothing else tells.
  std::error_code ec;
  while (!std::filesystem::exists(U8Path(hold_ + ".waiting"), ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void FakeFirewall::Release() const {
  std::error_code ec;
  std::filesystem::remove(U8Path(hold_), ec);
}

}  // namespace kestrom::testing::fakefw
