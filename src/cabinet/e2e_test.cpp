// The cabinet with the real agent, end to end: the native kestrom runs in
// the foreground as the service would (stand-in firewall, file event
// channel), enrolls over the pipe with a token against the cabinet over
// TLS (a CA made here, trusted through the process environment's trust
// store, SSL_CERT_FILE), long-polls, and then follows the operator's
// commands given through the cabinet's command line: pause (timed from
// queueing to the agent's paused state), resume, a fleet ban coming back
// on its event upload, unban, a timed grant, a policy change pulled
// through the configuration hash, and a published update offered with the
// digest of the published bytes.
//
// Between processes there is nothing to wait on but the agent's answers
// and its log: each step polls with a generous bound that only ends a
// broken run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/cli/cli.h"
#include "cabinet/http/server.h"
#include "cabinet/http/tls.h"
#include "cabinet/ops/pe_fixture.h"
#include "ipc/client.h"
#include "platform/crypto/crypto.h"
#include "platform/files/paths.h"
#include "platform/http/http.h"
#include "platform/pipe/pipe.h"
#include "platform/system/env_vars.h"
#include "testing/fakefw/fakefw.h"

extern char** environ;

namespace kestrom::cabinet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchDir;

bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string FailedRdpLogon(const std::string& ip) {
  return "<Event><System><EventID>4625</EventID></System><EventData>"
         "<Data Name='TargetUserName'>administrator</Data>"
         "<Data Name='LogonType'>10</Data><Data Name='IpAddress'>" +
         ip + "</Data></EventData></Event>\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Passes requests to a handler set once the port is known.
struct Late : Handler {
  std::shared_ptr<Handler> h;
  Outcome Handle(const Request& req) override { return h->Handle(req); }
};

class CabinetEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Path("data");
    fs::create_directories(data_);
    fs::create_directories(dir_.Path("events"));
    fs::create_directories(dir_.Path("agent"));
    std::ofstream(dir_.Path("events/Security.xml"));
    // A CA of our own and the server's certificate from it.
    auto ca = IssueCertificate({"test CA"}, true, nullptr);
    ASSERT_TRUE(ca.ok());
    auto leaf = IssueCertificate({"127.0.0.1", "localhost"}, false, &ca.value());
    ASSERT_TRUE(leaf.ok());
    ca_file_ = dir_.Path("ca.pem");
    ASSERT_TRUE(WriteFileWhole(ca_file_, ca->cert_pem, false).ok());
    ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.crt"), leaf->cert_pem, false).ok());
    ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.key"), leaf->key_pem, true).ok());

    auto store = OpenSqliteStore(data_ + "/cabinet.db");
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = store.value();
    auto signer = Signer::LoadOrCreate(data_ + "/server.key");
    ASSERT_TRUE(signer.ok()) << signer.error().message();
    signer_ = signer.value();
    auto late = std::make_shared<Late>();
    ServerOptions opts;
    opts.listen_port = 0;
    opts.cert_file = dir_.Path("tls.crt");
    opts.key_file = dir_.Path("tls.key");
    auto server = Server::Start(opts, late, &hub_);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server.value());
    base_ = base::Sprintf("https://127.0.0.1:%d", server_->port());
    ApiOptions api;
    api.public_url = base_;
    late->h = std::make_shared<AgentAPI>(store_, signer_, api);
    ASSERT_TRUE(store_->SetSetting("public_url", base_, false).ok());
    watcher_ = std::make_unique<StoreWatcher>(store_, &hub_, 50ms);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(pipe_.c_str());
    watcher_.reset();
    server_.reset();
  }

  // The operator's command line against the same data folder.
  std::string Cli(std::vector<std::string> args, const std::string& in = "") {
    std::string out, err;
    CliIO io{[&](const std::string& s) { out += s; }, [&](const std::string& s) { err += s; },
             [in] { return in; }};
    args.insert(args.begin(), {"--data", data_});
    int code = RunCli(args, io);
    EXPECT_EQ(code, 0) << err;
    return out;
  }

  void StartAgent() {
    const std::string exe = dir_.Path("agent/kestrom");
    fs::copy_file(platform::JoinPath(platform::ExecutableDir(), "kestrom"), exe);
    pipe_ = "/tmp/cabinet-e2e-" + base::RandomID() + ".sock";
    log_ = dir_.Path("agent.log");
    // The agent trusts our CA through the environment's trust store, and
    // any address but loopback goes to a proxy that is not there, so
    // nothing leaves this machine (enrollment looks up the public address).
    std::vector<std::string> vars = {
        "PATH=" + kestrom::testing::fakefw::ToolDir() + ":" + platform::GetEnv("PATH").value_or(""),
        "KESTROM_EVENTLOG_DIR=" + dir_.Path("events"), "KESTROM_PIPE=" + pipe_,
        "CURL_CA_BUNDLE=" + ca_file_, "SSL_CERT_FILE=" + ca_file_,
        "https_proxy=http://127.0.0.1:9",
        "HTTPS_PROXY=http://127.0.0.1:9", "no_proxy=127.0.0.1,localhost",
        "NO_PROXY=127.0.0.1,localhost", "ASAN_OPTIONS=detect_leaks=0"};
    if (!standin_.empty()) vars.push_back("KESTROM_STANDIN_DIR=" + standin_);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      bool replaced = false;
      for (const auto& mine : vars) {
        if (v.starts_with(mine.substr(0, mine.find('=') + 1))) replaced = true;
      }
      if (!replaced) envp.push_back(*e);
    }
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string exe_arg = exe;
    char* argv[] = {exe_arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  bool LogHas(const std::string& text) { return ReadFile(log_).find(text) != std::string::npos; }

  bool RulesHave(const std::string& range) {
    for (const auto& r : fw_.Rules()) {
      if (r.remoteip.find(range) != std::string::npos) return true;
    }
    return false;
  }

  ScratchDir dir_;
  kestrom::testing::fakefw::FakeFirewall fw_{"cabinet-e2e"};
  std::string data_, ca_file_, base_, pipe_, log_;
  // The folder of the agent's firewall-state and audit-policy stand-ins;
  // empty: a healthy machine.
  std::string standin_;
  Hub hub_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Signer> signer_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<StoreWatcher> watcher_;
  pid_t pid_ = -1;
};

// The agent's firewall has its current (Public) profile off: its status
// says so, and its heartbeat carries it into the cabinet's record of the
// agent, which the fleet and agent pages show.
TEST_F(CabinetEndToEndTest, TheCabinetLearnsThatAnAgentsBansAreNotEnforced) {
  const std::string token = Cli({"token", "create"}).substr(0, 52);
  standin_ = dir_.Path("standin");
  fs::create_directories(standin_);
  std::ofstream(standin_ + "/firewall.json", std::ios::binary)
      << R"({"service":"running","current":["public"],"enabled":{"public":false}})";
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok());
  ipc::Client client(pipe_, *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << ReadFile(log_);
  EXPECT_EQ(client.GetStatus()->state, "not_enforced");
  auto enrolled = client.Enroll(token, base_);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message() << "\n" << ReadFile(log_);
  const std::string agent = enrolled->agent_id;
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    auto a = store_->GetAgent(agent);
    if (a.ok() && a->has_value()) seen = (*a)->Protection;
    return seen.find("not enforced: the Public profile's firewall is off") != std::string::npos;
  })) << seen << "\n" << ReadFile(log_);
  auto parsed = base::ParseJson(seen);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["protected"], false);
  EXPECT_EQ((*parsed)["state"], "not_enforced");
  EXPECT_TRUE(LogHas("health: not enforced: the Public profile's firewall is off"));
}

TEST_F(CabinetEndToEndTest, TheAgentEnrollsOverTLSAndFollowsTheOperator) {
  const std::string token = Cli({"token", "create"}).substr(0, 52);
  ASSERT_TRUE(token.starts_with("bkt_"));
  Cli({"ban", "add", "192.0.2.0/24", "--note", "botnet"});
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok());
  ipc::Client client(pipe_, *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << ReadFile(log_);

  // Enrollment over TLS, from inside the running agent.
  auto enrolled = client.Enroll(token, base_);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message() << "\n" << ReadFile(log_);
  const std::string agent = enrolled->agent_id;
  ASSERT_TRUE(agent.starts_with("ag-"));
  // The heartbeat long-polls: the cabinet holds it.
  ASSERT_TRUE(Eventually([&] { return hub_.Held() == 1; })) << ReadFile(log_);
  EXPECT_NE(Cli({"agents"}).find(agent), std::string::npos);

  // A queued pause reaches the agent at once.
  const auto queued = std::chrono::steady_clock::now();
  Cli({"command", agent, "pause", "5"});
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->paused;
  })) << ReadFile(log_);
  const auto took = std::chrono::steady_clock::now() - queued;
  std::cout << "pause reached the agent in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, 10s);  // the hold is 25 s; generous for a loaded machine
  // The answer's lifecycle pauses first; the command's line follows.
  EXPECT_TRUE(Eventually([&] { return LogHas("command pause: protection deactivated, firewall cleared"); }))
      << ReadFile(log_);
  Cli({"command", agent, "resume"});
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && !st->paused && st->state == "protected";
  })) << ReadFile(log_);
  EXPECT_TRUE(Eventually([&] { return LogHas("command resume: protection reactivated, firewall rebuilt"); }))
      << ReadFile(log_);

  // Six failed logons: banned locally, uploaded, and the fleet ban comes
  // back in the upload's answer.
  {
    std::ofstream ch(dir_.Path("events/Security.xml"), std::ios::app);
    for (int i = 0; i < 6; ++i) ch << FailedRdpLogon("203.0.113.10");
  }
  ASSERT_TRUE(Eventually([&] { return RulesHave("203.0.113.0/24"); })) << ReadFile(log_);
  ASSERT_TRUE(Eventually([&] { return !store_->ListEvents(agent, 10).value().empty(); }))
      << ReadFile(log_);
  EXPECT_EQ(store_->ListEvents(agent, 10).value()[0].Item.CIDR, "203.0.113.0/24");
  ASSERT_TRUE(Eventually([&] { return RulesHave("192.0.2.0/24"); })) << ReadFile(log_);
  const std::string table = Cli({"agents"});
  EXPECT_NE(table.find("  1  "), std::string::npos) << table;  // bans today
  EXPECT_NE(Cli({"events"}).find("203.0.113.0/24"), std::string::npos);

  // Unban and a timed grant.
  Cli({"command", agent, "unban", "203.0.113.0/24"});
  ASSERT_TRUE(Eventually([&] { return LogHas("command unban 203.0.113.0/24 applied"); }))
      << ReadFile(log_);
  ASSERT_TRUE(Eventually([&] { return !RulesHave("203.0.113.0/24"); }));
  const int64_t until = base::NowUnix() + 3600;
  Cli({"command", agent, "grant", "198.51.100.7", "--until", std::to_string(until)});
  ASSERT_TRUE(Eventually([&] {
    return LogHas(base::Sprintf("command grant_access 198.51.100.7/32 until %d", until));
  })) << ReadFile(log_);

  // A policy change reaches the agent through the configuration hash.
  Cli({"policy", "set", "-"},
      R"({"version":7,"mode":"soft","threshold":{"attempts":4,"window_seconds":300},)"
      R"("escalation":{"durations_seconds":null},"whitelist":null,"services":["rdp"],)"
      R"("reputation":{"enabled":false,"preemptive_block":false},"global_blocklist":{"enabled":false},)"
      R"("always_on":{"enabled":false}})");
  ASSERT_TRUE(Eventually([&] { return LogHas("policy applied: version=7 mode=soft"); }))
      << ReadFile(log_);

  // A published build is offered, with the digest of the bytes served.
  const std::string build = testing::SignedWindowsBuild("this stands in for a newer kestrom.exe");
  ASSERT_TRUE(WriteFileWhole(dir_.Path("new.exe"), build, false).ok());
  Cli({"release", "add", dir_.Path("new.exe"), "--version", "9.9.9"});
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->update_available == "9.9.9";
  })) << ReadFile(log_);
  const std::string sha = base::HexEncode(platform::Sha256(build));
  EXPECT_TRUE(LogHas("update 9.9.9 available"));
  // The offered build is the published one: fetched as the agent would.
  setenv("CURL_CA_BUNDLE", ca_file_.c_str(), 1);
  platform::HttpClient hc(platform::HttpOptions{.timeout = 30s});
  auto dl = hc.Do(base::Context(), {"GET", base_ + "/releases/" + sha + "/kestrom.exe", {}, std::nullopt});
  unsetenv("CURL_CA_BUNDLE");
  ASSERT_TRUE(dl.ok()) << dl.error().message();
  EXPECT_EQ(dl->body, build);
  EXPECT_TRUE(LogHas("update 9.9.9 available (awaiting user approval)"));

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Deactivating an agent pauses its protection; reactivating it brings
// protection back by itself, with no Resume, and a local pause made
// afterwards is the server's own again (the cabinet does not undo it).
TEST_F(CabinetEndToEndTest, ReactivationBringsProtectionBackByItself) {
  const std::string token = Cli({"token", "create"}).substr(0, 52);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  auto identity = platform::ProcessIdentity();
  ASSERT_TRUE(identity.ok());
  ipc::Client client(pipe_, *identity);
  ASSERT_TRUE(Eventually([&] { return client.GetStatus().ok(); })) << ReadFile(log_);
  auto enrolled = client.Enroll(token, base_);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message() << "\n" << ReadFile(log_);
  const std::string agent = enrolled->agent_id;
  ASSERT_TRUE(Eventually([&] { return hub_.Held() == 1; })) << ReadFile(log_);

  Cli({"lifecycle", agent, "suspended"});
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && st->paused;
  })) << ReadFile(log_);
  // The cabinet has heard the agent report its pause.
  ASSERT_TRUE(Eventually([&] { return store_->GetAgent(agent).value()->ReportedPaused; }))
      << ReadFile(log_);

  Cli({"lifecycle", agent, "active"});
  ASSERT_TRUE(Eventually([&] {
    auto st = client.GetStatus();
    return st.ok() && !st->paused && st->state == "protected";
  })) << ReadFile(log_);
  // And it stays so: the cabinet has heard it run again and forgot the
  // suspension's end.
  ASSERT_TRUE(Eventually([&] {
    auto a = store_->GetAgent(agent).value();
    return !a->ReportedPaused && a->PausedUntil == 0;
  })) << ReadFile(log_);
  auto st = client.GetStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->paused);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
}

}  // namespace
}  // namespace kestrom::cabinet
