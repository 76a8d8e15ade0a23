// Black-box tests of the built executable: the version line and the
// "simulate" command, run against the stand-in firewall tools.
#include <gtest/gtest.h>

#include <future>
#include <filesystem>
#include <memory>
#include <utility>

#include "agent/settings.h"
#include "base/format.h"
#include "base/util.h"
#include "build_settings.h"
#include "ipc/client.h"
#include "kestrom/system_standins_fixture.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/console.h"
#include "platform/process/process.h"
#include "platform/service/service_control.h"
#include "platform/system/env_vars.h"
#include "state/state.h"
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

// Runs the executable in a role that ends up in service mode. On POSIX
// that is the agent in the foreground, which runs until stopped: it gets
// its own socket and event-log folder, and is ended as soon as its pipe
// answers.
platform::RunResult RunServiceModeUntilUp(const std::vector<std::string>& args) {
  testing::fakefw::FakeFirewall fw("service-mode");
  const std::string sock = "/tmp/kestrom-test-" + base::RandomID() + ".sock";
  platform::SetEnv("KESTROM_PIPE", sock);
  platform::SetEnv("KESTROM_EVENTLOG_DIR", platform::JoinPath(platform::ExecutableDir(), "no-events"));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(120));
  std::future<platform::RunResult> run = std::async(std::launch::async, [&, ctx = ctx] {
    return platform::RunProcess(ctx, Kestrom(), args);
  });
  ipc::Client client(sock);
  while (run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (client.GetStatus().ok()) break;
  }
  cancel();
  platform::RunResult r = run.get();
  platform::SetEnv("KESTROM_PIPE", "");
  platform::SetEnv("KESTROM_EVENTLOG_DIR", "");
  (void)platform::RemoveFile(sock);  // the killed agent left its socket
  EXPECT_NE(r.output.find("service running (version 1.2.3)"), std::string::npos) << r.output;
  return r;
}

class KestromBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in netsh and powershell come first on the search path, so
    // the POSIX build's plain tool names find them; the Windows build finds
    // them at the system paths.
    old_path_ = platform::GetEnv("PATH").value_or("");
    platform::SetEnv("PATH", testing::fakefw::ToolDir() + platform::kPathListSeparator + old_path_);
    if (std::string(platform::kOSName) == "windows") {
      tools_ = std::make_unique<testing::SystemStandIns>();
      tools_->PlaceFirewallTools(testing::fakefw::ToolDir());
      // simulate writes through the firewall's COM classes.
      tools_->PlaceFirewallCom();
    }
  }
  void TearDown() override {
    tools_.reset();
    platform::SetEnv("PATH", old_path_);
  }
  std::string old_path_;
  std::unique_ptr<testing::SystemStandIns> tools_;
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
  // Compared exactly: these are not the version role but service mode.
  // On Windows, started from a user's session, that is the one-step
  // installer, which would install the service into the test's prefix; the
  // POSIX build checks the dispatch.
  if (std::string(platform::kOSName) == "windows") return;
  for (const char* arg : {"VERSION", "help"}) {
    platform::RunResult r = RunServiceModeUntilUp({arg});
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
      // NLA: the 4625s carry no address, the 140s do; each attempt counts once.
      {{"simulate", "-nla"}, 0,
       "simulation complete: 6 attempts from 203.0.113.10 -> banned CIDRs: [203.0.113.0/24]"},
      {{"simulate", "-nla", "-attempts", "4"}, 1,
       "simulation complete: 4 attempts from 203.0.113.10 -> banned CIDRs: []"},
      {{"simulate", "-nla", "-ip", "fe80::1%3"}, 1,
       "simulation complete: 6 attempts from fe80::1%3 -> banned CIDRs: []"},
      {{"simulate", "-nla", "-ip", "</Data><Data Name='IPString'>198.51.100.1"}, 1,
       "simulation complete: 6 attempts from </Data><Data Name='IPString'>198.51.100.1 -> "
       "banned CIDRs: []"},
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
  FakeFirewall fw("simulate-nla");
  platform::RunResult r = RunKestrom({"simulate", "-nla"});
  EXPECT_NE(r.output.find("nla: 6 attempts logged as event 140 with the address and 4625 without; "
                          "6 counted\n"),
            std::string::npos)
      << r.output;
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

#ifdef _WIN32
// Console commands run from a copy outside the installation folder (the
// download, right after install) read and write the installed service's
// files, found through the real service manager, and say so.
TEST_F(KestromBinaryTest, ConsoleCommandsUseTheInstalledServicesFolder) {
  namespace fs = std::filesystem;
  auto u8 = [](const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); };
  const std::string root = platform::JoinPath(platform::ExecutableDir(), "installed-folder-test");
  fs::remove_all(u8(root));
  const std::string installed = platform::JoinPath(root, "Program Files\\Brakmor");
  const std::string downloads = platform::JoinPath(root, "Downloads");
  fs::create_directories(u8(installed));
  fs::create_directories(u8(downloads));
  const std::string copy = platform::JoinPath(downloads, "kestrom.exe");
  fs::copy_file(u8(Kestrom()), u8(copy));

  state::Snapshot snap;
  snap.PolicyVersion = 7;
  snap.Bans = std::vector<state::BanEntry>{{"203.0.113.0/24", "rdp", 1, 0},
                                           {"198.51.100.0/24", "rdp", 1, 0}};
  ASSERT_TRUE(state::Store(platform::JoinPath(installed, state::kFileName)).Save(snap).ok());

  auto scm = platform::ConnectServiceManager(true);
  ASSERT_TRUE(scm.ok()) << scm.error().message();
  ASSERT_TRUE(platform::IsServiceNotFound((*scm)->QueryState("BrakmorKestrom").error()))
      << "a service named BrakmorKestrom already exists in this prefix";
  platform::ServiceDefinition registration;
  registration.name = "BrakmorKestrom";
  registration.display_name = "Brakmor Kestrom";
  registration.command_line = "\"" + platform::JoinPath(installed, "kestrom.exe") + "\"";
  ASSERT_TRUE((*scm)->Create(registration).ok());
  struct Cleanup {
    platform::ServiceManager& m;
    ~Cleanup() { (void)m.Delete("BrakmorKestrom"); }
  } cleanup{**scm};

  auto run = [&](const std::vector<std::string>& args) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(120));
    platform::RunResult r = platform::RunProcess(ctx, copy, args);
    cancel();
    return r;
  };
  const std::string note = "note: using the installed service's data folder " + installed + "\n";
  platform::RunResult r = run({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.rfind(note, 0), 0u) << r.output;
  EXPECT_NE(r.output.find("  policy version: 7\n  active bans: 2\n"), std::string::npos) << r.output;

  r = run({"autorestart", "off"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.rfind(note, 0), 0u) << r.output;
  EXPECT_TRUE(platform::FileExists(platform::JoinPath(installed, "tray_settings.json")));
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(downloads, "tray_settings.json")));
  EXPECT_TRUE(agent::loadTraySettings(installed).auto_restart_disabled);
}
#endif

}  // namespace
}  // namespace kestrom
