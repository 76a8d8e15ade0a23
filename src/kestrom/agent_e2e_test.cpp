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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "base/format.h"
#include "base/util.h"
#include "engine/policy.h"
#include "ipc/client.h"
#include "kestrom/service_agent_fixture.h"
#include "kestrom/system_standins_fixture.h"
#include "platform/files/paths.h"
#include "platform/firewall/wfp_store.h"
#include "platform/pipe/pipe.h"
#include "platform/service/service_control.h"
#include "platform/system/env_vars.h"
#include "platform/system/registry.h"
#include "state/state.h"
#include "testing/fakefw/fakefw.h"
#include "testing/scratch_dir.h"

namespace kestrom {
namespace {

namespace fs = std::filesystem;
using testing::U8Path;
using testing::fakefw::Rule;
using e2e::Agent;
using e2e::Eventually;
#ifdef _WIN32
using e2e::ServiceAgent;
#endif

constexpr char kAttacker[] = "203.0.113.10";
constexpr char kBannedRange[] = "203.0.113.0/24";

std::string FailedRdpLogon(const std::string& ip) {
  return "<Event><System><EventID>4625</EventID></System><EventData>"
         "<Data Name='TargetUserName'>administrator</Data>"
         "<Data Name='LogonType'>10</Data><Data Name='IpAddress'>" +
         ip + "</Data></EventData></Event>\n";
}

// The time a record was written, as Windows renders it, `seconds` after
// the test began (plus `ms` milliseconds).
std::string SystemTime(int seconds, int ms = 0) {
  static const std::time_t start = std::time(nullptr);
  std::time_t t = start + seconds;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return base::Sprintf("%s.%03d0000Z", buf, ms);
}

// A failed logon as a server with Network Level Authentication may log it:
// the Security 4625 with or without the address, and the RDP stack's event
// 140 naming the client, both written within milliseconds.
std::string FailedNLALogon(const std::string& ip, int record, int second) {
  return "<Event><System><EventID>4625</EventID><TimeCreated SystemTime='" +
         SystemTime(second, 100) + "'/><EventRecordID>" + std::to_string(record) +
         "</EventRecordID></System><EventData><Data Name='LogonType'>3</Data>"
         "<Data Name='IpAddress'>" + ip + "</Data></EventData></Event>\n";
}
std::string RDPCore140(const std::string& ip, int record, int second) {
  return "<Event><System><Provider Name='Microsoft-Windows-RemoteDesktopServices-RdpCoreTS'/>"
         "<EventID>140</EventID><TimeCreated SystemTime='" + SystemTime(second, 130) +
         "'/><EventRecordID>" + std::to_string(record) +
         "</EventRecordID></System><EventData><Data Name='IPString'>" + ip +
         "</Data></EventData></Event>\n";
}

// A failed SQL Server login as the default instance writes it to the
// Application log.
std::string FailedSQLLogin(const std::string& ip, int record, int second) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='MSSQLSERVER'/><EventID Qualifiers='49152'>18456</EventID>"
         "<Version>0</Version><Level>0</Level><Task>4</Task><Opcode>0</Opcode>"
         "<Keywords>0x90000000000000</Keywords><TimeCreated SystemTime='" +
         SystemTime(second) + "'/><EventRecordID>" + std::to_string(record) +
         "</EventRecordID><Correlation/><Execution ProcessID='0' ThreadID='0'/>"
         "<Channel>Application</Channel><Computer>SQL01</Computer><Security/></System>"
         "<EventData><Data>sa</Data>"
         "<Data> Reason: Password did not match that for the login provided.</Data>"
         "<Data> [CLIENT: " + ip + "]</Data>"
         "<Binary>184800000E000000070000005300510040003000310000000000000000000000</Binary>"
         "</EventData></Event>\n";
}

// SQL Server's default instance listening on 1433, as the registry
// describes it.
constexpr char kSQLInstancesKey[] = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
constexpr char kSQLIPAllKey[] =
    "SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL16.MSSQLSERVER\\MSSQLServer\\"
    "SuperSocketNetLib\\Tcp\\IPAll";

#ifndef _WIN32

class ForegroundAgent : public Agent {
 public:
  ForegroundAgent(const std::string& exe, const std::string& channel_dir)
      : exe_(exe), channel_dir_(channel_dir), fw_("agent-e2e") {
    pipe_ = "/tmp/kestrom-e2e-" + base::RandomID() + ".sock";
    // The POSIX build's filter engine keeps its persistent filters here.
    wfp_state_ = channel_dir_ + "/../wfp-state.tsv";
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
        "KESTROM_EVENTLOG_DIR=" + channel_dir_, "KESTROM_PIPE=" + pipe_,
        "KESTROM_WFP_STATE=" + wfp_state_};
    if (!registry_file_.empty()) vars.push_back("KESTROM_REGISTRY_FILE=" + registry_file_);
    if (!standin_dir_.empty()) vars.push_back("KESTROM_STANDIN_DIR=" + standin_dir_);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("PATH=") || v.starts_with("KESTROM_EVENTLOG_DIR=") ||
          v.starts_with("KESTROM_PIPE=") || v.starts_with("KESTROM_REGISTRY_FILE=") ||
          v.starts_with("KESTROM_STANDIN_DIR=") ||
          v.starts_with("KESTROM_WFP_STATE=")) {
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
  std::string FilterState() override { return wfp_state_; }
  void SlowNetsh(int ms) override {
    std::ofstream(testing::fakefw::StatePath() + ".delay-ms", std::ios::binary | std::ios::trunc)
        << ms;
  }
  void SlowPowerShell(int ms) override {
    std::ofstream(testing::fakefw::StatePath() + ".ps-delay-ms",
                  std::ios::binary | std::ios::trunc)
        << ms;
  }
  // The registry the agent sees (the stand-in's seed file).
  void SetRegistryFile(const std::string& path) { registry_file_ = path; }
  // The folder of the firewall-state and audit-policy stand-ins.
  void SetStandInDir(const std::string& dir) { standin_dir_ = dir; }

 private:
  std::string exe_, channel_dir_, pipe_, registry_file_, standin_dir_, wfp_state_;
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

  // SQL Server's default instance on port 1433: in the test prefix's
  // registry under Wine, in the stand-in's seed file natively. Before
  // Start. False (the test skips) on a real Windows machine.
  bool InstallSQLServer() {
    std::ofstream(dir_ / "events" / "Application.xml", std::ios::binary);  // the channel exists
#ifdef _WIN32
    if (!platform::registry_for_tests::SystemKeysAreScratch()) return false;
    namespace w = platform::registry_for_tests;
    EXPECT_TRUE(w::WriteString(kSQLInstancesKey, "MSSQLSERVER", "MSSQL16.MSSQLSERVER").ok());
    EXPECT_TRUE(w::WriteString(kSQLIPAllKey, "TcpPort", "1433").ok());
    EXPECT_TRUE(w::WriteString(kSQLIPAllKey, "TcpDynamicPorts", "").ok());
    sql_installed_ = true;
#else
    const std::string seed = (dir_ / "registry.reg").string();
    std::ofstream(seed, std::ios::binary)
        << "; SQL Server 2022, default instance\n"
        << "[" << kSQLInstancesKey << "]\n"
        << "\"MSSQLSERVER\"=\"MSSQL16.MSSQLSERVER\"\n"
        << "[" << kSQLIPAllKey << "]\n"
        << "\"TcpPort\"=\"1433\"\n"
        << "\"TcpDynamicPorts\"=\"\"\n";
    chmod(seed.c_str(), 0600);
    static_cast<ForegroundAgent*>(agent_.get())->SetRegistryFile(seed);
#endif
    return true;
  }
  void TearDown() override {
    agent_.reset();
#ifdef _WIN32
    if (sql_installed_) {
      (void)platform::registry_for_tests::DeleteTree(
          "SOFTWARE\\Microsoft\\Microsoft SQL Server");
    }
#endif
  }
  void AppendApp(const std::string& lines) {
    std::ofstream(dir_ / "events" / "Application.xml", std::ios::binary | std::ios::app) << lines;
  }
  // The rules naming `range` on `port`.
  std::vector<Rule> RulesFor(const std::string& range, const std::string& port) {
    std::vector<Rule> found;
    for (const Rule& r : agent_->Rules()) {
      if (r.remoteip.find(range) != std::string::npos && r.localport == port) found.push_back(r);
    }
    return found;
  }
  void SaveState(const std::string& json) {
    std::ofstream(dir_ / std::string(state::kFileName), std::ios::binary | std::ios::trunc) << json;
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
  bool sql_installed_ = false;
};

// The stand-in firewall has its Public profile (the current one) off: the
// running agent's status says "not enforced" and names the profile; once
// the profile is on again, the next tick finds it and the status says
// "protected". Natively failure auditing is off at first too, and both
// causes are named. Under Wine the service reads the profiles through the
// stand-in hnetcfg.dll, so the verdict follows what it answers, although
// Wine's service manager knows no firewall service.
TEST_F(AgentEndToEndTest, AFirewallProfileOffIsNotEnforcedAndOnAgainIsProtected) {
#ifdef _WIN32
  auto* service = static_cast<ServiceAgent*>(agent_.get());
  // CurrentProfileTypes: Public (4); FirewallEnabled for Public: off.
  service->SetFirewallProfiles("CurrentProfileTypes 4\r\nFirewallEnabled 4 0\r\n");
#else
  const std::string standin = (dir_ / "standin").string();
  fs::create_directories(standin);
  std::ofstream(standin + "/firewall.json", std::ios::binary)
      << R"({"service":"running","current":["public"],"enabled":{"public":false}})";
  std::ofstream(standin + "/audit-logon.txt", std::ios::binary) << "Success\r\n";
  static_cast<ForegroundAgent*>(agent_.get())->SetStandInDir(standin);
#endif
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";
  ipc::Answer<ipc::Status> st = client.GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->state, "not_enforced");
  ASSERT_TRUE(st->protection.has_value());
  EXPECT_FALSE(st->protection->is_protected);
  EXPECT_EQ(st->protection->state, "not_enforced");
  EXPECT_EQ(st->protection->enforcement.verdict, "failed");
  EXPECT_EQ(st->protection->enforcement.reason, "the Public profile's firewall is off");
  ASSERT_FALSE(st->protection->warnings.empty());
  EXPECT_EQ(st->protection->warnings[0], "not enforced: the Public profile's firewall is off");
#ifndef _WIN32
  EXPECT_EQ(st->protection->warnings,
            (std::vector<std::string>{"not enforced: the Public profile's firewall is off",
                                      "failed logons not audited: Logon failure auditing is off"}));
#endif

  // The profile (and natively the auditing) back on: the service's tick
  // reads them again. Nothing announces the tick to a client, so the pipe
  // is asked until the answer changes, with a bound well above the tick's
  // period (a minute).
#ifdef _WIN32
  service->SetFirewallProfiles("CurrentProfileTypes 4\r\nFirewallEnabled 4 1\r\n");
#else
  std::ofstream(standin + "/firewall.json", std::ios::binary | std::ios::trunc)
      << R"({"service":"running","current":["public"],"enabled":{"public":true}})";
  std::ofstream(standin + "/audit-logon.txt", std::ios::binary | std::ios::trunc)
      << "Success and Failure\r\n";
#endif
  ASSERT_TRUE(Eventually(
      [&] {
        ipc::Answer<ipc::Status> now = client.GetStatus();
        return now.ok() && now->state == "protected";
      },
      std::chrono::seconds(300)))
      << "the status never said protected again";
  st = client.GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->protection.has_value());
  EXPECT_TRUE(st->protection->is_protected);
  EXPECT_EQ(st->protection->enforcement.verdict, "ok");
  EXPECT_EQ(st->protection->enforcement.reason, "");
  for (const std::string& w : st->protection->warnings) {
    EXPECT_EQ(w.find("not enforced"), std::string::npos) << w;
  }
  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
}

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

// The same with the policy putting the bans into the Filtering Platform:
// the ban becomes one persistent block filter (no rule), which the stop
// removes like the rules.
TEST_F(AgentEndToEndTest, WithBansInFiltersABanIsAFilterAndTheStopLiftsIt) {
  SaveState(R"({"policy": {"version": 1, "mode": "soft", "services": ["rdp"],)"
            R"( "block_sets": {"bans": "filters"}}})");
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";
  std::string six;
  for (int i = 0; i < 6; ++i) six += FailedRdpLogon(kAttacker);
  Append(six);
  auto filters = [&] { return platform::wfp::FilterStore(agent_->FilterState()).Committed(); };
  ASSERT_TRUE(Eventually([&] { return !filters().empty(); })) << "no filter";
  std::vector<platform::wfp::StoredFilter> now = filters();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].filter.name, std::string("Brakmor-block-rdp-3389-") + kBannedRange);
  EXPECT_EQ(now[0].filter.remote.String(), kBannedRange);
  EXPECT_EQ(now[0].filter.local_ports, std::vector<uint16_t>{3389});
  EXPECT_TRUE(now[0].persistent);
  EXPECT_TRUE(BanRules().empty()) << "the ban went to the rules as well";
  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
  EXPECT_TRUE(filters().empty()) << "the stopped agent left its filters";
  // The provider and sublayer stay for the next start.
  EXPECT_TRUE(platform::wfp::FilterStore(agent_->FilterState())
                  .HasCommittedProvider(platform::wfp::kProviderKey));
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
  int second = 0;
  for (int i = 0; i < 3; ++i, ++second) {
    Append(FailedNLALogon(kAttacker, record, second));
    AppendCore(RDPCore140(kAttacker, record++, second));
  }
  for (int i = 0; i < 3; ++i, ++second) {
    Append(FailedNLALogon("-", record, second));
    AppendCore(RDPCore140(kAttacker, record++, second));
  }
  // Then a ban on each channel alone: once both are in, everything before
  // them on both channels has been counted.
  std::string security, core;
  for (int i = 0; i < 5; ++i, ++second) {
    security += FailedNLALogon("198.51.100.20", record++, second);
    core += RDPCore140("192.0.2.30", record++, second);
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

// SQL Server: detected from the registry, its failed logins in the
// Application log are counted and its attackers blocked on its port.
TEST_F(AgentEndToEndTest, SQLServerLoginFailuresAreBannedOnItsPort) {
  if (!InstallSQLServer()) GTEST_SKIP() << "would change a real machine's SQL Server settings";
  // The built-in policy enforces RDP only; the administrator adds SQL Server.
  {
    state::Snapshot snap;
    engine::Policy policy = engine::DefaultPolicy();
    policy.Services = std::vector<std::string>{"rdp", "mssql"};
    snap.Policy = policy;
    state::Store store(
        reinterpret_cast<const char*>((dir_ / std::string(state::kFileName)).u8string().c_str()));
    ASSERT_TRUE(store.Save(snap).ok());
  }
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";

  std::string five;
  for (int i = 0; i < 5; ++i) five += FailedSQLLogin("198.51.100.77", 4000 + i, i);
  // A login from the machine itself is never an attacker.
  five += FailedSQLLogin("&lt;local machine&gt;", 4010, 6);
  AppendApp(five);
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->banned_total == 1;
  })) << "no ban was counted";
  auto st = client.GetStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->attempts_total, 5);
  ASSERT_TRUE(Eventually([&] { return !RulesFor("198.51.100.0/24", "1433").empty(); }))
      << "no rule on the SQL Server port";
  EXPECT_TRUE(RulesFor("198.51.100.0/24", "3389").empty()) << "an SQL ban spilled onto RDP";
  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
  EXPECT_TRUE(agent_->Rules().empty()) << "the stopped agent left its rules";
}

// A stop while every netsh launch takes a second (a busy server): the
// service lifts every rule and saves its state before it reports stopped,
// and (under the service manager) shows its progress meanwhile.
TEST_F(AgentEndToEndTest, StopWithASlowFirewallLiftsEveryRuleAndSaves) {
  if (!InstallSQLServer()) GTEST_SKIP() << "would change a real machine's SQL Server settings";
  SaveState(R"({"bans": [)"
            R"({"cidr": "192.0.2.0/24", "service": "rdp", "banned_at": 1, "expires_at": 0},)"
            R"({"cidr": "198.51.100.0/24", "service": "mssql", "banned_at": 1, "expires_at": 0},)"
            R"({"cidr": "203.0.113.0/24", "service": "mssql", "banned_at": 1, "expires_at": 0}]})");
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  ASSERT_TRUE(Eventually([&] {
    return !RulesFor("192.0.2.0/24", "3389").empty() &&
           !RulesFor("203.0.113.0/24", "1433").empty();
  })) << "the saved bans were not written";
  agent_->SlowNetsh(1000);
#ifdef _WIN32
  std::vector<SERVICE_STATUS> seen = static_cast<ServiceAgent*>(agent_.get())->StopWatching();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(seen.back().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  DWORD last = 0;
  std::set<DWORD> checkpoints;
  for (const SERVICE_STATUS& st : seen) {
    if (st.dwCurrentState != SERVICE_STOP_PENDING) continue;
    EXPECT_GE(st.dwCheckPoint, last) << "checkpoints never go back";
    EXPECT_GT(st.dwWaitHint, 0u);
    last = st.dwCheckPoint;
    checkpoints.insert(st.dwCheckPoint);
  }
  EXPECT_GE(checkpoints.size(), 2u) << "no progress shown while the rules were lifted";
#else
  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
#endif
  EXPECT_TRUE(agent_->Rules().empty()) << "the stopped agent left rules behind";
  state::Store store(
      reinterpret_cast<const char*>((dir_ / std::string(state::kFileName)).u8string().c_str()));
  auto snap = store.Load();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  ASSERT_TRUE(snap->Bans.has_value());
  EXPECT_EQ(snap->Bans->size(), 3u);
}

// PowerShell so slow (half a minute a launch, as on a server with many rules)
// that the start-up's legacy cleanup and adoption read take minutes: the
// service still reports running once it watches the logs and answers its
// pipe, and a stop then is honoured at once (under the service manager, a
// service still starting would refuse it): the slow tools are ended, the
// rules lifted and the saved bans kept.
TEST_F(AgentEndToEndTest, AStopDuringASlowStartIsHonoured) {
  SaveState(R"({"bans": [)"
            R"({"cidr": "192.0.2.0/24", "service": "rdp", "banned_at": 1, "expires_at": 0}]})");
  agent_->SlowPowerShell(30000);
  ASSERT_NO_FATAL_FAILURE(agent_->Start());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  ipc::Client client(agent_->PipeName(), *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << "the agent never answered";
  ASSERT_NO_FATAL_FAILURE(agent_->Stop());
  EXPECT_TRUE(agent_->Rules().empty()) << "the stopped agent left rules behind";
  state::Store store(
      reinterpret_cast<const char*>((dir_ / std::string(state::kFileName)).u8string().c_str()));
  auto snap = store.Load();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  ASSERT_TRUE(snap->Bans.has_value());
  ASSERT_EQ(snap->Bans->size(), 1u);
  EXPECT_EQ((*snap->Bans)[0].CIDR, "192.0.2.0/24");
}

}  // namespace
}  // namespace kestrom
