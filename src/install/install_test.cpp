// Installation: the pure logic as tables, the commands' flows against a
// scripted service manager (both builds), and in the Windows build a full
// install/uninstall round trip against Wine's real service manager,
// registry and shell links.
#include "install/install.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/util.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/system/env_vars.h"
#include "platform/system/registry.h"
#include "testing/scratch_dir.h"
#include "testing/service/service_wait.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrom::install {
namespace {

namespace fs = std::filesystem;

// Paths travel as UTF-8 text; std::filesystem on Windows would read a plain
// string in the ANSI code page.
fs::path U8Path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
// The reverse of U8Path. Its one caller is ScriptRun::ImageName, which exists in the Windows build
// alone, so the attribute keeps the other build from warning about an unused function.
[[maybe_unused]] std::string Utf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
// `name` inside the running test's scratch folder under the system temp
// folder (never the working folder, which is in the build tree).
std::string Abs(const std::string& name) { return platform::JoinPath(kestrom::testing::TestScratchDir(), name); }

using platform::RecoveryAction;
using platform::RecoveryActions;
using platform::ServiceState;

// ------------------------------------------------------------ pure logic

TEST(SameExecutableTest, Table) {
  // `configured` is a command line as the service manager stores it, perhaps quoted and with
  // arguments; `exe` is a plain path. The two parameters of sameExecutable are therefore not
  // interchangeable.
  struct Case {
    std::string configured, exe;
    bool same;
  };
  // The rows fix what counts as one program. An outer pair of quotes, the blanks around it and
  // arguments after the closing quote are dropped; letter case is ignored; slashes, dots and
  // doubled separators are normalised. Text without quotes is taken whole: the first row holds a
  // blank in "Program Files" and must not be cut there. Another drive, another folder or an extra
  // suffix such as ".old" makes a different program.
  const Case cases[] = {
      {"C:\\Program Files\\Brakmor\\kestrom.exe", "C:\\Program Files\\Brakmor\\kestrom.exe", true},
      {"\"C:\\Program Files\\Brakmor\\kestrom.exe\"", "C:\\Program Files\\Brakmor\\kestrom.exe",
       true},
      {"  \"C:\\Program Files\\Brakmor\\kestrom.exe\" --flag ", "C:\\Program Files\\Brakmor\\kestrom.exe",
       true},
      {"c:\\PROGRAM FILES\\brakmor\\KESTROM.EXE", "C:\\Program Files\\Brakmor\\kestrom.exe", true},
      {"C:/Program Files/Brakmor/./kestrom.exe", "C:\\Program Files\\Brakmor\\kestrom.exe", true},
      {"C:\\Program Files\\x\\..\\Brakmor\\\\kestrom.exe", "C:\\Program Files\\Brakmor\\kestrom.exe",
       true},
      // Non-ASCII letters differing in case.
      {"C:\\\xc3\x89T\xc3\x89\\\xd0\x96\\kestrom.exe", "c:\\\xc3\xa9t\xc3\xa9\\\xd0\xb6\\kestrom.exe",
       true},
      {"C:\\Program Files\\Brakmor\\kestrom.exe", "D:\\Program Files\\Brakmor\\kestrom.exe", false},
      {"C:\\Program Files\\Brakmor\\kestrom.exe", "C:\\Downloads\\kestrom.exe", false},
      {"C:\\Program Files\\Brakmor\\kestrom.exe.old", "C:\\Program Files\\Brakmor\\kestrom.exe",
       false},
      // An unterminated quote is compared as it stands.
      {"\"C:\\Brakmor\\kestrom.exe", "C:\\Brakmor\\kestrom.exe", false},
      {"", "C:\\Brakmor\\kestrom.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameExecutable(c.configured, c.exe), c.same) << c.configured << " vs " << c.exe;
  }
}

TEST(CleanPathTest, Table) {
  // Cleaning works on the text alone; none of these paths has to exist. A ".." cannot climb above
  // a drive root, so "C:\..\..\a" ends as "C:\a". In a relative path the surplus stays: in
  // "a\..\..\b" the first ".." cancels "a" and the second is kept, giving "..\b". A trailing
  // separator goes unless it is the root itself, and empty input becomes ".".
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\a\\b\\..\\c\\", "C:\\a\\c"},
      {"C:\\..\\..\\a", "C:\\a"},
      {"C:/a//b/./c", "C:\\a\\b\\c"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ServiceCommandLineTest, QuotedOnlyWithBlanks) {
  // No blank, no quotes: sameExecutable accepts both forms, so either can be stored without a
  // later install seeing a moved executable.
  EXPECT_EQ(serviceCommandLine("C:\\Brakmor\\kestrom.exe"), "C:\\Brakmor\\kestrom.exe");
  EXPECT_EQ(serviceCommandLine("C:\\Program Files\\Brakmor\\kestrom.exe"),
            "\"C:\\Program Files\\Brakmor\\kestrom.exe\"");
  // The quotes come from the blank; "&" and "%" pass through unescaped, because the text is handed
  // to the service manager and not to a shell.
  EXPECT_EQ(serviceCommandLine("C:\\A&B 100%\\kestrom.exe"), "\"C:\\A&B 100%\\kestrom.exe\"");
  // In this literal "\t" is a tab character followed by "here", so the case shows that a tab
  // counts as a blank and forces the quotes too.
  EXPECT_EQ(serviceCommandLine("C:\\Tab\there\\kestrom.exe"), "\"C:\\Tab\there\\kestrom.exe\"");
}

TEST(RecoveryForTest, BothSettings) {
  // The argument is the auto_restart_disabled setting, so false means that restarts are wanted.
  // This list has three actions and the disabled one has a single action; FakeScm::SetRecovery
  // relies on that difference to name the call it records, so a change in the number of actions
  // must be followed there.
  EXPECT_EQ(recoveryFor(false),
            (RecoveryActions{{{RecoveryAction::Type::kRestart, 5000},
                              {RecoveryAction::Type::kRestart, 10000},
                              {RecoveryAction::Type::kRestart, 30000}},
                             86400,
                             true,
                             60000}));
  // Disabled is expressed as one explicit kNone action. An empty action list would not compare
  // equal to this value.
  EXPECT_EQ(recoveryFor(true),
            (RecoveryActions{{{RecoveryAction::Type::kNone, 0}}, 0, false, 60000}));
}

TEST(TokenPrefixTest, Table) {
  // Eight letters is the limit: twelve letters are cut to the first eight, while three letters and
  // the empty string come back unchanged. cmdInstall prints this prefix in its "enrolling (...)"
  // line, so the limit also bounds how much of a token reaches the output.
  EXPECT_EQ(tokenPrefix("abcdefghijkl"), "abcdefgh");
  EXPECT_EQ(tokenPrefix("abc"), "abc");
  EXPECT_EQ(tokenPrefix(""), "");
  // Letters, not bytes: a multi-byte letter is never cut in half.
  EXPECT_EQ(tokenPrefix("\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96"),
            "\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96");
}

TEST(InstallFlagsTest, Table) {
  // For a row with `ok` false, `want` stays empty and is not looked at; what is checked instead is
  // the usage text.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    InstallFlags want;
  };
  const Case cases[] = {
      {{}, true, {"", "", ""}},
      {{"-token", "T", "-claim", "C"}, true, {"T", "C", ""}},
      {{"-endpoint", "https://e"}, true, {"", "", "https://e"}},
      {{"--server=https://s", "-endpoint", "https://e"}, true, {"", "", "https://s"}},
      {{"-token", ""}, true, {"", "", ""}},
      {{"-bogus"}, false, {}},
      {{"-token"}, false, {}},
      {{"stray"}, false, {}},
      {{"-token", "T", "stray"}, false, {}},
  };
  for (const Case& c : cases) {
    std::string errors;
    // The parser reports through this callback and does not print by itself, so the messages can
    // be collected here; cmdInstall's messages reach the Harness as `errors` in the same way.
    auto got = parseInstallFlags(c.args, [&](const std::string& s) { errors += s; });
    ASSERT_EQ(got.ok(), c.ok) << ::testing::PrintToString(c.args);
    // A rejected parse must have explained itself, and the loop moves on here because `got` holds
    // no value that could be read below.
    if (!c.ok) {
      EXPECT_NE(errors.find("Usage of install:"), std::string::npos) << errors;
      continue;
    }
    EXPECT_EQ(got->token, c.want.token);
    EXPECT_EQ(got->claim, c.want.claim);
    EXPECT_EQ(got->server, c.want.server);
  }
}

TEST(UninstallerTest, ExactText) {
  // The script is compared byte for byte, so a change to uninstallerText must be repeated here.
  // "neq 0" after the uninstall also catches negative statuses, which "if errorlevel 1" would let
  // through. The wait loop counts its looks at the registry key: ping with two echoes pauses about
  // a second, and the sixtieth look that still finds the key gives up, hence "after a minute". The
  // files are deleted by a separate process started in %TEMP%, since the running script lies in
  // the folder to be removed.
  const std::string want =
      "@echo off\n"
      "REM Brakmor - uninstaller (created automatically during install).\n"
      "REM Double-click to remove the agent, its service and firewall rules.\n"
      "net session >nul 2>&1\n"
      "if %errorlevel% neq 0 (\n"
      "  powershell -NoProfile -Command \"Start-Process -Verb RunAs -FilePath '%~f0'\"\n"
      "  exit /b\n"
      ")\n"
      "echo Uninstalling Brakmor...\n"
      "\"%~dp0kestrom.exe\" uninstall\n"
      "if %errorlevel% neq 0 goto failed\n"
      "set /a BRAKMOR_WAIT=0\n"
      ":wait\n"
      "\"%SystemRoot%\\System32\\reg.exe\" query "
      "\"HKLM\\SYSTEM\\CurrentControlSet\\Services\\BrakmorKestrom\" >nul 2>&1\n"
      "if errorlevel 1 goto removed\n"
      "set /a BRAKMOR_WAIT+=1\n"
      "if %BRAKMOR_WAIT% geq 60 goto still_there\n"
      "\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul\n"
      "goto wait\n"
      ":removed\n"
      "echo Removing files...\n"
      "set \"BRAKMOR_DIR=%~dp0\"\n"
      "start \"\" /d \"%TEMP%\" powershell -NoProfile -WindowStyle Hidden -Command \"Start-Sleep 2; "
      "$d = $env:BRAKMOR_DIR; foreach ($n in @('kestrom.exe','kestrom.exe.new','kestrom.exe.old',"
      "'kestrom.exe.bad','kestrom.exe.tmp','state.json','state.json.bad','state.json.tmp',"
      "'creds.dat','creds.dat.tmp','enrolled.marker','enrolled.marker.tmp','tray_settings.json',"
      "'tray_settings.json.tmp','brakmor-kestrom-protected.ico','Uninstall Brakmor.cmd')) { "
      "Remove-Item -LiteralPath (Join-Path $d $n) -Force -ErrorAction SilentlyContinue }; "
      "Get-ChildItem -LiteralPath $d -Force | Where-Object { $_.Name -match "
      "'^(kestrom\\.exe|state\\.json|creds\\.dat|enrolled\\.marker|tray_settings\\.json)"
      "\\.tmp-[0-9a-f]{16}$' } | Remove-Item -Force -ErrorAction SilentlyContinue; "
      "if (-not (Get-ChildItem -LiteralPath $d -Force)) { Remove-Item -LiteralPath $d -Force "
      "-ErrorAction SilentlyContinue }\"\n"
      "echo Done. You can close this window.\n"
      "exit /b 0\n"
      ":still_there\n"
      "echo The service is still registered after a minute; nothing was removed. Run this script "
      "again later.\n"
      "pause\n"
      "exit /b 1\n"
      ":failed\n"
      "echo Uninstall failed; the service is still installed and nothing was removed.\n"
      "pause\n"
      "exit /b 1\n";
  EXPECT_EQ(uninstallerText(), want);

  // Written as an ordinary file that replaces an earlier one.
  std::string dir = Abs("uninstaller");
  std::filesystem::create_directories(dir);
  // An earlier script with other contents is put in place first, so the comparison at the end
  // fails if writeUninstaller keeps or appends to an existing file.
  ASSERT_TRUE(platform::WriteFileAtomic(platform::JoinPath(dir, kUninstallerName), "old").ok());
  auto path = writeUninstaller(dir);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, platform::JoinPath(dir, kUninstallerName));
  EXPECT_EQ(platform::ReadFile(*path).value_or(""), want);
}

// ----------------------------------------------------- scripted manager

// A service manager that keeps its services in memory and records calls.
class FakeScm : public platform::ServiceManager {
 public:
  struct Svc {
    platform::ServiceDefinition service_def;
    std::string command_line;
    RecoveryActions recovery;
    ServiceState state = ServiceState::kStopped;
  };
  std::map<std::string, Svc> services;
  // Holds the calls that change something, in order; the queries leave no entry. An entry is added
  // before the call is checked, so a refused attempt shows up as well, and an empty list proves
  // that nothing was even tried.
  std::vector<std::string> calls;
  // A default-constructed error means success. Setting one makes Delete fail and leaves the
  // service in the map.
  base::Error fail_delete;
  base::Error fail_query;  // a non-"missing" failure of every query
  // How many state queries after a Stop still answer kStopPending. With 3, three queries say
  // pending and the fourth says stopped; with 0 the first query already says stopped. The counter
  // is used up by the queries and Stop does not reset it, so a test that stops a service twice has
  // to set it again.
  int stop_polls_until_stopped = 0;
  // What a status query reports besides the state.
  uint32_t process_id = 4242;
  uint32_t stop_wait_hint_ms = 0;
  uint32_t checkpoint = 0;
  bool progress = true;  // the checkpoint advances with every status query
  // Kept beside Svc and filled by both Create and SetDependencies, so it shows the latest list
  // whichever way it was set.
  std::map<std::string, std::vector<std::string>> dependencies;

  // Goes through QueryState, so one status query uses up one of the pending answers and may itself
  // complete the stop.
  base::Result<platform::ServiceProgress> QueryStatus(const std::string& name) override {
    base::Result<ServiceState> st = QueryState(name);
    if (!st.ok()) return st.error();
    platform::ServiceProgress out;
    out.state = *st;
    // A stopped service has no process, as with the real manager. A caller that wants to wait for
    // the process to end must therefore read its id before the service reports stopped.
    out.process_id = *st == ServiceState::kStopped ? 0 : process_id;
    if (*st == ServiceState::kStopPending) {
      out.wait_hint_ms = stop_wait_hint_ms;
      // A caller can tell a slow stop from a stuck one by whether this number moves. With
      // `progress` false it stays where it is, query after query.
      if (progress) ++checkpoint;
      out.checkpoint = checkpoint;
    }
    return out;
  }
  base::Error SetDependencies(const std::string& name,
                              const std::vector<std::string>& deps) override {
    calls.push_back("dependencies " + base::Join(deps, ","));
    if (!services.count(name)) return MissingError();
    dependencies[name] = deps;
    return {};
  }

  static base::Error MissingError();

  base::Error Create(const platform::ServiceDefinition& service_def) override {
    calls.push_back("create " + service_def.command_line);
    if (services.count(service_def.name)) return base::Error::New("exists");
    services[service_def.name] = Svc{service_def, service_def.command_line, {}, ServiceState::kStopped};
    dependencies[service_def.name] = service_def.dependencies;
    return {};
  }
  base::Result<platform::ServiceConfig> QueryConfig(const std::string& name) override {
    if (!fail_query.ok()) return fail_query;
    auto it = services.find(name);
    if (it == services.end()) return MissingError();
    platform::ServiceConfig c;
    c.command_line = it->second.command_line;
    c.display_name = it->second.service_def.display_name;
    return c;
  }
  base::Error SetCommandLine(const std::string& name, const std::string& cmd) override {
    calls.push_back("repoint " + cmd);
    auto it = services.find(name);
    if (it == services.end()) return MissingError();
    it->second.command_line = cmd;
    return {};
  }
  base::Error SetRecovery(const std::string& name, const RecoveryActions& r) override {
    calls.push_back(r.actions.size() == 3 ? "recovery restart" : "recovery none");
    auto it = services.find(name);
    if (it == services.end()) return MissingError();
    it->second.recovery = r;
    return {};
  }
  base::Result<RecoveryActions> QueryRecovery(const std::string& name) override {
    auto it = services.find(name);
    if (it == services.end()) return MissingError();
    return it->second.recovery;
  }
  base::Error Start(const std::string& name) override {
    calls.push_back("start");
    auto it = services.find(name);
    if (it == services.end()) return MissingError();
    it->second.state = ServiceState::kRunning;
    return {};
  }
  base::Error Stop(const std::string& name) override {
    calls.push_back("stop");
    auto it = services.find(name);
    if (it == services.end()) return MissingError();
    it->second.state = ServiceState::kStopPending;
    return {};
  }
  base::Result<ServiceState> QueryState(const std::string& name) override {
    if (!fail_query.ok()) return fail_query;
    auto it = services.find(name);
    if (it == services.end()) return MissingError();
    if (it->second.state == ServiceState::kStopPending && stop_polls_until_stopped-- <= 0) {
      it->second.state = ServiceState::kStopped;
    }
    return it->second.state;
  }
  base::Error Delete(const std::string& name) override {
    calls.push_back("delete");
    if (!fail_delete.ok()) return fail_delete;
    services.erase(name);
    return {};
  }
};

base::Error FakeScm::MissingError() {
  // Borrow the stand-in's or the real manager's "does not exist" error so
  // IsServiceNotFound recognises it in both builds.
  static const base::Error err = [] {
    // Asked once and kept for the rest of the run. It works only as long as no service has this
    // name; error() is read without looking whether the query failed.
    auto scm = platform::ConnectServiceManager(false);
    return (*scm)->QueryState("KestromNoSuchServiceAtAll").error();
  }();
  return err;
}

// Everything the commands reach, recorded.
struct Harness {
  // Shared with every View handed out by env.connect. The commands own and destroy their
  // connection, while the services and the recorded calls have to outlive it so that the test can
  // look at them afterwards.
  std::shared_ptr<FakeScm> scm = std::make_shared<FakeScm>();
  // One entry for each line given to env.print. `errors` collects env.print_error separately,
  // which lets a test tell ordinary output from usage text.
  std::vector<std::string> lines;
  std::string errors;
  // Records three ways of starting a program, told apart by their beginning: "runas " for an
  // elevation request, "unelevated " for a start with the user's own token, and no prefix for a
  // plain launch with the rights of the caller.
  std::vector<std::string> launched;
  std::vector<std::string> enrolled;
  // The program and the arguments are kept apart here, not joined with blanks as in `launched`, so
  // a test can check that each argument arrived as one.
  std::vector<std::pair<std::string, std::vector<std::string>>> handed_over;
  std::map<std::string, platform::Shortcut> shortcuts;
  ipc::Settings settings{true, true, "en", "", false};
  base::Error save_error;
  base::Error enroll_error;
  int firewall_clears = 0;
  int sleeps = 0;
  // The clock of the bounded waits: only the injected sleep moves it.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> checked;  // paths whose protection was checked
  std::map<std::string, std::string> writable_by;  // path -> who else may write it
  // The callbacks set in the constructor capture `this`, so a Harness must stay where it was
  // built: copying or moving one would leave the callbacks working on the old object. Copying just
  // the Env is fine while the Harness lives; the copy then records into the same Harness.
  Env env;

  explicit Harness(const std::string& root) {
    fs::remove_all(U8Path(root));
    env.program_files = platform::JoinPath(root, "Program Files");
    env.exe_path = installedExePath(env);
    fs::create_directories(U8Path(env.exe_path).parent_path());
    EXPECT_TRUE(platform::WriteFileAtomic(env.exe_path, "MZ binary").ok());
    env.start_menu_dir = platform::JoinPath(root, "Programs");
    env.desktop_dir = platform::JoinPath(root, "Desktop");
    fs::create_directories(U8Path(env.start_menu_dir));
    fs::create_directories(U8Path(env.desktop_dir));
    env.connect = [this]() -> base::Result<std::unique_ptr<platform::ServiceManager>> {
      // Each connection is a view of the same services.
      struct View : platform::ServiceManager {
        std::shared_ptr<FakeScm> s;
        base::Error Create(const platform::ServiceDefinition& x) override { return s->Create(x); }
        base::Result<platform::ServiceConfig> QueryConfig(const std::string& n) override {
          return s->QueryConfig(n);
        }
        base::Error SetCommandLine(const std::string& n, const std::string& c) override {
          return s->SetCommandLine(n, c);
        }
        base::Error SetRecovery(const std::string& n, const RecoveryActions& r) override {
          return s->SetRecovery(n, r);
        }
        base::Result<RecoveryActions> QueryRecovery(const std::string& n) override {
          return s->QueryRecovery(n);
        }
        base::Error Start(const std::string& n) override { return s->Start(n); }
        base::Error Stop(const std::string& n) override { return s->Stop(n); }
        base::Result<ServiceState> QueryState(const std::string& n) override {
          return s->QueryState(n);
        }
        base::Result<platform::ServiceProgress> QueryStatus(const std::string& n) override {
          return s->QueryStatus(n);
        }
        base::Error SetDependencies(const std::string& n,
                                    const std::vector<std::string>& d) override {
          return s->SetDependencies(n, d);
        }
        base::Error Delete(const std::string& n) override { return s->Delete(n); }
      };
      auto v = std::make_unique<View>();
      v->s = scm;
      return std::unique_ptr<platform::ServiceManager>(std::move(v));
    };
    env.load_settings = [this] { return settings; };
    env.save_settings = [this](const ipc::Settings& s) {
      if (!save_error.ok()) return save_error;
      settings = s;
      return base::Error();
    };
    env.print = [this](const std::string& l) { lines.push_back(l); };
    env.print_error = [this](const std::string& t) { errors += t; };
    env.enroll_token = [this](const std::string& t, const std::string& s, const base::Logf& logf) {
      enrolled.push_back("token " + t + " " + s);
      logf("enrolled as agent-1");
      return enroll_error;
    };
    env.enroll_claim = [this](const std::string& c, const std::string& s, const base::Logf&) {
      enrolled.push_back("claim " + c + " " + s);
      return enroll_error;
    };
    env.launch = [this](const std::string& exe, const std::vector<std::string>& args) {
      launched.push_back(exe + " " + base::Join(args, " "));
      return base::Error();
    };
    env.run_attached = [this](const std::string& exe,
                              const std::vector<std::string>& args) -> base::Result<int> {
      handed_over.emplace_back(exe, args);
      return 7;
    };
    env.run_elevated = [this](const std::string& exe, const std::string& params,
                              const std::string& dir) {
      launched.push_back("runas " + exe + " " + params + " in " + dir);
      return base::Error();
    };
    env.elevated = [] { return true; };
    env.service_answers = [] { return false; };
    env.clear_firewall = [this] { ++firewall_clears; };
    env.write_shortcut = [this](const std::string& lnk, const platform::Shortcut& s) {
      shortcuts[lnk] = s;
      return base::Error();
    };
    env.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      clock += d;
    };
    env.now = [this] { return clock; };
    env.wait_process_exit = [](uint32_t, std::chrono::milliseconds) { return true; };
    env.write_executable = [](const std::string& path, const std::string& bytes) {
      return platform::WriteFileAtomic(path, bytes, platform::WriteOptions{false, 0755});
    };
    env.check_protected = [this](const std::string& path) -> base::Error {
      checked.push_back(path);
      auto it = writable_by.find(path);
      if (it == writable_by.end()) return {};
      return base::Errorf("%q can be changed by %s", path, it->second);
    };
    env.create_protected_folder = [](const std::string& dir) {
      fs::create_directories(U8Path(dir));
      return base::Error();
    };
    env.runs_as_system = [] { return false; };
    env.launch_unelevated = [this](const std::string& exe, const std::vector<std::string>& args) {
      launched.push_back("unelevated " + exe + " " + base::Join(args, " "));
      return base::Error();
    };
  }
  ~Harness() { removeTrayAutostart(); }
};

// Accepts both separators, since the tests run in both builds. A path without a separator comes
// back whole.
std::string Dir(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

// Paths as an administrator may choose them, all of which must survive as
// one program path in the service command line and the shortcuts.
const char* const kAwkwardRoots[] = {
    "install root",
    "install & root 100%",
    "install \xc3\xa9t\xc3\xa9 \xd0\x96",
    "install_'quoted'_root",
};

TEST(InstallCommandTest, FreshInstallPrintsEveryLineInOrder) {
  for (const char* root : kAwkwardRoots) {
    Harness h(Abs(root));
    const std::string exe = h.env.exe_path;
    ASSERT_EQ(cmdInstall({}, h.env), 0);
    EXPECT_EQ(h.lines, (std::vector<std::string>{
                           "service installed and started",
                           "uninstaller written: " + platform::JoinPath(Dir(exe), kUninstallerName),
                           "start-menu shortcut written: " +
                               platform::JoinPath(h.env.start_menu_dir, kShortcutName),
                           "desktop shortcut written: " +
                               platform::JoinPath(h.env.desktop_dir, kShortcutName),
                           "tray icon started (Brakmor)",
                           "opening Brakmor window...",
                       }));
    const FakeScm::Svc& svc = h.scm->services.at(kServiceName);
    EXPECT_EQ(svc.service_def.display_name, "Brakmor Kestrom");
    EXPECT_EQ(svc.service_def.description, "Protects RDP/FTP from bruteforce attacks (Brakmor).");
    EXPECT_EQ(svc.service_def.start_type, platform::ServiceStartType::kAutomatic);
    EXPECT_EQ(svc.service_def.error_control, platform::ServiceErrorControl::kIgnore);
    EXPECT_EQ(svc.command_line, "\"" + exe + "\"");
    EXPECT_EQ(svc.recovery, recoveryFor(false));
    EXPECT_EQ(svc.state, ServiceState::kRunning);
    EXPECT_EQ(h.scm->calls, (std::vector<std::string>{"create \"" + exe + "\"",
                                                      "recovery restart", "start"}));
    // The install runs elevated: tray and window get the user's own token.
    EXPECT_EQ(h.launched, (std::vector<std::string>{"unelevated " + exe + " --tray",
                                                    "unelevated " + exe + " --gui"}));
    EXPECT_TRUE(h.handed_over.empty());
    EXPECT_EQ(h.scm->dependencies.at(kServiceName), (std::vector<std::string>{"MpsSvc"}));

    const platform::Shortcut want{exe, "--gui", Dir(exe), exe, 0, "Brakmor"};
    ASSERT_EQ(h.shortcuts.size(), 2u);
    for (const auto& [lnk, sc] : h.shortcuts) EXPECT_EQ(sc, want) << lnk;

    EXPECT_EQ(platform::RegistryReadStringIn(platform::RegistryRoot::kCurrentUser, kRunKey,
                                             kTrayValue)
                  .value_or("?"),
              "\"" + exe + "\" --tray");
    EXPECT_EQ(platform::RegistryReadString(
                  std::string(platform::kApplicationLogKey) + "\\" + kServiceName,
                  "EventMessageFile")
                  .value_or("?"),
              "%SystemRoot%\\System32\\EventCreate.exe");
    (void)platform::RemoveEventLogSource(kServiceName);
  }
}

TEST(InstallCommandTest, EnrollmentOutcomes) {
  // `first_lines` is compared as a beginning of the output and the lines after it are ignored, so
  // a row lists just what matters to it. In `enrolled` the text after the last blank is the
  // server: "token abcdefghijklmnop " with its trailing blank means that no server was given.
  struct Case {
    std::vector<std::string> args;
    bool refuse;
    int exit;
    std::vector<std::string> enrolled;
    std::vector<std::string> first_lines;
    bool installed;
  };
  const Case cases[] = {
      // Token and claim: the token wins, the claim is ignored.
      {{"-token", "abcdefghijklmnop", "-claim", "claim-123456789"},
       false,
       0,
       {"token abcdefghijklmnop "},
       {"enrolling (abcdefgh...)", "enrolled as agent-1", "enrollment complete; credentials sealed",
        "service installed and started"},
       true},
      {{"-claim", "cl", "-endpoint", "https://e"},
       false,
       0,
       {"claim cl https://e"},
       {"enrolling via claim (cl...)", "enrollment complete; credentials sealed"},
       true},
      {{"-token", "short", "-server", "https://s", "-endpoint", "https://e"},
       false,
       0,
       {"token short https://s"},
       {"enrolling (short...)"},
       true},
      // An empty token enrols nothing and installs locally.
      {{"-token", ""}, false, 0, {}, {"service installed and started"}, true},
      // A refused token: nothing is installed.
      {{"-token", "refused-token"},
       true,
       1,
       {"token refused-token "},
       {"enrolling (refused-...)", "enrolled as agent-1",
        "enrollment failed: enroll: server status 401"},
       false},
      // Bad flags: exit 2 before anything happens.
      {{"-token"}, false, 2, {}, {}, false},
      {{"-bogus", "x"}, false, 2, {}, {}, false},
  };
  for (const Case& c : cases) {
    Harness h(Abs("enroll case"));
    if (c.refuse) h.enroll_error = base::Error::New("enroll: server status 401");
    EXPECT_EQ(cmdInstall(c.args, h.env), c.exit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(h.enrolled, c.enrolled);
    // Stops here if there is too little output; the range built below from the expected number of
    // lines would otherwise run past the end of `lines`.
    ASSERT_GE(h.lines.size(), c.first_lines.size());
    EXPECT_EQ(std::vector<std::string>(h.lines.begin(), h.lines.begin() + c.first_lines.size()),
              c.first_lines);
    // A refused enrollment or bad flags must leave no service behind, which shows that enrollment
    // comes before registration.
    EXPECT_EQ(h.scm->services.count(kServiceName), c.installed ? 1u : 0u);
    if (c.exit == 2) {
      EXPECT_NE(h.errors.find("Usage of install:"), std::string::npos);
    }
    (void)platform::RemoveEventLogSource(kServiceName);
  }
}

// Hostile command lines: a huge token with invalid UTF-8 and control
// characters is echoed only by its first letters and reaches enrollment
// whole; thousands of arguments are a usage error.
TEST(InstallCommandTest, HostileCommandLines) {
  Harness h(Abs("hostile"));
  // The eight leading bytes are two invalid ones, a line feed, a carriage return, an escape
  // character and "[2J"; each counts as one letter. They fill the printed prefix exactly, so none
  // of the million letters "A" behind them may appear.
  std::string token = "\xff\xfe\n\r\x1b[2J" + std::string(1 << 20, 'A');
  EXPECT_EQ(cmdInstall({"-token", token}, h.env), 0);
  EXPECT_EQ(h.lines.front(), "enrolling (\xff\xfe\n\r\x1b[2J...)");
  ASSERT_EQ(h.enrolled.size(), 1u);
  // "token " plus the token plus one: the last byte is the blank in front of the empty server. A
  // token shortened on its way to enrollment would change this sum.
  EXPECT_EQ(h.enrolled[0].size(), std::string("token ").size() + token.size() + 1);

  std::vector<std::string> many(10000, "off");
  // The word itself is valid here; it is the number of arguments that makes this a usage error,
  // since autorestart takes exactly one.
  h.lines.clear();
  EXPECT_EQ(cmdAutoRestart(many, h.env), 2);
  many.assign(10000, "stray");
  EXPECT_EQ(cmdInstall(many, h.env), 2);
}

TEST(InstallCommandTest, SecondInstallRepointsOnlyAMovedExecutable) {
  Harness h(Abs("second install"));
  const std::string exe = h.env.exe_path;
  struct Case {
    std::string configured;
    bool rewritten;
  };
  const Case cases[] = {
      {"\"" + exe + "\"", false},
      {exe, false},
      {"\"" + base::ToLowerASCII(exe) + "\"", false},
      {"  \"" + exe + "\"  ", false},
      {"\"C:\\Old Place\\kestrom.exe\"", true},
  };
  for (const Case& c : cases) {
    h.scm->services.clear();
    h.scm->services[kServiceName] = FakeScm::Svc{{}, c.configured, {}, ServiceState::kRunning};
    h.scm->calls.clear();
    h.lines.clear();
    h.settings.auto_restart_disabled = true;
    ASSERT_EQ(cmdInstall({}, h.env), 0);
    EXPECT_EQ(h.lines.front(), "service already installed; started");
    const std::string want = c.rewritten ? "\"" + exe + "\"" : c.configured;
    EXPECT_EQ(h.scm->services[kServiceName].command_line, want) << c.configured;
    std::vector<std::string> calls;
    if (c.rewritten) {
      calls.push_back("repoint \"" + exe + "\"");
      calls.push_back("dependencies MpsSvc");
    }
    calls.push_back("recovery none");
    calls.push_back("start");  // already running: its error is ignored
    EXPECT_EQ(h.scm->calls, calls);
  }
}

TEST(InstallCommandTest, NotesDoNotFailTheInstall) {
  Harness h(Abs("notes"));
  // The two shortcuts fail for different reasons: the Start-menu one because the writer reports an
  // error, the desktop one because its folder is unknown. The second message shows that an empty
  // folder is noticed before the writer is called.
  h.env.write_shortcut = [](const std::string&, const platform::Shortcut&) {
    return base::Error::New("save \"x.lnk\": access denied");
  };
  h.env.desktop_dir.clear();
  ASSERT_EQ(cmdInstall({}, h.env), 0);
  EXPECT_EQ(h.lines[2],
            "note: could not create Start-menu shortcut: create shortcut: save \"x.lnk\": access "
            "denied");
  EXPECT_EQ(h.lines[3],
            "note: could not create desktop shortcut: create shortcut: the public desktop folder "
            "is unknown");
  // The install still goes on to its last step after both notes and returns 0.
  EXPECT_EQ(h.lines.back(), "opening Brakmor window...");
}

TEST(InstallCommandTest, NewServiceThatCannotStartFails) {
  Harness h(Abs("nostart"));
  h.env.connect = [&h]() -> base::Result<std::unique_ptr<platform::ServiceManager>> {
    return base::Error::New("connect to the service manager: Access is denied");
  };
  EXPECT_EQ(cmdInstall({}, h.env), 1);
  // This is the only line of output, so no uninstaller or shortcut was reported after the failed
  // connection, and the check below shows that no tray was started for a service that does not
  // exist.
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         "install error: connect to the service manager: Access is denied"}));
  EXPECT_TRUE(h.launched.empty());
}

// Run from anywhere but the protected folder: the executable is copied
// there and the copy does the install with the same arguments.
TEST(InstallCommandTest, RunFromElsewhereHandsOverToTheProtectedCopy) {
  Harness h(Abs("relocate \xc3\xa9 & 100%"));
  std::string downloads = Abs("relocate downloads");
  fs::create_directories(U8Path(downloads));
  std::string downloaded = platform::JoinPath(downloads, "kestrom (1).exe");
  // The explicit length of 14 takes in a zero byte and the "x" after it: twelve visible
  // characters, the zero, then the "x". A copy that treated the executable as C text would stop
  // after twelve bytes and fail the comparison.
  ASSERT_TRUE(platform::WriteFileAtomic(downloaded, std::string("MZ new build\0x", 14)).ok());
  const std::string installed = installedExePath(h.env);
  // The Harness has already put an executable in the installed place. It is removed here so that
  // the file found later can only come from the copy step.
  fs::remove(U8Path(installed));
  h.env.exe_path = downloaded;

  EXPECT_EQ(cmdInstall({"-token", "abc", "-server", "https://s"}, h.env), 7);
  EXPECT_EQ(platform::ReadFile(installed).value_or(""), std::string("MZ new build\0x", 14));
  ASSERT_EQ(h.handed_over.size(), 1u);
  EXPECT_EQ(h.handed_over[0].first, installed);
  // The command word "install" is put in front and the user's arguments follow unchanged, so the
  // copy takes the same path through cmdInstall, including the enrollment.
  EXPECT_EQ(h.handed_over[0].second,
            (std::vector<std::string>{"install", "-token", "abc", "-server", "https://s"}));
  EXPECT_EQ(h.lines, (std::vector<std::string>{"copied to " + installed + "; installing from there"}));
  // Nothing was enrolled or installed by the downloaded copy itself.
  EXPECT_TRUE(h.enrolled.empty());
  EXPECT_TRUE(h.scm->services.empty());

  // The double-click install registers the copy too.
  h.lines.clear();
  // Unlike cmdInstall, this path registers the service in the same process: run_attached only
  // records here, so the service found below cannot have come from a started copy. The paths used
  // must still be those of the installed executable and not of the download.
  EXPECT_EQ(RunInteractiveInstall(h.env), 0);
  EXPECT_EQ(h.scm->services.at(kServiceName).command_line, "\"" + installed + "\"");
  EXPECT_EQ(h.launched.back(), "unelevated " + installed + " --tray");
}

// An install run by the Windows Installer (LocalSystem, session 0) starts
// no tray and no window: they would run with the machine's rights in a
// session nobody sees. Nothing is started, whatever the elevation.
TEST(InstallCommandTest, AsSystemOrInSessionZeroStartsNoUserInterface) {
  // Both values of `elevated` are tried, since running as LocalSystem has to decide the matter
  // before elevation is considered.
  for (bool elevated : {true, false}) {
    Harness h(Abs("as system"));
    h.env.runs_as_system = [] { return true; };
    h.env.elevated = [elevated] { return elevated; };
    ASSERT_EQ(cmdInstall({}, h.env), 0);
    EXPECT_TRUE(h.launched.empty()) << ::testing::PrintToString(h.launched);
    EXPECT_EQ(h.lines.back(),
              "note: the tray and the window are not started: this install runs as LocalSystem "
              "or in session 0; users start Brakmor from the Start menu");
    // LocalSystem's own Run entry is not written either.
    EXPECT_TRUE(platform::IsRegistryNotFound(
        platform::RegistryReadStringIn(platform::RegistryRoot::kCurrentUser, kRunKey, kTrayValue)
            .error()));
    // Leaving out the user interface must not cost the service: it is registered and running like
    // after any other install.
    EXPECT_EQ(h.scm->services.at(kServiceName).state, ServiceState::kRunning);
    (void)platform::RemoveEventLogSource(kServiceName);

    h.launched.clear();
    EXPECT_EQ(RunInteractiveInstall(h.env), 0);
    // The list need not be empty here, because a request for elevation would be recorded in it as
    // well. What may not appear is a start of the tray or of the window.
    for (const std::string& l : h.launched) {
      EXPECT_EQ(l.find("--tray"), std::string::npos) << l;
      EXPECT_EQ(l.find("--gui"), std::string::npos) << l;
    }
  }
}

// From an elevated console the tray and the window run as the user's
// unelevated self, never with the administrator token; when that cannot be
// done they are not started and the install says so.
TEST(InstallCommandTest, ElevatedInstallStartsTheUserInterfaceUnelevated) {
  Harness h(Abs("unelevated ui"));
  const std::string exe = h.env.exe_path;
  h.env.launch_unelevated = [](const std::string&, const std::vector<std::string>&) {
    return base::Error::New("exec: \"kestrom.exe\": this session has no desktop shell");
  };
  ASSERT_EQ(cmdInstall({}, h.env), 0);
  // An ordinary env.launch would have been recorded here. The empty list shows that the install
  // does not fall back to starting the user interface with its own elevated token.
  EXPECT_TRUE(h.launched.empty()) << ::testing::PrintToString(h.launched);
  EXPECT_EQ(h.lines.back(),
            "note: the tray and the window were not started (exec: \"kestrom.exe\": this session "
            "has no desktop shell); the tray starts at your next logon");
  (void)platform::RemoveEventLogSource(kServiceName);
}

// A service whose stop takes longer than the old fixed 5 s, and whose file
// is held until its process has ended: the relocation waits for "stopped"
// and for the process, then replaces the file; the copy's install starts
// the service again.
TEST(RelocationTest, WaitsForASlowStopAndTheProcessToEnd) {
  Harness h(Abs("slow stop"));
  const std::string installed = h.env.exe_path;
  h.scm->services[kServiceName] =
      FakeScm::Svc{{}, "\"" + installed + "\"", {}, ServiceState::kRunning};
  // 48 queries before "stopped", each after a pause of a tenth of the
  // 2.5 s hint: 12 s of stopping, with progress all along.
  h.scm->stop_polls_until_stopped = 48;
  // The pause between two queries follows this hint: a tenth of 2500 ms is 250 ms, and 48 pauses
  // make the 12 s checked at the end.
  h.scm->stop_wait_hint_ms = 2500;
  bool process_ended = false;
  std::vector<uint32_t> waited_for;
  // Stands for the end of the old process. Until this has been called write_executable refuses, so
  // a relocation that replaced the file right after "stopped" would fail the test.
  h.env.wait_process_exit = [&](uint32_t pid, std::chrono::milliseconds) {
    waited_for.push_back(pid);
    process_ended = true;
    return true;
  };
  // The running copy holds its file until its process has ended.
  h.env.write_executable = [&](const std::string& path, const std::string& bytes) {
    if (!process_ended) return base::Error::New("write: the file is in use");
    return platform::WriteFileAtomic(path, bytes);
  };
  std::string downloads = Abs("slow stop downloads");
  fs::create_directories(U8Path(downloads));
  h.env.exe_path = platform::JoinPath(downloads, "kestrom.exe");
  ASSERT_TRUE(platform::WriteFileAtomic(h.env.exe_path, "MZ newer").ok());
  // In place of the started copy, its work is done here with a copy of the Env whose path is the
  // installed one. The callbacks still lead to the same Harness, so the service it starts is the
  // one checked below.
  h.env.run_attached = [&](const std::string& exe, const std::vector<std::string>&)
      -> base::Result<int> {
    // The copy's own install starts the service.
    Env copy = h.env;
    copy.exe_path = exe;
    EXPECT_TRUE(ensureInstalledAndStarted(copy).error.ok());
    return 0;
  };

  EXPECT_EQ(cmdInstall({}, h.env), 0) << ::testing::PrintToString(h.lines);
  EXPECT_EQ(platform::ReadFile(installed).value_or(""), "MZ newer");
  // The id appears once and is not 0, although FakeScm reports 0 as soon as the service has
  // stopped: it was read while the process still existed and kept for this wait.
  EXPECT_EQ(waited_for, (std::vector<uint32_t>{4242}));
  EXPECT_GE(h.clock - std::chrono::steady_clock::time_point{}, std::chrono::seconds(12));
  EXPECT_EQ(h.scm->services.at(kServiceName).state, ServiceState::kRunning);
}

// Whatever goes wrong after the stop, the service runs again at the end.
TEST(RelocationTest, UnreplaceableFileRestartsTheOldCopy) {
  struct Case {
    const char* name;
    int stop_polls;       // queries before "stopped"
    bool process_ends;
    std::string reason;   // in the error line
  };
  // The rows fail at successive points of the relocation. write_executable refuses in all three,
  // so seeing a different reason in the last two proves that the file was not touched there: the
  // wait for the process, or for the stop, had already given up.
  const Case cases[] = {
      {"file stays locked", 3, true, "write: access is denied"},
      {"process never ends", 3, false, "the service's process 4242 did not end"},
      {"never stops", 1 << 30, true, "the service did not stop (state 3 after 30 s)"},
  };
  for (const Case& c : cases) {
    Harness h(Abs("locked file"));
    const std::string installed = h.env.exe_path;
    h.scm->services[kServiceName] =
        FakeScm::Svc{{}, "\"" + installed + "\"", {}, ServiceState::kRunning};
    h.scm->stop_polls_until_stopped = c.stop_polls;
    // A service that never stops makes no progress either.
    h.scm->progress = c.stop_polls < 1000;
    // Captures the row by reference, which is fine because `c` outlives the Harness of this round
    // of the loop.
    h.env.wait_process_exit = [&](uint32_t, std::chrono::milliseconds) { return c.process_ends; };
    h.env.write_executable = [](const std::string&, const std::string&) {
      return base::Error::New("write: access is denied");
    };
    std::string downloads = Abs("locked downloads");
    fs::create_directories(U8Path(downloads));
    h.env.exe_path = platform::JoinPath(downloads, "kestrom.exe");
    ASSERT_TRUE(platform::WriteFileAtomic(h.env.exe_path, "MZ newer").ok());

    EXPECT_EQ(cmdInstall({}, h.env), 1) << c.name;
    ASSERT_FALSE(h.lines.empty());
    // The message joins the cause and the outcome: what stopped the replacement, and that the old
    // copy was started again. The exit status is 1 even though the service runs.
    EXPECT_EQ(h.lines.back(), "install error: copy executable: " + c.reason +
                                  "; the service was started again with the installed copy")
        << c.name;
    EXPECT_EQ(h.scm->services.at(kServiceName).state, ServiceState::kRunning) << c.name;
    // The earlier contents are still there complete, so the service that was started again has an
    // intact executable.
    EXPECT_EQ(platform::ReadFile(installed).value_or(""), "MZ binary") << c.name;
    EXPECT_TRUE(h.handed_over.empty());
  }
}

// The copy could be put in place but its install failed before it started
// the service (a refused enrollment): the service runs again all the same.
TEST(RelocationTest, FailedHandOverLeavesTheServiceRunning) {
  Harness h(Abs("failed handover"));
  const std::string installed = h.env.exe_path;
  h.scm->services[kServiceName] =
      FakeScm::Svc{{}, "\"" + installed + "\"", {}, ServiceState::kRunning};
  bool stopped_once = false;
  // Accepts the file only while the service is stopped. This makes sure the test really goes
  // through the stop and does not pass merely because the service was never touched.
  h.env.write_executable = [&](const std::string& path, const std::string& bytes) {
    if (h.scm->services.at(kServiceName).state != ServiceState::kStopped) {
      return base::Error::New("write: the file is in use");
    }
    stopped_once = true;
    return platform::WriteFileAtomic(path, bytes);
  };
  std::string downloads = Abs("failed handover downloads");
  fs::create_directories(U8Path(downloads));
  h.env.exe_path = platform::JoinPath(downloads, "kestrom.exe");
  ASSERT_TRUE(platform::WriteFileAtomic(h.env.exe_path, "MZ newer").ok());
  h.env.run_attached = [](const std::string&, const std::vector<std::string>&)
      -> base::Result<int> { return 1; };
  EXPECT_EQ(cmdInstall({"-token", "refused"}, h.env), 1);
  EXPECT_TRUE(stopped_once);
  // The started copy was a callback that returned 1 and did nothing else, so it must be the
  // relocating process itself that started the service again.
  EXPECT_EQ(h.scm->services.at(kServiceName).state, ServiceState::kRunning);
}

// The installation folder must be the administrators' alone: a folder or
// an existing executable anyone else could change is refused before
// anything is copied or registered.
TEST(InstallFolderTest, WritableByOthersIsRefused) {
  // The three rounds make a different path writable: the Program Files root, the installation
  // folder in it, and the executable already there. One weak level is enough for a refusal.
  for (int which = 0; which < 3; ++which) {
    Harness h(Abs("writable folder"));
    const std::string installed = h.env.exe_path;
    const std::string dir = Dir(installed);
    const std::string path = which == 0 ? h.env.program_files : which == 1 ? dir : installed;
    h.writable_by[path] = "S-1-5-32-545";
    std::string downloads = Abs("writable downloads");
    fs::create_directories(U8Path(downloads));
    h.env.exe_path = platform::JoinPath(downloads, "kestrom.exe");
    ASSERT_TRUE(platform::WriteFileAtomic(h.env.exe_path, "MZ newer").ok());
    EXPECT_EQ(cmdInstall({}, h.env), 1);
    // The message names two paths: first the installation folder, then the one that can be
    // changed. They are the same only in the second round.
    EXPECT_EQ(h.lines, (std::vector<std::string>{base::Sprintf(
                           "install error: refusing to install into %q: %q can be changed by "
                           "S-1-5-32-545",
                           dir, path)}));
    EXPECT_EQ(platform::ReadFile(installed).value_or(""), "MZ binary");
    EXPECT_TRUE(h.handed_over.empty());
    EXPECT_TRUE(h.scm->services.empty());
  }
  // Run from the folder itself: refused the same way.
  Harness h(Abs("writable folder"));
  // The executable already lies in its place here, so nothing would be copied. The check must not
  // depend on the copy step, or this install would register a service from a folder others can
  // write to.
  h.writable_by[Dir(h.env.exe_path)] = "S-1-1-0";
  EXPECT_EQ(cmdInstall({}, h.env), 1);
  EXPECT_TRUE(h.scm->services.empty());
}

TEST(InstallFolderTest, MissingFolderIsCreatedProtected) {
  Harness h(Abs("new folder"));
  const std::string installed = h.env.exe_path;
  // Only the installation folder goes; its parent stays, so one single folder has to be created.
  fs::remove_all(U8Path(Dir(installed)));
  std::vector<std::string> created;
  h.env.create_protected_folder = [&](const std::string& dir) {
    created.push_back(dir);
    fs::create_directories(U8Path(dir));
    return base::Error();
  };
  std::string downloads = Abs("new folder downloads");
  fs::create_directories(U8Path(downloads));
  h.env.exe_path = platform::JoinPath(downloads, "kestrom.exe");
  ASSERT_TRUE(platform::WriteFileAtomic(h.env.exe_path, "MZ").ok());
  EXPECT_EQ(cmdInstall({}, h.env), 7);
  EXPECT_EQ(created, (std::vector<std::string>{Dir(installed)}));
  // The parent is checked first, then the installation folder. The executable is missing from the
  // list because it does not exist yet.
  EXPECT_EQ(h.checked, (std::vector<std::string>{h.env.program_files, Dir(installed)}));
}

TEST(CheckAdminOnlyTest, Table) {
  using platform::AccessEntry;
  // The third argument of checkAdminOnly: an account that is accepted as owner and as holder of
  // write access in addition to the system's own administrators. The second row has it in both
  // roles.
  const std::string me = "S-1-5-21-1-2-3-1001";
  const uint32_t kFull = 0x1F01FF, kRead = 0x1200A9;
  struct Case {
    platform::ObjectSecurity sec;
    std::string error;  // "" for accepted
  };
  // A security record holds the owner, whether an access list exists, and its entries; an entry
  // holds the account, allow (true) or deny (false), the rights, and whether it is inherit-only.
  // The flag before the entries matters: an object without a list is refused whoever owns it,
  // while an empty list grants nothing to anybody and leaves the decision to the owner.
  const Case cases[] = {
      // Program Files as Windows ships it.
      {{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
        true,
        {{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true, kFull, false},
         {"S-1-5-18", true, kFull, false},
         {"S-1-5-32-544", true, kFull, false},
         {"S-1-5-32-545", true, kRead, false},
         {"S-1-3-0", true, 0x10000000, true},
         {"S-1-15-2-1", true, kRead, false}}},
       ""},
      {{me, true, {{me, true, kFull, false}, {"S-1-5-32-545", true, kRead, false}}}, ""},
      // Users may add files (the default of a folder made under C:\).
      {{"S-1-5-32-544", true, {{"S-1-5-32-545", true, 0x4, false}}},
       "\"p\" can be changed by S-1-5-32-545"},
      {{"S-1-5-32-544", true, {{"S-1-1-0", true, 0x10000000, false}}},
       "\"p\" can be changed by S-1-1-0"},
      {{"S-1-5-32-544", true, {{"S-1-5-11", true, 0x40000, false}}},
       "\"p\" can be changed by S-1-5-11"},
      // A deny entry never makes anything writable; inherit-only entries
      // do not apply to the object itself.
      {{"S-1-5-32-544", true, {{"S-1-1-0", false, kFull, false}, {"S-1-1-0", true, kFull, true}}},
       ""},
      // The owner may always rewrite the access list.
      {{"S-1-5-21-9-9-9-1002", true, {}}, "\"p\" is owned by S-1-5-21-9-9-9-1002, not by an administrator"},
      {{"", true, {}}, "\"p\" is owned by nobody, not by an administrator"},
      {{"S-1-5-18", false, {}}, "\"p\" has no access list: everyone may change it"},
  };
  for (const Case& c : cases) {
    // "p" is just the name used in the messages; no file of that name is looked at, as the
    // decision rests on the record passed in.
    base::Error err = checkAdminOnly("p", c.sec, me);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.sec.owner_sid;
  }
}

// The environment is the user's own to change (HKCU\Environment reaches
// their elevated processes too): the folder never comes from it.
TEST(InstallFolderTest, ProgramFilesFromTheEnvironmentIsIgnored) {
  const std::string planted = Abs("planted program files");
  std::optional<std::string> before = platform::GetEnv("ProgramFiles");
  // The planted value has to be in place while DefaultEnv runs, and it is taken back before the
  // first check, so a failing check cannot leave it behind for other tests.
  platform::SetEnv("ProgramFiles", planted);
  Env env = DefaultEnv();
  if (before) {
    platform::SetEnv("ProgramFiles", *before);
  } else {
    platform::SetEnv("ProgramFiles", "");
  }
  EXPECT_NE(env.program_files, planted);
  // Also checked on the derived path, since that is what the service would be registered with.
  EXPECT_EQ(installedExePath(env).find(planted), std::string::npos);
#ifdef _WIN32
  // Ignoring the variable must not leave the folder unknown: on Windows the path still has to be
  // found by other means.
  EXPECT_FALSE(env.program_files.empty());
#endif
}

#ifndef _WIN32
// The stand-in's folder check reads the mode bits.
TEST(InstallFolderTest, StandInRefusesAFolderOthersCanWrite) {
  const std::string dir = Abs("mode folder");
  fs::remove_all(U8Path(dir));
  Env env = DefaultEnv();
  ASSERT_TRUE(env.create_protected_folder(dir).ok());
  EXPECT_TRUE(env.check_protected(dir).ok());
  fs::permissions(U8Path(dir), fs::perms::others_write, fs::perm_options::add);
  base::Error err = env.check_protected(dir);
  EXPECT_EQ(err.message(), base::Sprintf("%q can be changed by other", dir));
}
#endif

TEST(EnsureServiceRunningTest, Table) {
  // Answering service: nothing happens.
  {
    Harness h(Abs("ensure answers"));
    h.env.service_answers = [] { return true; };
    // Must return without opening the service manager when the service answers, since this can be
    // called by an ordinary user on each start.
    ensureServiceRunning(h.env);
    EXPECT_TRUE(h.scm->calls.empty());
    EXPECT_TRUE(h.launched.empty());
  }
  // Elevated, started from elsewhere: the protected copy is registered.
  {
    Harness h(Abs("ensure elevated"));
    const std::string installed = h.env.exe_path;
    std::string other = Abs("ensure elsewhere");
    fs::create_directories(U8Path(other));
    h.env.exe_path = platform::JoinPath(other, "kestrom.exe");
    ASSERT_TRUE(platform::WriteFileAtomic(h.env.exe_path, "MZ").ok());
    ensureServiceRunning(h.env);
    // The caller runs from another folder, yet the registered path is the installed one. The
    // service never points at the place the program happened to be started from.
    EXPECT_EQ(h.scm->services.at(kServiceName).command_line, "\"" + installed + "\"");
  }
  // Not elevated: the elevated install is asked for.
  {
    Harness h(Abs("ensure user"));
    h.env.elevated = [] { return false; };
    ensureServiceRunning(h.env);
    EXPECT_TRUE(h.scm->calls.empty());
    // Without elevation nothing is changed directly. The executable asks to be started again as
    // administrator with the argument "install", and that process does the work.
    EXPECT_EQ(h.launched, (std::vector<std::string>{"runas " + h.env.exe_path + " install in " +
                                                    Dir(h.env.exe_path)}));
  }
}

TEST(InteractiveInstallTest, NonAdministratorElevatesThenStartsTheTray) {
  Harness h(Abs("interactive"));
  h.env.elevated = [] { return false; };
  std::string exe = h.env.exe_path;
  EXPECT_EQ(RunInteractiveInstall(h.env), 0);
  // The elevation request comes first, then the tray. The tray entry has no "unelevated " prefix:
  // this process already has the user's ordinary rights, so a plain launch is enough.
  EXPECT_EQ(h.launched,
            (std::vector<std::string>{"runas " + exe + " install in " + Dir(exe), exe + " --tray"}));
  EXPECT_TRUE(h.scm->services.empty());

  h.launched.clear();
  // The user declines the prompt. That is reported but not treated as a failure: the status stays
  // 0 and the tray is started all the same.
  h.env.run_elevated = [](const std::string&, const std::string&, const std::string&) {
    return base::Error::New("runas: The operation was canceled by the user");
  };
  EXPECT_EQ(RunInteractiveInstall(h.env), 0);
  EXPECT_EQ(h.lines.back(),
            "could not elevate to install the service: runas: The operation was canceled by the "
            "user");
  EXPECT_EQ(h.launched, (std::vector<std::string>{exe + " --tray"}));
}

// ------------------------------------------------------------ autorestart

TEST(AutoRestartTest, Table) {
  struct Case {
    std::vector<std::string> args;
    bool installed;
    bool save_fails;
    int exit;
    std::string line;
    bool disabled_after;
  };
  // The word must match exactly, in lower case: "On" and the empty string are usage errors like a
  // missing or a second argument. In the last row the save fails, so the setting keeps its old
  // value although "off" was asked for.
  const Case cases[] = {
      {{}, true, false, 2, "usage: kestrom autorestart <on|off>", false},
      {{"on", "off"}, true, false, 2, "usage: kestrom autorestart <on|off>", false},
      {{"On"}, true, false, 2, "usage: kestrom autorestart <on|off>", false},
      {{""}, true, false, 2, "usage: kestrom autorestart <on|off>", false},
      {{"off"}, true, false, 0, "auto-restart DISABLED: the service stays stopped when killed.", true},
      {{"on"}, true, false, 0, "auto-restart ENABLED: the service restarts after an abnormal exit.",
       false},
      {{"off"}, true, true, 1, "could not save setting: disk full", false},
  };
  for (const Case& c : cases) {
    Harness h(Abs("autorestart"));
    h.scm->services[kServiceName] = FakeScm::Svc{};
    // A value different from the Harness default. A command that wrote fresh settings instead of
    // changing the loaded ones would bring the default language back and fail the check below.
    h.settings.language = "de";
    if (c.save_fails) h.save_error = base::Error::New("disk full");
    EXPECT_EQ(cmdAutoRestart(c.args, h.env), c.exit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(h.lines, (std::vector<std::string>{c.line}));
    EXPECT_EQ(h.settings.auto_restart_disabled, c.disabled_after);
    EXPECT_EQ(h.settings.language, "de");  // other fields kept
    if (c.exit == 0) {
      // The new actions reach the service at once, without waiting for its next start.
      EXPECT_EQ(h.scm->services[kServiceName].recovery, recoveryFor(c.disabled_after));
    } else {
      // After a usage error or a failed save the service manager must not have been touched;
      // otherwise the service could follow a setting that was never stored.
      EXPECT_TRUE(h.scm->calls.empty());
    }
  }
}

TEST(AutoRestartTest, ServiceAbsentSavesAndDefers) {
  Harness h(Abs("autorestart absent"));
  EXPECT_EQ(cmdAutoRestart({"off"}, h.env), 0);
  ASSERT_EQ(h.lines.size(), 1u);
  // Only the beginning and the end of the line are compared. The text between them is the service
  // manager's own error, and that differs between the two builds.
  EXPECT_EQ(h.lines[0].rfind("saved; will apply on next service start ( open service ", 0), 0u)
      << h.lines[0];
  EXPECT_EQ(h.lines[0].substr(h.lines[0].size() - 2), " )");
  EXPECT_TRUE(h.settings.auto_restart_disabled);
}

TEST(RecoveryHookTest, FollowsTheSavedSetting) {
  Harness h(Abs("hook"));
  h.scm->services[kServiceName] = FakeScm::Svc{};
  // The hook is built once and called after each change. It has to load the settings anew on every
  // call; values kept from the time it was built would fail the first check.
  std::function<void()> hook = RecoveryHook(h.env);
  h.settings.auto_restart_disabled = true;
  hook();
  EXPECT_EQ(h.scm->services[kServiceName].recovery, recoveryFor(true));
  h.settings.auto_restart_disabled = false;
  hook();
  EXPECT_EQ(h.scm->services[kServiceName].recovery, recoveryFor(false));
  h.scm->services.clear();
  hook();  // no service: nothing to do, no failure
}

// A service registered by an older version depends on the Event Log, so a
// controlled restart of the log would stop it for good: the reconcile the
// service runs at every start drops that dependency and keeps the
// firewall's.
TEST(RecoveryHookTest, ReconcileDropsTheEventLogDependency) {
  Harness h(Abs("dependencies"));
  h.scm->services[kServiceName] = FakeScm::Svc{};
  h.scm->dependencies[kServiceName] = {"EventLog", "MpsSvc"};
  ASSERT_TRUE(reconcileRecovery(h.env).ok());
  EXPECT_EQ(h.scm->dependencies.at(kServiceName), (std::vector<std::string>{"MpsSvc"}));
  EXPECT_EQ(h.scm->services[kServiceName].recovery, recoveryFor(false));
}

TEST(RecoveryHookTest, UnknownSettingsLeaveTheActionsAlone) {
  Harness h(Abs("no settings"));
  h.scm->services[kServiceName] = FakeScm::Svc{{}, "x", recoveryFor(true), ServiceState::kRunning};
  // No loader means that the setting is unknown, which is not the same as "restarts enabled".
  // Guessing the default here would turn restarts back on for a user who had switched them off.
  h.env.load_settings = nullptr;
  EXPECT_FALSE(reconcileRecovery(h.env).ok());
  // The install goes through in spite of this and leaves the actions that were stored before, here
  // those for disabled restarts.
  ASSERT_EQ(cmdInstall({}, h.env), 0);
  EXPECT_EQ(h.scm->services[kServiceName].recovery, recoveryFor(true));
}

// -------------------------------------------------------------- uninstall

TEST(UninstallTest, AbsentServiceLeavesTheFirewallAlone) {
  Harness h(Abs("uninstall absent"));
  EXPECT_EQ(cmdUninstall(h.env), 0);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"service not installed"}));
  // The firewall is cleaned up only as part of removing an installed service, so running the
  // uninstall on a machine without it changes nothing there.
  EXPECT_EQ(h.firewall_clears, 0);
  EXPECT_TRUE(h.scm->calls.empty());
}

TEST(UninstallTest, OtherOpenFailuresAreNotReportedAsAbsent) {
  Harness h(Abs("uninstall denied"));
  // An error that is not "does not exist". Taking it for an absent service would report success
  // while the service stays installed, so the command has to end with 1 and leave the firewall as
  // it is.
  h.scm->fail_query = base::Error::New("open service \"BrakmorKestrom\": Access is denied");
  EXPECT_EQ(cmdUninstall(h.env), 1);
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         "service open error: open service \"BrakmorKestrom\": Access is denied"}));
  EXPECT_EQ(h.firewall_clears, 0);
}

TEST(UninstallTest, RemovesEverythingInOrder) {
  Harness h(Abs("uninstall"));
  ASSERT_EQ(cmdInstall({}, h.env), 0);
  h.lines.clear();
  h.scm->calls.clear();
  // The shortcut files as the real writer leaves them.
  ASSERT_TRUE(platform::WriteFileAtomic(platform::JoinPath(h.env.desktop_dir, kShortcutName), "L")
                  .ok());
  ASSERT_TRUE(
      platform::WriteFileAtomic(platform::JoinPath(h.env.start_menu_dir, kShortcutName), "L").ok());
  h.scm->stop_polls_until_stopped = 3;
  std::vector<std::string> killed;
  h.env.kill_ui_sessions = [&](const base::Logf& logf) {
    killed.push_back("sweep");
    logf("stopped tray in session 2");
  };

  EXPECT_EQ(cmdUninstall(h.env), 0);
  // The service is asked to stop before it is deleted, and nothing else is changed in the manager
  // on the way.
  EXPECT_EQ(h.scm->calls, (std::vector<std::string>{"stop", "delete"}));
  // Three queries answer pending and are each followed by a pause; the fourth finds the service
  // stopped and ends the wait without another one.
  EXPECT_EQ(h.sleeps, 3);
  EXPECT_EQ(h.firewall_clears, 1);
  EXPECT_EQ(killed.size(), 1u);
  EXPECT_EQ(h.lines,
            (std::vector<std::string>{"stopped tray in session 2", "service uninstalled"}));
  EXPECT_TRUE(h.scm->services.empty());
  EXPECT_TRUE(platform::IsRegistryNotFound(
      platform::RegistryReadStringIn(platform::RegistryRoot::kCurrentUser, kRunKey, kTrayValue)
          .error()));
  EXPECT_TRUE(platform::IsRegistryNotFound(
      platform::RegistryReadString(std::string(platform::kApplicationLogKey) + "\\" + kServiceName,
                                   "EventMessageFile")
          .error()));
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(h.env.desktop_dir, kShortcutName)));
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(h.env.start_menu_dir, kShortcutName)));
  // The executable stays; the uninstaller script removes it.
  EXPECT_TRUE(platform::FileExists(h.env.exe_path));
}

TEST(UninstallTest, StopWaitIsBoundedAndDeleteFailureIsAnError) {
  Harness h(Abs("uninstall stuck"));
  h.scm->services[kServiceName] = FakeScm::Svc{{}, "x", {}, ServiceState::kRunning};
  // Far more pending answers than the uninstall asks for, so its own limit has to end the wait.
  h.scm->stop_polls_until_stopped = 1000;  // never stops
  h.scm->fail_delete = base::Error::New("delete service \"BrakmorKestrom\": Access is denied");
  EXPECT_EQ(cmdUninstall(h.env), 1);
  EXPECT_EQ(h.sleeps, 20);  // 20 queries, 250 ms apart: at most 5 s
  // The firewall is cleaned up and the deletion is tried even though the service never stopped; a
  // failed deletion then decides the exit status.
  EXPECT_EQ(h.firewall_clears, 1);
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         "delete error: delete service \"BrakmorKestrom\": Access is denied"}));
}

// ------------------------------------------------------ the real manager

#ifdef _WIN32

// The real manager's state of the test service (see service_wait.h).
bool WaitForState(platform::ServiceManager& scm, ServiceState want) {
  return testing::WaitForServiceState(scm, kServiceName, want);
}

class RealServiceManagerTest : public ::testing::Test {
 protected:
  // These tests use the real service name, so they cannot share a machine or prefix with an
  // installed service. The check here stops a run that would otherwise work on such a service.
  void SetUp() override {
    auto scm = platform::ConnectServiceManager(true);
    ASSERT_TRUE(scm.ok()) << scm.error().message();
    scm_ = std::move(*scm);
    ASSERT_TRUE(platform::IsServiceNotFound(scm_->QueryState(kServiceName).error()))
        << "a service named " << kServiceName << " already exists in this prefix";
  }
  void TearDown() override {
    // googletest calls TearDown even after a failed SetUp, when there may be no connection to use.
    if (!scm_) return;
    // The wait comes before the deletion because the manager merely marks a service that is still
    // running for deletion, and the name would stay taken for the next test. If the stop is
    // refused there is nothing to wait for.
    if (scm_->Stop(kServiceName).ok()) WaitForState(*scm_, ServiceState::kStopped);
    (void)scm_->Delete(kServiceName);
    (void)platform::RemoveEventLogSource(kServiceName);
    removeTrayAutostart();
  }
  std::unique_ptr<platform::ServiceManager> scm_;
};

// The installed "executable" is the test service program, so the service
// manager can really start what install registers.
void PlaceServiceProgram(const std::string& path) {
  fs::create_directories(U8Path(path).parent_path());
  // The ASSERT lines end this helper only and not the test that called it; googletest records the
  // failure and the test goes on.
  auto bytes = platform::ReadFile(platform::JoinPath(platform::ExecutableDir(), "test_service.exe"));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  ASSERT_TRUE(platform::WriteFileAtomic(path, *bytes).ok());
}

TEST_F(RealServiceManagerTest, InstallRepointUninstallRoundTrip) {
  Harness h(Abs("real \xc3\xa9t\xc3\xa9 & 100%"));
  // Connection, shortcuts and pauses are the real ones from here on. Settings, output and program
  // starts stay with the Harness, so no tray or window opens during the test.
  h.env.connect = [] { return platform::ConnectServiceManager(true); };
  h.env.write_shortcut = platform::WriteShortcut;
  h.env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  PlaceServiceProgram(h.env.exe_path);
  const std::string exe = h.env.exe_path;

  ASSERT_EQ(cmdInstall({}, h.env), 0) << ::testing::PrintToString(h.lines);
  EXPECT_EQ(h.lines.front(), "service installed and started");
  // The real manager accepts a start before the service reports that it runs, so the state is
  // awaited and not read once.
  ASSERT_TRUE(WaitForState(*scm_, ServiceState::kRunning));
  auto cfg = scm_->QueryConfig(kServiceName);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->command_line, "\"" + exe + "\"");
  EXPECT_EQ(cfg->display_name, "Brakmor Kestrom");
  // The numbers are those of the Windows service API: a process of its own, automatic start, start
  // errors ignored. They are the stored form of what the scripted test checks through the enums.
  EXPECT_EQ(cfg->service_type, 0x10u);
  EXPECT_EQ(cfg->start_type, 2u);
  EXPECT_EQ(cfg->error_control, 0u);
  const std::string source_key = std::string(platform::kApplicationLogKey) + "\\" + kServiceName;
  // Type 2 is an expandable string. The value starts with %SystemRoot%, which the event log would
  // not resolve in a plain string.
  EXPECT_EQ(platform::RegistryValueType(platform::RegistryRoot::kLocalMachine, source_key,
                                        "EventMessageFile")
                .value_or(0),
            2u);
  // 7 is the sum of the event log types error (1), warning (2) and information (4).
  EXPECT_EQ(platform::RegistryReadInteger(source_key, "TypesSupported").value_or(0), 7u);
  EXPECT_EQ(platform::RegistryReadStringIn(platform::RegistryRoot::kCurrentUser, kRunKey,
                                           kTrayValue)
                .value_or("?"),
            "\"" + exe + "\" --tray");
  auto lnk = platform::ReadShortcut(platform::JoinPath(h.env.desktop_dir, kShortcutName));
  ASSERT_TRUE(lnk.ok()) << lnk.error().message();
  // Read back from the file on disk, so the text with accents and "&" has to survive the shell
  // link format in both directions.
  EXPECT_EQ(*lnk, (platform::Shortcut{exe, "--gui", Dir(exe), exe, 0, "Brakmor"}));

  // Recovery actions for both settings. Wine's manager stores them but
  // cannot report them (QueryServiceConfig2W fails with ERROR_INVALID_LEVEL).
  for (bool disabled : {true, false}) {
    h.settings.auto_restart_disabled = disabled;
    ASSERT_TRUE(reconcileRecovery(h.env).ok());
    auto rec = scm_->QueryRecovery(kServiceName);
    // Skipped only when this very error comes up and the system keys are the test prefix's own;
    // any other failure to read the actions still fails the test.
    if (!rec.ok() && platform::ServiceErrorCode(rec.error()) == 124 &&
        platform::registry_for_tests::SystemKeysAreScratch()) {
      continue;
    }
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(*rec, recoveryFor(disabled));
  }

  // The executable moves (a new Program Files root): a second install
  // re-points the running service.
  ASSERT_TRUE(scm_->Stop(kServiceName).ok());
  // The service is fully stopped before the second install, so the wait for kRunning further down
  // proves that this install started it, from the new place.
  ASSERT_TRUE(WaitForState(*scm_, ServiceState::kStopped));
  h.env.program_files = Abs("real moved") + "\\Program Files";
  h.env.exe_path = installedExePath(h.env);
  PlaceServiceProgram(h.env.exe_path);
  h.lines.clear();
  ASSERT_EQ(cmdInstall({}, h.env), 0);
  EXPECT_EQ(h.lines.front(), "service already installed; started");
  EXPECT_EQ(scm_->QueryConfig(kServiceName).value().command_line, "\"" + h.env.exe_path + "\"");
  ASSERT_TRUE(WaitForState(*scm_, ServiceState::kRunning));

  h.lines.clear();
  ASSERT_EQ(cmdUninstall(h.env), 0);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"service uninstalled"}));
  // A deletion is completed when the last handle to the service is closed, so the name can still
  // be found for a moment after the uninstall returns.
  EXPECT_TRUE(testing::WaitForServiceGone(*scm_, kServiceName));
  EXPECT_TRUE(platform::IsRegistryNotFound(
      platform::RegistryReadString(source_key, "EventMessageFile").error()));
  EXPECT_TRUE(platform::IsRegistryNotFound(
      platform::RegistryReadStringIn(platform::RegistryRoot::kCurrentUser, kRunKey, kTrayValue)
          .error()));
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(h.env.desktop_dir, kShortcutName)));

  // A second uninstall finds nothing.
  h.lines.clear();
  EXPECT_EQ(cmdUninstall(h.env), 0);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"service not installed"}));
}

// ------------------------------------------------ the uninstaller script

// Runs the uninstaller script with cmd.exe, as a double-click does, in a job
// of its own, and follows the job's processes through its completion port.
//
// Under Wine every program a process starts gets that process's Unix
// standard error, whatever Windows handles it inherits: cmd.exe, the
// programs of the script and the console host Wine starts for cmd.exe all
// hold the test program's output, and ctest waits until the last of them
// has gone. The run is therefore over only when the job is empty (the
// console host is in the job too), and whatever is still in the job when
// the object goes is ended.
class ScriptRun {
 public:
  // Counted from construction and shared by all waits on the object, not granted anew for each
  // call. It leaves room for the script's own wait of up to a minute.
  static constexpr std::chrono::minutes kDeadline{3};

  // Starts `cmd.exe /d /s /c ""script""` without a window, with standard
  // input empty and standard output and error going to `output_file`.
  ScriptRun(const std::string& script, const std::string& output_file)
      : output_file_(output_file), deadline_(std::chrono::steady_clock::now() + kDeadline) {
    // The job and its port are linked before any process exists, so not even the first start can
    // be missed. Each early return below leaves `started_` false, which is how a caller learns of
    // the failure; the handles opened so far are closed by their owners.
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!job_.valid() || !port_.valid()) return;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link{job_.get(), port_.get()};
    if (!SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation, &link,
                                 sizeof link)) {
      return;
    }
    // Marking the handles inheritable is needed besides naming them in the list below; the list
    // only narrows down which inheritable handles are passed on.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Sharing for reading lets Output() open the file while the script still writes to it, as the
    // failure messages do.
    Handle out(CreateFileW(Wide(output_file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                          OPEN_EXISTING, 0, nullptr));
    if (!out.valid() || !in.valid()) return;
    // Only these two handles go to cmd.exe.
    HANDLE inherit[2] = {out.get(), in.get()};
    SIZE_T size = 0;
    // This first call is expected to fail: without a buffer it just reports the size needed. The
    // second call, with the buffer, is the one whose result counts.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string buf(size, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return;
    // The result is kept and not acted on at once, so that the attribute list is deleted further
    // down in either case. `inherit` has to stay alive until then, because the list refers to the
    // array instead of copying it.
    bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                            sizeof inherit, nullptr, nullptr);
    STARTUPINFOEXW si{};
    // The size of the extended structure, not of the STARTUPINFOW inside it; CreateProcessW needs
    // this together with EXTENDED_STARTUPINFO_PRESENT to look at the attribute list.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.get();
    si.StartupInfo.hStdError = out.get();
    si.lpAttributeList = attrs;
    std::wstring cmd =
        Wide(platform::JoinPath(platform::GetEnv("SystemRoot").value_or("C:\\windows"),
                                "System32\\cmd.exe"));
    // With /s cmd.exe removes the first and the last quote after /c and keeps the rest, so ""C:\a
    // & co\x.cmd"" becomes "C:\a & co\x.cmd" and the "&" stays inside quotes. With a single pair
    // the "&" would split the command. /d keeps AutoRun commands of the machine out of the test.
    std::wstring line = L"\"" + cmd + L"\" /d /s /c \"\"" + Wide(script) + L"\"\"";
    PROCESS_INFORMATION pi{};
    // The command line is passed as a writable buffer because CreateProcessW may change it. The
    // process starts suspended, which gives the code below time to put it into the job.
    BOOL ok = listed && CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, TRUE,
                                       CREATE_NO_WINDOW | CREATE_SUSPENDED |
                                           CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                       nullptr, nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
    if (!ok) return;
    process_.reset(pi.hProcess);
    Handle thread(pi.hThread);
    // In the job before it runs, so everything it starts is in the job too.
    if (!AssignProcessToJobObject(job_.get(), process_.get())) {
      // The process is not in the job, so ending the job would not reach it; it has to be ended by
      // itself or it would stay suspended.
      TerminateProcess(process_.get(), 1);
      return;
    }
    ResumeThread(thread.get());
    started_ = true;
  }

  ~ScriptRun() {
    // Closing a job's handle does not end its processes, hence the explicit call. `empty_` is set
    // only by NextEnded, so a run that was not followed to its end is terminated here as well.
    if (started_ && !empty_) TerminateJobObject(job_.get(), 1);
  }

  bool started() const { return started_; }

  // The file name (lower case) of the next program of the job that ends
  // ("?" when it cannot be told); nullopt once the job is empty, or at the
  // deadline (the job is then ended). The name is asked at the end: under
  // Wine a process that has only just been created has none yet.
  std::optional<std::string> NextEnded() {
    // Messages other than the end of a process are handled or passed over inside the loop, so a
    // caller sees nothing but ended programs. After the job has emptied, further calls return
    // nullopt at once.
    while (started_ && !empty_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      DWORD message = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* data = nullptr;
      // The time left is tested before it is converted: a negative number turned into a DWORD
      // would become a wait of weeks.
      if (left.count() <= 0 ||
          !GetQueuedCompletionStatus(port_.get(), &message, &key, &data,
                                     static_cast<DWORD>(left.count()))) {
        TerminateJobObject(job_.get(), 1);
        // `empty_` stays false here, so WaitAllEnded can tell a deadline from a run that ended by
        // itself; NextEnded returns nullopt in both cases.
        timed_out_ = true;
        return std::nullopt;
      }
      // For messages from a job this parameter carries a process id and not a pointer, so it must
      // never be dereferenced.
      const auto pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(data));
      if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
        empty_ = true;
        return std::nullopt;
      }
      if (message == JOB_OBJECT_MSG_NEW_PROCESS) {
        // Held open, so the id cannot name another process at its end.
        running_[pid] = std::make_unique<Handle>(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      } else if (message == JOB_OBJECT_MSG_EXIT_PROCESS ||
                 message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS) {
        auto it = running_.find(pid);
        // The name can still be asked for after the process has ended because the handle opened at
        // its start keeps the process object alive. Erasing the entry afterwards closes the
        // handle, and from then on the system may give the id to another process.
        std::string name = it == running_.end() ? "?" : ImageName(*it->second);
        if (it != running_.end()) running_.erase(it);
        ended_.push_back(name);
        return name;
      }
    }
    return std::nullopt;
  }

  // Waits until every process of the job has ended; false when the
  // deadline came first.
  bool WaitAllEnded() {
    while (NextEnded()) {
    }
    return empty_ && !timed_out_;
  }

  // cmd.exe's exit status (-1 while it runs).
  int ExitCode() const {
    DWORD code = 0;
    // Here -1 stands for "no status yet", which includes a run that was never started. Callers ask
    // after WaitAllEnded, when the status is final.
    if (!process_.valid() || !GetExitCodeProcess(process_.get(), &code) || code == STILL_ACTIVE) {
      return -1;
    }
    return static_cast<int>(code);
  }
  std::string Output() const { return platform::ReadFile(output_file_).value_or(""); }
  // Every program of the job that has ended so far, in order.
  const std::vector<std::string>& Ended() const { return ended_; }

 private:
  // Owns one Windows handle. CreateFileW reports failure as INVALID_HANDLE_VALUE while the job,
  // port and process functions return null, so both are stored as null and valid() needs a single
  // test. Copying is forbidden, as two owners would close the same handle twice; that is also why
  // `running_` holds its handles through unique_ptr.
  struct Handle {
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE h = nullptr) {
      if (h_ != nullptr) CloseHandle(h_);
      h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    HANDLE h_;
  };

  static std::wstring Wide(const std::string& utf8) {
    // The length is passed explicitly, so the counted size has no terminating zero and the result
    // does not end in a stray one. Empty input gives size 0 and an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
  }

  static std::string ImageName(const Handle& p) {
    wchar_t path[MAX_PATH * 4] = {};
    // Goes in as the size of the buffer and comes back as the length of the path without its
    // terminator, which is what the string below is built from.
    DWORD len = MAX_PATH * 4;
    if (!p.valid() || !QueryFullProcessImageNameW(p.get(), 0, path, &len)) return "?";
    std::string name = Utf8(fs::path(std::wstring(path, len)).filename());
    // Lower case, so that callers can compare with a fixed text such as "ping.exe" however the
    // system spells the file name. Only ASCII letters matter for the names looked for here.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  std::string output_file_;
  std::chrono::steady_clock::time_point deadline_;
  // Members are destroyed after the destructor's body has run, so the job's handle is still open
  // when TerminateJobObject is called there.
  Handle job_, port_, process_;
  bool started_ = false, empty_ = false, timed_out_ = false;
  std::map<DWORD, std::unique_ptr<Handle>> running_;
  std::vector<std::string> ended_;
};

// One start of the launch-log stand-in, as it recorded it.
struct Launch {
  // `cwd` and `brakmor_dir` stay empty when the log has no such line for this start.
  std::string name, cwd, brakmor_dir;
  std::vector<std::string> args;
};

// The log has one tagged item to a line. "launch kestrom.exe" opens a new entry and the "cwd",
// "BRAKMOR_DIR" and "arg" lines after it belong to that entry; with "arg uninstall" next, the
// result is one Launch with one argument. Lines before the first "launch" and lines with unknown
// tags are ignored, and a missing log gives an empty list, meaning that nothing was started.
std::vector<Launch> ReadLaunches(const std::string& log) {
  std::vector<Launch> out;
  std::string text = platform::ReadFile(log).value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // Lets a last line without a line feed count as well.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    auto value = [&](const std::string& tag) {
      // Takes what follows the tag and exactly one blank, so further blanks belong to the value:
      // "cwd C:\a b" yields "C:\a b".
      return line.compare(0, tag.size() + 1, tag + " ") == 0 ? line.substr(tag.size() + 1)
                                                             : std::string();
    };
    if (line.rfind("launch ", 0) == 0) {
      out.push_back({value("launch"), "", "", {}});
    } else if (!out.empty() && line.rfind("cwd ", 0) == 0) {
      out.back().cwd = value("cwd");
    } else if (!out.empty() && line.rfind("BRAKMOR_DIR ", 0) == 0) {
      out.back().brakmor_dir = value("BRAKMOR_DIR");
    } else if (!out.empty() && line.rfind("arg ", 0) == 0) {
      out.back().args.push_back(value("arg"));
    }
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Launch>& launches) {
  std::vector<std::string> out;
  for (const Launch& l : launches) out.push_back(l.name);
  return out;
}

// Sets environment variables for one test and puts the earlier values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    // Restored newest first, because one name may have been set several times. If X was "a" and is
    // set to "1" and then "2", the saved values are "a" and "1"; going backwards writes "1" and
    // then "a", while the other direction would end with "1". A variable that did not exist before
    // is set to the empty string.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      platform::SetEnv(it->first, it->second.value_or(""));
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::string& value) {
    // The old value is read before the new one is written; the other way round the destructor
    // would restore the test's own value.
    saved_.emplace_back(name, platform::GetEnv(name));
    platform::SetEnv(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An installation folder (with a name cmd.exe must quote with care) holding
// the uninstaller script, a stand-in kestrom.exe and the agent's data
// files; a stand-in powershell.exe first on PATH; both record their starts.
class UninstallerScriptTest : public ::testing::Test {
 protected:
  // Files the deletion step has to name. The tests look for them after a failed uninstall, where
  // each one must still exist, and while the script waits for the service.
  static constexpr const char* kDataFiles[] = {"creds.dat", "state.json", "enrolled.marker",
                                               "tray_settings.json"};

  void SetUp() override {
    root_ = kestrom::testing::TestScratchDir();
    ASSERT_FALSE(root_.empty());
    const std::string stand_in = platform::JoinPath(platform::ExecutableDir(), "launch_log.exe");
    auto bytes = platform::ReadFile(stand_in);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    tools_ = platform::JoinPath(root_, "tools");
    fs::create_directories(U8Path(tools_));
    ASSERT_TRUE(platform::WriteFileAtomic(platform::JoinPath(tools_, "powershell.exe"), *bytes).ok());
    env_.Set("PATH", tools_ + platform::kPathListSeparator + platform::GetEnv("PATH").value_or(""));
    log_ = platform::JoinPath(root_, "launches.log");
    env_.Set("KESTROM_LAUNCH_LOG", log_);
    stand_in_bytes_ = *bytes;
  }

  // Makes a fresh installation folder; kestrom.exe's uninstall exits with
  // `uninstall_status`.
  std::string MakeInstallation(const std::string& name, const std::string& uninstall_status) {
    std::string dir = platform::JoinPath(root_, name);
    fs::create_directories(U8Path(dir));
    EXPECT_TRUE(
        platform::WriteFileAtomic(platform::JoinPath(dir, kExeName), stand_in_bytes_).ok());
    for (const char* f : kDataFiles) {
      EXPECT_TRUE(platform::WriteFileAtomic(platform::JoinPath(dir, f), "kept").ok());
    }
    env_.Set("KESTROM_LAUNCH_EXIT_KESTROM", uninstall_status);
    (void)platform::RemoveFile(log_);
    // The log of an earlier installation has been removed by now, so ReadLaunches sees just the
    // starts that belong to this folder. That the file may not exist is no error.
    return dir;
  }

  std::string root_, tools_, log_, stand_in_bytes_;
  ScopedEnv env_;
};

// An uninstall that fails (an ordinary error status, the status of a
// crash, which cmd.exe reads as a negative number, or no kestrom.exe at
// all) stops the script: it says so, exits 1, removes nothing and starts
// nothing after the uninstall.
TEST_F(UninstallerScriptTest, FailedUninstallKeepsEveryFile) {
  struct Case {
    const char* status;
    const char* what;
    bool exe_present;
  };
  // The crash status has its highest bit set, so cmd.exe sees it as negative, and "-1" is negative
  // as well; both have to count as failures. In the last row the status "0" plays no part: there
  // is no program to return it, and cmd.exe itself sets an error.
  const Case cases[] = {{"1", "status 1", true},
                        {"2", "status 2", true},
                        {"0xC0000005", "crash", true},
                        {"-1", "status -1", true},
                        {"0", "kestrom.exe missing", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir =
        MakeInstallation("failed " + std::to_string(n++) + " \xc3\xa9t\xc3\xa9 & co", c.status);
    if (!c.exe_present) {
      ASSERT_TRUE(platform::RemoveFile(platform::JoinPath(dir, kExeName)).ok());
    }
    base::Result<std::string> script = writeUninstaller(dir);
    ASSERT_TRUE(script.ok()) << script.error().message();

    // On failure the script runs "pause". Its standard input is the NUL device here, so the pause
    // ends at once instead of waiting for a key until the deadline.
    ScriptRun run(*script, platform::JoinPath(root_, "output.txt"));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitAllEnded()) << ::testing::PrintToString(run.Ended());
    const std::string out = run.Output();
    EXPECT_EQ(run.ExitCode(), 1) << out;
    EXPECT_NE(out.find("Uninstall failed; the service is still installed and nothing was removed."),
              std::string::npos)
        << out;
    // Neither text of the success path may appear, which shows that the script jumped over the
    // deletion and did not merely fail in it.
    EXPECT_EQ(out.find("Removing files..."), std::string::npos) << out;
    EXPECT_EQ(out.find("Done."), std::string::npos) << out;
    // The uninstall ran once, from the script's own folder; nothing else of
    // ours was started (no deletion, no second elevation).
    std::vector<Launch> launches = ReadLaunches(log_);
    if (c.exe_present) {
      ASSERT_EQ(Names(launches), std::vector<std::string>{"kestrom.exe"}) << out;
      EXPECT_EQ(launches[0].args, std::vector<std::string>{"uninstall"});
    } else {
      EXPECT_TRUE(launches.empty()) << out;
    }
    for (const char* f : kDataFiles) {
      EXPECT_TRUE(platform::FileExists(platform::JoinPath(dir, f))) << f;
    }
    EXPECT_EQ(platform::FileExists(platform::JoinPath(dir, kExeName)), c.exe_present);
    EXPECT_TRUE(platform::FileExists(*script));
  }
}

// After an uninstall that succeeds, the script waits while the service is
// still registered (a deletion completes only when its last handle is
// closed) and starts the deletion of the folder's files only once the
// service has gone. Wine has no PowerShell, so the stand-in records the
// deletion it was given instead of running it.
TEST_F(UninstallerScriptTest, SuccessfulUninstallDeletesTheFilesOnlyAfterTheServiceHasGone) {
  auto scm = platform::ConnectServiceManager(true);
  ASSERT_TRUE(scm.ok()) << scm.error().message();
  ASSERT_TRUE(platform::IsServiceNotFound((*scm)->QueryState(kServiceName).error()))
      << "a service named " << kServiceName << " already exists in this prefix";
  const std::string dir = MakeInstallation("removed \xc3\xa9t\xc3\xa9 & co", "0");
  base::Result<std::string> script = writeUninstaller(dir);
  ASSERT_TRUE(script.ok()) << script.error().message();

  // Still registered when the script asks (the uninstall "succeeded").
  platform::ServiceDefinition registered;
  registered.name = kServiceName;
  registered.display_name = "Brakmor Kestrom";
  registered.command_line = "\"" + platform::JoinPath(dir, kExeName) + "\"";
  registered.start_type = platform::ServiceStartType::kManual;
  ASSERT_TRUE((*scm)->Create(registered).ok());
  struct Cleanup {
    platform::ServiceManager& scm;
    ~Cleanup() { (void)scm.Delete(kServiceName); }
  } cleanup{**scm};

  ScriptRun run(*script, platform::JoinPath(root_, "output.txt"));
  ASSERT_TRUE(run.started());
  // The script's pause between two looks at the service is ping.exe: once
  // one has ended, the script has seen the service and waited for it.
  std::optional<std::string> next;
  while ((next = run.NextEnded()) && *next != "ping.exe") {
  }
  ASSERT_TRUE(next.has_value()) << "the script ended without waiting for the service: "
                                << ::testing::PrintToString(run.Ended()) << "\n"
                                << run.Output();
  EXPECT_EQ(Names(ReadLaunches(log_)), std::vector<std::string>{"kestrom.exe"});
  for (const char* f : kDataFiles) {
    EXPECT_TRUE(platform::FileExists(platform::JoinPath(dir, f))) << f;
  }

  ASSERT_TRUE((*scm)->Delete(kServiceName).ok());
  ASSERT_TRUE(kestrom::testing::WaitForServiceGone(**scm, kServiceName));
  ASSERT_TRUE(run.WaitAllEnded()) << ::testing::PrintToString(run.Ended());
  const std::string out = run.Output();
  EXPECT_EQ(run.ExitCode(), 0) << out;
  EXPECT_NE(out.find("Removing files..."), std::string::npos) << out;
  EXPECT_NE(out.find("Done. You can close this window."), std::string::npos) << out;

  std::vector<Launch> launches = ReadLaunches(log_);
  ASSERT_EQ(Names(launches), (std::vector<std::string>{"kestrom.exe", "powershell.exe"})) << out;
  const Launch& del = launches[1];
  // Started in the temporary folder, so the installation folder is not in
  // use, and told the folder through the environment.
  auto lower = [](std::string v) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  EXPECT_EQ(lower(del.cwd), lower(platform::GetEnv("TEMP").value_or("?")));
  EXPECT_EQ(del.brakmor_dir, dir + "\\");
  ASSERT_EQ(del.args.size(), 5u) << ::testing::PrintToString(del.args);
  EXPECT_EQ(del.args[0], "-NoProfile");
  EXPECT_EQ(del.args[3], "-Command");
  for (const char* f : {"'creds.dat'", "'state.json'", "'enrolled.marker'", "'tray_settings.json'",
                        "'kestrom.exe'", "$env:BRAKMOR_DIR"}) {
    EXPECT_NE(del.args[4].find(f), std::string::npos) << f;
  }
}

#else

TEST(RolesTest, CommandsNeedWindowsHere) {
  Harness h(Abs("roles"));
  // In this build the roles refuse with status 1 and one line each, before they reach the Env's
  // service manager. The cmd functions behind them carry no such refusal, which is why the flows
  // above can run in both builds.
  EXPECT_EQ(RunInstallRole({}, h.env), 1);
  EXPECT_EQ(RunUninstallRole(h.env), 1);
  EXPECT_EQ(RunAutoRestartRole({"on"}, h.env), 1);
  EXPECT_EQ(h.lines.size(), 3u);
  EXPECT_NE(h.lines[0].find("needs Windows"), std::string::npos);
  EXPECT_TRUE(h.scm->calls.empty());
}

#endif

}  // namespace
}  // namespace kestrom::install
