#include "singleinstance/uisessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/process/named_objects.h"
#include "singleinstance/singleinstance.h"
#include "testing/child/child.h"
#include "testing/scratch_dir.h"

namespace kestrom::singleinstance {
namespace {

namespace fs = std::filesystem;
using testing::Child;

const std::string kExe = kestromImageName();

TEST(ImageFamilyTest, Table) {
  const std::string dir = R"(C:\Program Files\Brakmor)";
  struct Case {
    std::string directory;
    std::string image;
    bool want;
  };
  const Case cases[] = {
      {dir, dir + "\\" + kExe, true},
      {dir, R"(c:\program files\BRAKMOR\)" + base::ToLowerASCII(kExe), true},
      {dir, dir + "\\" + kExe + ".old", true},
      {dir, dir + "\\" + kExe + ".new", true},
      {dir, dir + "\\" + kExe + ".bad", true},
      {dir, dir + "\\" + kExe + ".", true},
      {dir, dir + "\\" + kExe + "x", false},
      {dir, dir + "\\old." + kExe, false},
      {dir, dir + "\\tray.exe", false},
      {dir, R"(C:\Temp\)" + kExe, false},
      {dir, dir + "\\sub\\" + kExe, false},
      {dir, kExe, false},
      {"", dir + "\\" + kExe, false},
      {dir, "", false},
      {"/opt/brakmor", "/opt/brakmor/" + kExe, true},
      {"/opt/brakmor", "/opt/brakmor/" + kExe + ".old", true},
      {"/opt/brakmor", "/opt/other/" + kExe, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestromImageFamily(c.directory, c.image), c.want) << c.directory << " / " << c.image;
  }
}

// A machine with sessions of several users, scripted.
struct FakeMachine {
  struct Proc {
    std::optional<uint32_t> session;
    std::string image;
    std::optional<std::vector<std::string>> args;  // nullopt: unreadable
  };
  std::string exe = R"(C:\Program Files\Brakmor\)" + kExe;
  uint32_t own = 500;
  std::map<uint32_t, Proc> procs;
  bool snapshot_fails = false;
  std::set<uint32_t> terminated;

  base::Result<std::vector<platform::SessionInfo>> sessions = std::vector<platform::SessionInfo>{};
  std::optional<uint32_t> console;
  std::set<uint32_t> users;               // sessions with a logged-on user
  std::map<uint32_t, std::string> fails;  // session -> start error text
  std::vector<std::pair<uint32_t, platform::UserProcess>> started;

  SessionSystem sys() {
    SessionSystem s;
    s.ExecutablePath = [this] { return exe; };
    s.CurrentProcessId = [this] { return own; };
    s.ProcessIds = [this]() -> base::Result<std::vector<uint32_t>> {
      if (snapshot_fails) return base::Error::New("snapshot failed");
      std::vector<uint32_t> ids;
      for (const auto& [pid, p] : procs) ids.push_back(pid);
      return ids;
    };
    s.TerminateIf = [this](uint32_t pid, bool,
                           const std::function<bool(const platform::ProcessFacts&)>& decide) {
      auto it = procs.find(pid);
      if (it == procs.end()) return false;
      platform::ProcessFacts f;
      f.pid = pid;
      f.session = it->second.session;
      f.image = it->second.image;
      f.args = it->second.args;
      if (!decide(f)) return false;
      terminated.insert(pid);
      return true;
    };
    s.EnumerateSessions = [this] { return sessions; };
    s.ActiveConsoleSession = [this] { return console; };
    s.StartAsSessionUser = [this](uint32_t session, const platform::UserProcess& p) {
      if (!users.count(session)) return platform::ErrNoSessionUser();
      if (fails.count(session)) return base::Error::New(fails[session]);
      started.emplace_back(session, p);
      return base::Error();
    };
    return s;
  }
};

struct Lines {
  std::vector<std::string> lines;
  base::Logf logf() {
    return base::Logf([this](const std::string& l) { lines.push_back(l); });
  }
};

TEST(KillUISessionsTest, EndsCopiesOfTheFolderInUserSessions) {
  FakeMachine m;
  const std::string dir = R"(C:\Program Files\Brakmor\)";
  m.procs = {
      {0, {0, dir + kExe}},                                   // the idle process
      {4, {0, dir + kExe}},                                   // the service itself, session 0
      {500, {1, dir + kExe}},                                 // this helper
      {601, {1, dir + kExe, {{"--tray"}}}},                     // tray, session 1
      {602, {2, dir + base::ToLowerASCII(kExe), {{"gui"}}}},    // app window, session 2
      {603, {2, R"(c:\PROGRAM FILES\brakmor\)" + kExe + ".old", {{"--gui"}}}},  // app window on the old build
      {604, {1, R"(D:\elsewhere\)" + kExe}},                  // a copy in another folder
      {605, {1, dir + "notepad.exe"}},
      {606, {std::nullopt, dir + kExe}},                      // session cannot be read
      {607, {3, ""}},                                         // image cannot be read
  };
  Lines log;
  // Session 2 had an app window open: it is opened again after the update.
  EXPECT_EQ(killKestromUISessions(log.logf(), m.sys()), std::vector<uint32_t>{2});
  EXPECT_EQ(m.terminated, (std::set<uint32_t>{601, 602, 603}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "update: stopping UI copy pid 601 (session 1)",
                           "update: stopping UI copy pid 602 (session 2)",
                           "update: stopping UI copy pid 603 (session 2)",
                       }));

  // Without a log function the same copies end, silently.
  FakeMachine quiet = m;
  quiet.terminated.clear();
  killKestromUISessions(base::Logf(), quiet.sys());
  EXPECT_EQ(quiet.terminated, (std::set<uint32_t>{601, 602, 603}));
}

TEST(LaunchWindowTest, ReopensAsTheSessionsUser) {
  FakeMachine m;
  m.users = {1, 2};
  m.fails = {{2, "access is denied"}};
  Lines log;
  EXPECT_TRUE(launchWindowInSession(1, m.exe, log.logf(), m.sys()));
  EXPECT_FALSE(launchWindowInSession(2, m.exe, log.logf(), m.sys()));
  EXPECT_FALSE(launchWindowInSession(3, m.exe, log.logf(), m.sys()));  // nobody logged on
  ASSERT_EQ(m.started.size(), 1u);
  EXPECT_EQ(m.started[0].first, 1u);
  EXPECT_EQ(m.started[0].second.command_line, "\"" + m.exe + "\" --gui");
  EXPECT_EQ(m.started[0].second.desktop, "winsta0\\default");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"update: reopened the app window in session 1",
                                                 "update: reopen the app window in session 2: access is denied"}));
}

TEST(KillUISessionsTest, NothingWithoutExecutableOrSnapshot) {
  FakeMachine m;
  m.procs = {{601, {1, m.exe}}};
  m.exe = "";
  killKestromUISessions(base::Logf(), m.sys());
  EXPECT_TRUE(m.terminated.empty());

  FakeMachine n;
  n.procs = {{601, {1, n.exe}}};
  n.snapshot_fails = true;
  killKestromUISessions(base::Logf(), n.sys());
  EXPECT_TRUE(n.terminated.empty());
}

TEST(LaunchTrayTest, Table) {
  using S = platform::SessionInfo;
  struct Case {
    const char* what;
    base::Result<std::vector<S>> sessions;
    std::optional<uint32_t> console;
    std::set<uint32_t> users;
    std::map<uint32_t, std::string> fails;
    std::vector<uint32_t> want_started;
    std::vector<std::string> want_log;
  };
  const std::vector<Case> cases = {
      {"two users",
       std::vector<S>{{0, false}, {1, true}, {2, true}, {3, false}},
       1,
       {1, 2, 3},
       {},
       {1, 2},
       {"update: launched tray in session 1", "update: launched tray in session 2"}},
      {"active session without a user token is skipped silently",
       std::vector<S>{{1, true}, {2, true}},
       std::nullopt,
       {2},
       {},
       {2},
       {"update: launched tray in session 2"}},
      {"failed start is logged, then the console session is tried",
       std::vector<S>{{2, true}},
       1,
       {1, 2},
       {{2, "Access is denied"}},
       {1},
       {"update: launch tray in session 2: Access is denied", "update: launched tray in session 1"}},
      {"enumeration fails: console session",
       base::Error::New("enumerate sessions: not supported"),
       1,
       {1},
       {},
       {1},
       {"update: launched tray in session 1"}},
      {"nobody logged on anywhere", std::vector<S>{{1, true}}, 1, {}, {}, {}, {}},
      {"no console session", std::vector<S>{}, std::nullopt, {1}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.sessions = c.sessions;
    m.console = c.console;
    m.users = c.users;
    m.fails = c.fails;
    Lines log;
    launchTrayInActiveSessions(log.logf(), m.sys());
    std::vector<uint32_t> started;
    for (const auto& [session, p] : m.started) {
      started.push_back(session);
      EXPECT_EQ(p.application, m.exe);
      EXPECT_EQ(p.command_line, "\"" + m.exe + "\" --tray");
      EXPECT_EQ(p.working_dir, R"(C:\Program Files\Brakmor)");
      EXPECT_EQ(p.desktop, "winsta0\\default");
    }
    EXPECT_EQ(started, c.want_started) << c.what;
    EXPECT_EQ(log.lines, c.want_log) << c.what;
  }
}

TEST(LaunchTrayTest, NothingWithoutExecutablePath) {
  FakeMachine m;
  m.exe = "";
  m.sessions = std::vector<platform::SessionInfo>{{1, true}};
  m.console = 1;
  m.users = {1};
  launchTrayInActiveSessions(base::Logf(), m.sys());
  EXPECT_TRUE(m.started.empty());
}

// Real processes: copies of a program named like the executable (and an
// archived build of it) in one folder end; the same program in another
// folder, or under another name, keeps running.
TEST(KillUISessionsTest, RealProcesses) {
  const fs::path root = fs::path(::kestrom::testing::TestScratchDir()) / "uicopies";
  fs::create_directories(root / "install");
  fs::create_directories(root / "elsewhere");
  const fs::path probe = fs::path(platform::ExecutableDir()) /
                         (std::string("singleinstance_probe") + platform::kExeSuffix);
  const fs::path in_dir = root / "install" / kExe;
  const fs::path archived = root / "install" / (kExe + ".old");
  const fs::path other_name = root / "install" / (std::string("helper") + platform::kExeSuffix);
  const fs::path other_dir = root / "elsewhere" / kExe;
  for (const auto& p : {in_dir, archived, other_name, other_dir}) fs::copy_file(probe, p);

  std::map<std::string, std::unique_ptr<Child>> copies;
  for (const auto& p : {in_dir, archived, other_name, other_dir}) {
    auto c = Child::Start(p.string(), {"idle"});
    ASSERT_NE(c, nullptr) << p;
    ASSERT_TRUE(c->WaitForLine("idle"));
    copies[p.filename().string() + "@" + p.parent_path().filename().string()] = std::move(c);
  }
  auto session = platform::ProcessSessionId(copies.begin()->second->pid());
  if (session.value_or(0) == 0) GTEST_SKIP() << "test processes run in session 0";

  SessionSystem sys = RealSessions();
  // As if this process were the executable in the install folder.
  sys.ExecutablePath = [&] { return in_dir.string(); };
  Lines log;
  killKestromUISessions(log.logf(), sys);

  const std::string in_key = kExe + "@install";
  const std::string old_key = kExe + ".old@install";
  EXPECT_NE(copies[in_key]->Wait(), 3);
  EXPECT_NE(copies[old_key]->Wait(), 3);
  std::set<std::string> want_log = {
      base::Sprintf("update: stopping UI copy pid %d (session %d)", copies[in_key]->pid(), *session),
      base::Sprintf("update: stopping UI copy pid %d (session %d)", copies[old_key]->pid(), *session),
  };
  EXPECT_EQ(std::set<std::string>(log.lines.begin(), log.lines.end()), want_log);
  for (const auto& [key, c] : copies) {
    if (key == in_key || key == old_key) continue;
    EXPECT_TRUE(platform::ProcessAlive(c->pid())) << key;
    c->CloseStdin();
    EXPECT_EQ(c->Wait(), 3) << key;
  }
}

// The real session calls: a tray started as the user of the console
// session (the one session Wine has). The POSIX stand-in has no sessions.
TEST(LaunchTrayTest, RealConsoleSession) {
  std::optional<uint32_t> console = platform::ActiveConsoleSession();
  if (!console) GTEST_SKIP() << "no terminal-services sessions on this system";

  const fs::path dir = fs::path(::kestrom::testing::TestScratchDir()) / "traylaunch";
  fs::create_directories(dir);
  const fs::path exe = dir / kExe;
  fs::copy_file(fs::path(platform::ExecutableDir()) /
                    (std::string("singleinstance_probe") + platform::kExeSuffix),
                exe);
  auto launched = platform::NamedEvent::Open("Local\\BrakmorKestrom-probe-launched");
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  ASSERT_TRUE(launched->Reset().ok());

  SessionSystem sys = RealSessions();
  sys.ExecutablePath = [&] { return exe.string(); };
  Lines log;
  launchTrayInActiveSessions(log.logf(), sys);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back(), base::Sprintf("update: launched tray in session %d", *console));
  // The copy started with "--tray" signals that it ran.
  EXPECT_EQ(launched->Wait(120000), platform::WaitResult::kSignaled);
}

}  // namespace
}  // namespace kestrom::singleinstance
