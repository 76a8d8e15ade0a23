// The agent end to end, as an administrator runs it: failed logons appended
// to the event channel reach the running agent, which bans the attacker's
// range in the firewall and counts it in its status; stopped, it removes
// its rules and keeps the ban in state.json.
//
// Windows (under Wine): kestrom.exe registered as "BrakmorKestrom" and
// started by the service manager. Wine's EvtSubscribe is a stub and its
// netsh and PowerShell are not the real tools, so the stand-in wevtapi.dll
// (serving file channels), netsh and powershell sit at their system paths.
// POSIX: the agent in the foreground with its Unix socket, a file event
// channel and the stand-in firewall, stopped with SIGTERM.
//
// Between processes there is nothing to wait on but the agent's answers:
// each step polls the pipe or a file, with a generous bound that only ends
// a broken run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "base/format.h"
#include "base/util.h"
#include "ipc/client.h"
#include "kestrom/system_standins_fixture.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/service_control.h"
#include "state/state.h"
#include "testing/fakefw/fakefw.h"
#include "testing/scratch_dir.h"

namespace kestrom {
namespace {

namespace fs = std::filesystem;
using testing::U8Path;
using testing::fakefw::Rule;

constexpr char kAttacker[] = "203.0.113.10";
constexpr char kBannedRange[] = "203.0.113.0/24";

// Polls `done` until it holds; false after two minutes (a broken run).
bool Eventually(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string FailedRdpLogon(const std::string& ip) {
  return "<Event><System><EventID>4625</EventID></System><EventData>"
         "<Data Name='TargetUserName'>administrator</Data>"
         "<Data Name='LogonType'>10</Data><Data Name='IpAddress'>" +
         ip + "</Data></EventData></Event>\n";
}

// A failed logon as a server with Network Level Authentication may log it:
// the Security 4625 with or without the address, and the RDP stack's event
// 140 naming the client.
std::string FailedNLALogon(const std::string& ip, int record) {
  return "<Event><System><EventID>4625</EventID><EventRecordID>" + std::to_string(record) +
         "</EventRecordID></System><EventData><Data Name='LogonType'>3</Data>"
         "<Data Name='IpAddress'>" + ip + "</Data></EventData></Event>\n";
}
std::string RDPCore140(const std::string& ip, int record) {
  return "<Event><System><Provider Name='Microsoft-Windows-RemoteDesktopServices-RdpCoreTS'/>"
         "<EventID>140</EventID><EventRecordID>" + std::to_string(record) +
         "</EventRecordID></System><EventData><Data Name='IPString'>" + ip +
         "</Data></EventData></Event>\n";
}

// One running agent: how it is started, stopped and where its rules are.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual std::vector<Rule> Rules() = 0;
  virtual std::string PipeName() = 0;
};

#ifdef _WIN32

constexpr char kServiceName[] = "BrakmorKestrom";

class ServiceAgent : public Agent {
 public:
  ServiceAgent(const std::string& exe, const std::string& channel_dir) : exe_(exe) {
    stand_ins_.PlaceFirewallTools(testing::fakefw::ToolDir());
    // The agent loads wevtapi.dll from the system directory, beside netsh.
    const std::string dll =
        platform::JoinPath(U8Path(platform::SystemToolPath("netsh")).parent_path().string(),
                           "wevtapi.dll");
    stand_ins_.Place(platform::JoinPath(platform::JoinPath(platform::ExecutableDir(), "standin"),
                                        "wevtapi.dll"),
                     dll, "wevtapi");
    std::ofstream(U8Path(dll + ".dir"), std::ios::binary | std::ios::trunc) << channel_dir << "\n";
    dir_file_ = dll + ".dir";
    // The stand-in firewall keeps its rules in the service's working
    // directory, the Windows folder (the service does not inherit our
    // environment).
    char windir[MAX_PATH] = {};
    GetWindowsDirectoryA(windir, MAX_PATH);
    rules_ = platform::JoinPath(windir, "fakefw-state.tsv");
    std::error_code ec;
    fs::remove(U8Path(rules_), ec);
  }

  ~ServiceAgent() override {
    if (scm_ && created_) {
      if (scm_->Stop(kServiceName).ok()) WaitFor(platform::ServiceState::kStopped);
      (void)scm_->Delete(kServiceName);
    }
    std::error_code ec;
    fs::remove(U8Path(dir_file_), ec);
    fs::remove(U8Path(rules_), ec);
  }

  void Start() override {
    auto scm = platform::ConnectServiceManager(true);
    ASSERT_TRUE(scm.ok()) << scm.error().message();
    scm_ = std::move(*scm);
    ASSERT_TRUE(platform::IsServiceNotFound(scm_->QueryState(kServiceName).error()))
        << "a service named " << kServiceName << " already exists in this prefix";
    platform::ServiceSpec def;
    def.name = kServiceName;
    def.display_name = "Brakmor Kestrom";
    def.command_line.append(1, '"').append(exe_).append(1, '"');
    def.start_type = platform::ServiceStartType::kManual;
    base::Error err = scm_->Create(def);
    ASSERT_TRUE(err.ok()) << err.message();
    created_ = true;
    err = scm_->Start(kServiceName);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(WaitFor(platform::ServiceState::kRunning));
  }

  void Stop() override {
    base::Error err = scm_->Stop(kServiceName);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(WaitFor(platform::ServiceState::kStopped));
  }

  std::vector<Rule> Rules() override { return testing::fakefw::LoadRules(rules_); }
  std::string PipeName() override { return ""; }  // the service's own pipe

 private:
  bool WaitFor(platform::ServiceState want) {
    return Eventually([&] {
      auto st = scm_->QueryState(kServiceName);
      return st.ok() && *st == want;
    });
  }

  std::string exe_, rules_, dir_file_;
  testing::SystemStandIns stand_ins_;
  std::unique_ptr<platform::ServiceManager> scm_;
  bool created_ = false;
};

#else

class ForegroundAgent : public Agent {
 public:
  ForegroundAgent(const std::string& exe, const std::string& channel_dir)
      : exe_(exe), channel_dir_(channel_dir), fw_("agent-e2e") {
    pipe_ = "/tmp/kestrom-e2e-" + base::RandomID() + ".sock";
  }

  ~ForegroundAgent() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(pipe_.c_str());
  }

  void Start() override {
    // The agent finds the stand-in firewall on its search path, and its
    // channel folder and socket through the stand-in variables.
    std::vector<std::string> vars = {
        "PATH=" + testing::fakefw::ToolDir() + ":" + platform::GetEnv("PATH").value_or(""),
        "KESTROM_EVENTLOG_DIR=" + channel_dir_, "KESTROM_PIPE=" + pipe_};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("PATH=") || v.starts_with("KESTROM_EVENTLOG_DIR=") ||
          v.starts_with("KESTROM_PIPE=")) {
        continue;
      }
      envp.push_back(*e);
    }
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {exe_.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }

  void Stop() override {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::vector<Rule> Rules() override { return fw_.Rules(); }
  std::string PipeName() override { return pipe_; }

 private:
  std::string exe_, channel_dir_, pipe_;
  testing::fakefw::FakeFirewall fw_;
  pid_t pid_ = -1;
};

#endif

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::kestrom::testing::TestScratchDir()) / "agent-e2e";
    fs::create_directories(dir_ / "events");
    const std::string exe_name = std::string("kestrom") + platform::kExeSuffix;
    exe_ = dir_ / exe_name;
    fs::copy_file(U8Path(platform::JoinPath(platform::ExecutableDir(), exe_name)), exe_);
    channel_ = dir_ / "events" / "Security.xml";
    std::ofstream(channel_, std::ios::binary);  // the channel exists, empty
#ifdef _WIN32
    agent_ = std::make_unique<ServiceAgent>(exe_.string(), (dir_ / "events").string());
#else
    agent_ = std::make_unique<ForegroundAgent>(exe_.string(), (dir_ / "events").string());
#endif
  }

  void Append(const std::string& lines) {
    std::ofstream(channel_, std::ios::binary | std::ios::app) << lines;
  }
  void AppendCore(const std::string& lines) {
    std::ofstream(dir_ / "events" / "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS%4Operational.xml",
                  std::ios::binary | std::ios::app)
        << lines;
  }

  // The rules blocking the banned range.
  std::vector<Rule> BanRules() {
    std::vector<Rule> found;
    for (const Rule& r : agent_->Rules()) {
      if (r.remoteip.find(kBannedRange) != std::string::npos) found.push_back(r);
    }
    return found;
  }

  fs::path dir_, exe_, channel_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentEndToEndTest, FailedLogonsAreBannedCountedAndKeptAcrossStop) {
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  // The agent runs as this test's account: under Wine every process does,
  // and natively the test starts it.
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";
  EXPECT_EQ(client.GetStatus()->banned_total, 0);

  std::string six;
  for (int i = 0; i < 6; ++i) six += FailedRdpLogon(kAttacker);
  Append(six);

  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->banned_total == 1;
  })) << "no ban was counted";
  ipc::Answer<ipc::Status> st = client.GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->attempts_total, 6);
  ASSERT_EQ(st->recent.size(), 1u);
  EXPECT_EQ(st->recent[0].cidr, kBannedRange);
  EXPECT_EQ(st->state, "protected");

  // The write follows the ban; it is queued, so wait for the rule.
  ASSERT_TRUE(Eventually([&] { return !BanRules().empty(); })) << "no firewall rule";
  std::vector<Rule> rules = BanRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].dir, "in");
  EXPECT_EQ(rules[0].action, "block");
  EXPECT_EQ(rules[0].localport, "3389");

  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
  EXPECT_TRUE(BanRules().empty()) << "the stopped agent left its rules";
  state::Store store(
      reinterpret_cast<const char*>((dir_ / std::string(state::kFileName)).u8string().c_str()));
  auto snap = store.Load();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  ASSERT_TRUE(snap->Bans.has_value());
  ASSERT_EQ(snap->Bans->size(), 1u);
  EXPECT_EQ(snap->Bans->front().CIDR, kBannedRange);
  EXPECT_EQ(snap->AttemptsTotal, 6);
}

// NLA: failures whose 4625 has no address are seen through event 140, and
// an attempt logged in both channels counts once.
TEST_F(AgentEndToEndTest, NLAFailuresAreCountedOnceFromEitherChannel) {
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";

  // Three attempts logged in both channels, three with a 4625 without
  // address: six attempts of 203.0.113.10.
  int record = 100;
  for (int i = 0; i < 3; ++i) {
    Append(FailedNLALogon(kAttacker, record));
    AppendCore(RDPCore140(kAttacker, record++));
  }
  for (int i = 0; i < 3; ++i) {
    Append(FailedNLALogon("-", record));
    AppendCore(RDPCore140(kAttacker, record++));
  }
  // Then a ban on each channel alone: once both are in, everything before
  // them on both channels has been counted.
  std::string security, core;
  for (int i = 0; i < 5; ++i) {
    security += FailedNLALogon("198.51.100.20", record++);
    core += RDPCore140("192.0.2.30", record++);
  }
  Append(security);
  AppendCore(core);

  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->banned_total == 3;
  })) << "not every ban was counted";
  ipc::Answer<ipc::Status> st = client.GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->attempts_total, 6 + 5 + 5) << "an attempt in both channels counted twice";
  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
}

}  // namespace
}  // namespace kestrom
