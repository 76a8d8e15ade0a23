#include <gtest/gtest.h>

#include <filesystem>

#include "base/util.h"
#include "build_settings.h"
#include "kestrom/roles.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "state/state.h"
#include "testing/scratch_dir.h"

namespace kestrom::app {
namespace {

namespace fs = std::filesystem;

ports::Map RDP(std::vector<int64_t> p, bool unknown) {
  ports::Map m;
  m["rdp"] = ports::Detected{"rdp", std::move(p), unknown};
  return m;
}

platform::ServiceQuery Installed(uint32_t state) {
  platform::ServiceQuery q;
  q.manager = q.installed = true;
  q.state = state;
  return q;
}

// Console commands follow the installed service's folder when there is
// one (and it exists), else they use their own.
TEST(ConsoleDataDirTest, Table) {
  const std::string root = platform::JoinPath(::kestrom::testing::TestScratchDir(), "console-data-dir");
  const std::string installed = platform::JoinPath(root, "Program Files\\Brakmor");
  const std::string own = platform::JoinPath(root, "Downloads");
  fs::create_directories(installed);
  fs::create_directories(own);
  auto config = [](std::string cmd) {
    return [cmd]() -> base::Result<std::string> { return cmd; };
  };
  auto none = []() -> base::Result<std::string> { return base::Error::New("not installed"); };
  EXPECT_EQ(installedDataDir(own, none), own);
  EXPECT_EQ(installedDataDir(own, config("\"" + installed + "\\kestrom.exe\"")), installed);
  EXPECT_EQ(installedDataDir(own, config(installed + "\\kestrom.exe")), installed);
  // Its own folder: nothing to say.
  EXPECT_EQ(installedDataDir(own, config("\"" + own + "\\kestrom.exe\"")), own);
  // A service whose folder is gone, or a command line without a folder.
  EXPECT_EQ(installedDataDir(own, config("\"" + root + "\\gone\\kestrom.exe\"")), own);
  EXPECT_EQ(installedDataDir(own, config("kestrom.exe")), own);
  EXPECT_EQ(installedDataDir(own, config("")), own);
}

TEST(StatusTest, PrintsStateFilePortsAndServiceState) {
  const std::string dir = ::kestrom::testing::TestScratchDir();
  const std::string path = platform::JoinPath(dir, state::kFileName);

  state::Snapshot with_bans;
  with_bans.PolicyVersion = 12;
  // Entries are counted as stored, the expired one too.
  with_bans.Bans = std::vector<state::BanEntry>{{"203.0.113.0/24", "rdp", 1, 0},
                                                {"198.51.100.0/24", "rdp", 1, 2}};
  platform::ServiceQuery no_manager;
  platform::ServiceQuery missing;
  missing.manager = true;

  const std::string head = std::string("Brakmor kestrom ") + build::kVersion + "\n";
  struct Case {
    const char* name;
    std::optional<state::Snapshot> snap;  // none: no state.json
    ports::Map ports;
    platform::ServiceQuery query;
    std::string want;
  } cases[] = {
      {"fresh machine", std::nullopt, RDP({3389}, true), missing,
       head + "  RDP port(s): 3389 (rdp_port_unknown)\n  policy version: 0\n  active bans: 0\n"
              "  service state: not installed\n"},
      {"two ports, running", with_bans, RDP({3389, 3390}, false), Installed(4),
       head + "  RDP port(s): 3389,3390\n  policy version: 12\n  active bans: 2\n"
              "  service state: running\n"},
      {"paused service", with_bans, RDP({3389}, false), Installed(7),
       head + "  RDP port(s): 3389\n  policy version: 12\n  active bans: 2\n"
              "  service state: unknown\n"},
      {"stop pending", with_bans, RDP({3389}, false), Installed(3),
       head + "  RDP port(s): 3389\n  policy version: 12\n  active bans: 2\n"
              "  service state: stop_pending\n"},
      {"no service manager", with_bans, ports::Map{}, no_manager,
       head + "  RDP port(s): \n  policy version: 12\n  active bans: 2\n"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.snap) {
      state::Store store(path);
      ASSERT_TRUE(store.Save(*c.snap).ok());
    }
    std::string out;
    EXPECT_EQ(statusReport(dir, c.ports, [&] { return c.query; }, out), 0) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(StatusTest, UnreadableStateFileFailsWithOneLine) {
  const std::string dir = ::kestrom::testing::TestScratchDir();
  const std::string path = platform::JoinPath(dir, state::kFileName);
  for (const std::string& content : {std::string("{\"bans\": [tru"), std::string("[]"),
                                     std::string(100000, '{')}) {
    ASSERT_TRUE(platform::WriteFileAtomic(path, content).ok());
    std::string out;
    bool queried = false;
    EXPECT_EQ(statusReport(dir, RDP({3389}, false),
                           [&] {
                             queried = true;
                             return Installed(4);
                           },
                           out),
              1);
    EXPECT_TRUE(base::HasPrefix(out, "status: cannot read state: ")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(queried);
  }
}

// The protection lines: "protected" only when the running service says so;
// its warnings one per line; without an answer, what the console can read
// itself, never "protected".
TEST(StatusTest, ProtectionLines) {
  ipc::Protection bad;
  bad.state = "not_enforced";
  bad.warnings = {"not enforced: the Public profile's firewall is off",
                  "detection stopped: Security log"};
  ipc::Protection good;
  good.is_protected = true;
  good.state = "protected";
  auto answer = [](std::optional<ipc::Protection> p) {
    ipc::Status st;
    st.protection = std::move(p);
    return [st] { return base::Result<ipc::Status>(st); };
  };
  auto no_answer = [] {
    return base::Result<ipc::Status>(base::Error::New("dial: connection refused"));
  };
  platform::FirewallProfiles off;
  off.service = platform::FirewallServiceState::kRunning;
  off.profiles = {{"Domain", false, true}, {"Private", false, true}, {"Public", true, false}};
  platform::FirewallProfiles on = off;
  on.profiles[2].enabled = true;
  auto audited = [] { return base::Result<platform::LogonAuditPolicy>(platform::LogonAuditPolicy{true, true}); };
  auto unaudited = [] { return base::Result<platform::LogonAuditPolicy>(platform::LogonAuditPolicy{true, false}); };
  struct Case {
    const char* name;
    std::function<base::Result<ipc::Status>()> ask;
    platform::FirewallProfiles fw;
    std::function<base::Result<platform::LogonAuditPolicy>()> audit;
    std::string want;
  } cases[] = {
      {"service protects", answer(good), off, unaudited, "  protection: protected\n"},
      {"service does not", answer(bad), on, audited,
       "  protection: NOT PROTECTED (not_enforced)\n"
       "    not enforced: the Public profile's firewall is off\n"
       "    detection stopped: Security log\n"},
      {"no service, firewall off, auditing off", no_answer, off, unaudited,
       "  protection: unknown (the service does not answer: dial: connection refused)\n"
       "    not enforced: the Public profile's firewall is off\n"
       "    failed logons not audited: Logon failure auditing is off\n"},
      {"older service", answer(std::nullopt), on, audited,
       "  protection: not reported by this service version\n"
       "    firewall: rules would be enforced\n"
       "    failed logons audited\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(protectionReport(c.ask, [&] { return c.fw; }, c.audit, out), 0) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrom::app
