// Black-box tests of the built executable: the version line and the
// "simulate" command, run against the stand-in firewall tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/format.h"
#include "build_settings.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testing/fakefw/fakefw.h"

namespace kestrom {
namespace {

using testing::fakefw::FakeFirewall;

std::string Kestrom() {
  return platform::JoinPath(platform::ExecutableDir(), std::string("kestrom") + platform::kExeSuffix);
}

platform::RunResult RunKestrom(const std::vector<std::string>& args) {
  // A run that hangs is killed and fails the test instead of stalling it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(120));
  platform::RunResult r = platform::RunProcess(ctx, Kestrom(), args);
  cancel();
  return r;
}

std::filesystem::path U8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// The Windows build starts netsh and PowerShell by full path from the system
// directory. Under Wine that directory belongs to the test's own prefix, so
// the stand-ins are put there for the test, at the same paths, and Wine's
// own files are put back afterwards. The executable runs unchanged.
class SystemStandIns {
 public:
  SystemStandIns() {
    // Wine starts its own built-in netsh for that path whatever file lies
    // there, unless its DLL overrides (in the prefix's registry) say to
    // load the file; Wine's loader reads them, not our code.
    SetWineOverride(true);
    for (const char* tool : {"netsh", "powershell"}) {
      std::filesystem::path target = U8Path(platform::SystemToolPath(tool));
      std::filesystem::path saved = target;
      saved += ".kestrom-saved";
      std::error_code ec;
      std::filesystem::create_directories(target.parent_path(), ec);
      // A saved copy left by an interrupted run is Wine's file: keep it.
      if (!std::filesystem::exists(saved, ec) && std::filesystem::exists(target, ec)) {
        std::filesystem::rename(target, saved, ec);
        EXPECT_FALSE(ec) << ec.message();
      }
      std::filesystem::copy_file(
          U8Path(platform::JoinPath(testing::fakefw::ToolDir(),
                                    std::string(tool) + platform::kExeSuffix)),
          target, std::filesystem::copy_options::overwrite_existing, ec);
      EXPECT_FALSE(ec) << target.string() << ": " << ec.message();
      placed_.emplace_back(target, saved);
    }
  }
  ~SystemStandIns() {
    for (const auto& [target, saved] : placed_) {
      std::error_code ec;
      std::filesystem::remove(target, ec);
      if (std::filesystem::exists(saved, ec)) std::filesystem::rename(saved, target, ec);
    }
    SetWineOverride(false);
  }

 private:
  static void SetWineOverride(bool native) {
#ifdef _WIN32
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot open the Wine DLL overrides";
      return;
    }
    for (const wchar_t* tool : {L"netsh.exe", L"powershell.exe"}) {
      if (native) {
        static const wchar_t kNative[] = L"native";
        RegSetValueExW(key, tool, 0, REG_SZ, reinterpret_cast<const BYTE*>(kNative),
                       sizeof kNative);
      } else {
        RegDeleteValueW(key, tool);
      }
    }
    RegCloseKey(key);
#else
    (void)native;
#endif
  }
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> placed_;
};

class KestromBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in netsh and powershell come first on the search path, so
    // the POSIX build's plain tool names find them; the Windows build finds
    // them at the system paths.
    old_path_ = platform::GetEnv("PATH").value_or("");
    platform::SetEnv("PATH", testing::fakefw::ToolDir() + platform::kPathListSeparator + old_path_);
    if (std::string(platform::kOSName) == "windows") tools_ = std::make_unique<SystemStandIns>();
  }
  void TearDown() override {
    tools_.reset();
    platform::SetEnv("PATH", old_path_);
  }
  std::string old_path_;
  std::unique_ptr<SystemStandIns> tools_;
};

TEST_F(KestromBinaryTest, VersionLine) {
  std::string want = base::Sprintf("kestrom %s (%s/%s)\n", build::kVersion, platform::kOSName,
                                   platform::kArchName);
  for (const char* arg : {"-v", "version", "--version"}) {
    platform::RunResult r = RunKestrom({arg});
    EXPECT_TRUE(r.error.ok()) << arg << ": " << r.error.message();
    EXPECT_EQ(r.output, want) << arg;
  }
  EXPECT_EQ(std::string(build::kVersion), "1.2.3");
  // Compared exactly: these are not the version role.
  for (const char* arg : {"VERSION", "help"}) {
    platform::RunResult r = RunKestrom({arg});
    EXPECT_EQ(r.output.find("kestrom 1.2.3"), std::string::npos) << arg;
  }
}

TEST_F(KestromBinaryTest, SimulateOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string result_line;
  } cases[] = {
      {{"simulate"}, 0,
       "simulation complete: 6 attempts from 203.0.113.10 -> banned CIDRs: [203.0.113.0/24]"},
      {{"simulate", "-attempts", "4"}, 1,
       "simulation complete: 4 attempts from 203.0.113.10 -> banned CIDRs: []"},
      {{"simulate", "-attempts=0"}, 1,
       "simulation complete: 0 attempts from 203.0.113.10 -> banned CIDRs: []"},
      {{"simulate", "-attempts", "-3"}, 1,
       "simulation complete: -3 attempts from 203.0.113.10 -> banned CIDRs: []"},
      {{"simulate", "-ip", "10.0.0.5"}, 1,
       "simulation complete: 6 attempts from 10.0.0.5 -> banned CIDRs: []"},
      {{"simulate", "--ip", "not-an-ip"}, 1,
       "simulation complete: 6 attempts from not-an-ip -> banned CIDRs: []"},
      {{"simulate", "-ip", " 203.0.113.10\t"}, 0,
       "simulation complete: 6 attempts from  203.0.113.10\t -> banned CIDRs: [203.0.113.0/24]"},
      {{"simulate", "-ip=2001:db8:1:2:3:4:5:6"}, 0,
       "simulation complete: 6 attempts from 2001:db8:1:2:3:4:5:6 -> banned CIDRs: "
       "[2001:db8:1:2::/64]"},
  };
  for (const auto& c : cases) {
    FakeFirewall fw("simulate");
    platform::RunResult r = RunKestrom(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_NE(r.output.find(c.result_line + "\n"), std::string::npos) << r.output;
    bool no_ban_line = r.output.find("no ban produced (attempts below threshold)\n") !=
                       std::string::npos;
    EXPECT_EQ(no_ban_line, c.exit_code == 1) << r.output;
  }
}

TEST_F(KestromBinaryTest, SimulateFlagErrorsExitTwoWithoutFirewallWork) {
  for (std::vector<std::string> args : {std::vector<std::string>{"simulate", "-bogus"},
                                        {"simulate", "-attempts", "abc"},
                                        {"simulate", "-h"}}) {
    FakeFirewall fw("simulate-flags");
    platform::RunResult r = RunKestrom(args);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find("Usage of simulate:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("simulation complete"), std::string::npos);
    EXPECT_TRUE(fw.Launches().empty());
  }
}

// The rules the run writes: the ban lands as a firewall rule, and rules
// already present on the port (the service's bans) are kept.
TEST_F(KestromBinaryTest, SimulateAddsToExistingRules) {
  FakeFirewall fw("simulate-rules");
  platform::RunResult first = RunKestrom({"simulate"});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_NE(first.output.find("banned 203.0.113.0/24 (rdp) reason=bruteforce threshold\n"),
            std::string::npos)
      << first.output;
  auto rule = fw.Find("Brakmor-block-rdp-3389-0");
  EXPECT_EQ(rule.remoteip, "203.0.113.0/24");

  platform::RunResult second = RunKestrom({"simulate", "-ip", "198.51.100.20"});
  ASSERT_EQ(second.exit_code, 0) << second.output;
  rule = fw.Find("Brakmor-block-rdp-3389-0");
  EXPECT_EQ(rule.remoteip, "198.51.100.0/24,203.0.113.0/24");
}

// The result line lists only what this run banned: the bans adopted from
// the port are the service's, so a repeated run reports no ban of its own.
TEST_F(KestromBinaryTest, SimulateReportsOnlyItsOwnBans) {
  FakeFirewall fw("simulate-own");
  ASSERT_EQ(RunKestrom({"simulate"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string line;
  } cases[] = {
      {{"simulate", "-attempts", "0"}, 1,
       "simulation complete: 0 attempts from 203.0.113.10 -> banned CIDRs: []\n"
       "no ban produced (attempts below threshold)\n"},
      {{"simulate"}, 1,
       "simulation complete: 6 attempts from 203.0.113.10 -> banned CIDRs: []\n"
       "203.0.113.10 already lies inside the existing ban 203.0.113.0/24\n"
       "no ban produced (attempts below threshold)\n"},
      {{"simulate", "-ip", "198.51.100.20"}, 0,
       "simulation complete: 6 attempts from 198.51.100.20 -> banned CIDRs: [198.51.100.0/24]\n"},
  };
  for (const auto& c : cases) {
    platform::RunResult r = RunKestrom(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
  }
  // The earlier ban is still written.
  EXPECT_EQ(fw.Find("Brakmor-block-rdp-3389-0").remoteip, "198.51.100.0/24,203.0.113.0/24");
}

TEST_F(KestromBinaryTest, UpdateHelperRefusesBadArguments) {
  const std::string usage = "internal-apply-update: expected <targetExe> <newBinPath>\n";
  const std::string here = platform::ExecutableDir();
  const std::string elsewhere = platform::JoinPath(platform::FullPath(".."), "elsewhere");
  struct Case {
    std::vector<std::string> args;
    int want_code;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {{"internal-apply-update"}, 2, usage},
      {{"internal-apply-update", Kestrom()}, 2, usage},
      // Files outside the executable's own folder are never renamed.
      {{"internal-apply-update", platform::JoinPath(elsewhere, "state.json"),
        platform::JoinPath(elsewhere, "evil.exe")},
       1, "update helper: refused: "},
      {{"internal-apply-update", Kestrom(), platform::JoinPath(elsewhere, "evil.exe")},
       1, "update helper: refused: "},
      {{"internal-apply-update", platform::JoinPath(platform::JoinPath(here, ".."), "x"), Kestrom() + ".new"},
       1, "update helper: refused: "},
  };
  for (const auto& c : cases) {
    platform::RunResult r = RunKestrom(c.args);
    EXPECT_EQ(r.exit_code, c.want_code) << r.output;
    EXPECT_EQ(r.output.substr(0, c.want_prefix.size()), c.want_prefix);
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
  }
}

// The installation commands reach their code through the dispatch table.
// Only bad arguments are given here: they end before the service manager,
// the registry or the firewall are touched.
TEST_F(KestromBinaryTest, InstallCommandsRejectBadArguments) {
  const bool windows = std::string(platform::kOSName) == "windows";
  const std::vector<std::string> cases[] = {
      {"install", "-bogus"}, {"install", "stray"}, {"autorestart", "On"}, {"autorestart"}};
  for (const std::vector<std::string>& args : cases) {
    platform::RunResult r = RunKestrom(args);
    if (windows) {
      EXPECT_EQ(r.exit_code, 2) << args[0] << ": " << r.output;
    } else {
      EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.output;
      EXPECT_NE(r.output.find("this command needs Windows"), std::string::npos) << r.output;
    }
  }
}

}  // namespace
}  // namespace kestrom
