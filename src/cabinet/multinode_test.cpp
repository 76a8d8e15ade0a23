// Two cabinet nodes on one PostgreSQL database, over real HTTP: an agent
// enrolled through one node long-polls another; a command the operator
// queues with the command line wakes that held heartbeat; the database
// restarts under a held heartbeat and a node is stopped with a heartbeat
// held, and no command is lost on the way. Then the same with two separate
// `cabinet serve` processes and a fleet of simulated agents: one node is
// killed outright with agents held on it, and the database restarts under
// both. Last, a build published through one node is served by the other,
// on either back end, and never as wrong bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/api/signer.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/ops/pe_fixture.h"
#include "cabinet/cli/cli.h"
#include "cabinet/http/server.h"
#include "cabinet/http/tls.h"
#include "cabinet/serve_fixture.h"
#include "cabinet/hub/hub.h"
#include "cabinet/store/pg_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "wire/enrollment.h"
#include "wire/heartbeat.h"

namespace kestrom::cabinet {
namespace {

using namespace std::chrono_literals;
using testing::PgCluster;
using testing::ScratchDir;

// One node: its own store connections, hub, watcher and server. The
// watcher polls once a minute only, so a prompt wake-up can only come from
// the database's announcement.
struct CabinetNode {
  CabinetNode(const std::string& url, std::shared_ptr<Signer> signer) {
    auto s = OpenPostgresStore(url);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return;
    store = s.value();
    ApiOptions opts;
    opts.public_url = "http://127.0.0.1";
    api = std::make_shared<AgentAPI>(store, std::move(signer), opts);
    watcher = std::make_unique<StoreWatcher>(store, &hub, 60s);
    ServerOptions so;
    so.listen_port = 0;
    auto srv = Server::Start(so, api, &hub);
    EXPECT_TRUE(srv.ok()) << srv.error().message();
    if (srv.ok()) server = std::move(srv.value());
  }
  ~CabinetNode() { Stop(); }
  void Stop() {
    watcher.reset();
    server.reset();
  }
  std::string Base() const { return base::Sprintf("http://127.0.0.1:%d", server->port()); }
  // Waits until the node holds `n` heartbeats: a bounded poll of the
  // server's own count, which announces nothing.
  bool AwaitHeld(size_t n) {
    for (int i = 0; i < 12000 && hub.Held() != n; ++i) std::this_thread::sleep_for(5ms);
    return hub.Held() == n;
  }

  std::shared_ptr<Store> store;
  Hub hub;
  std::shared_ptr<AgentAPI> api;
  std::unique_ptr<StoreWatcher> watcher;
  std::unique_ptr<Server> server;
};

class MultiNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PgCluster& pg = PgCluster::Get();
    ASSERT_TRUE(pg.ok()) << pg.error();
    url_ = pg.NewDatabase();
    ASSERT_FALSE(url_.empty()) << pg.last_admin_error();
    // The nodes share the signing key, as an operator deploys one file.
    auto signer = Signer::Generate().value();
    a_ = std::make_unique<CabinetNode>(url_, signer);
    b_ = std::make_unique<CabinetNode>(url_, signer);
    ASSERT_TRUE(a_->server && b_->server);
    ASSERT_TRUE(a_->store->CreateToken({HashSecret("tok"), 1, 0, 0, ""}).ok());
    platform::HttpRequest er{"POST", a_->Base() + "/enroll",
                             {{"Content-Type", "application/json"}},
                             R"({"token":"tok","machine_fingerprint":"x"})"};
    auto enrolled = Do(er);
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
    ASSERT_EQ(enrolled->status, 200) << enrolled->body;
    creds_ = wire::EnrollResponseFromJson(base::Json::parse(enrolled->body)).value();
    auto first = Beat(*b_, false, "", {});
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->status, 200) << first->body;
    hash_ = wire::DecodeHeartbeatResponse(base::Json::parse(first->body)).value().ConfigHash;
  }

  base::Result<platform::HttpResponse> Do(const platform::HttpRequest& req) {
    platform::HttpClient hc(platform::HttpOptions{.timeout = 90s});
    return hc.Do(base::Context(), req);
  }

  base::Result<platform::HttpResponse> Beat(CabinetNode& node, bool long_poll,
                                            const std::string& hash,
                                            const std::vector<std::string>& acked) {
    wire::HeartbeatRequest hb;
    hb.AgentID = creds_.AgentID;
    hb.ConfigHash = hash;
    hb.LongPoll = long_poll;
    hb.Acked = acked;
    platform::HttpRequest req{"POST", node.Base() + "/v1/heartbeat",
                              {{"X-Agent-Id", creds_.AgentID},
                               {"X-Agent-Key", creds_.AgentKey},
                               {"X-Timestamp", std::to_string(base::NowUnix())},
                               {"X-Nonce", base::RandomID()}},
                              base::DumpCompact(wire::HeartbeatRequestToJson(hb))};
    return Do(req);
  }

  // The command ids of a heartbeat answer.
  static std::vector<std::string> Commands(const platform::HttpResponse& r) {
    std::vector<std::string> ids;
    auto hb = wire::DecodeHeartbeatResponse(base::Json::parse(r.body));
    if (!hb.ok()) return {"undecodable: " + r.body};
    for (const auto& c : hb.value().Commands) ids.push_back(c.ID);
    return ids;
  }

  // The operator's command line against the shared database.
  std::string Cli(const std::vector<std::string>& args) {
    std::string out, err;
    CliIO io;
    io.out = [&](const std::string& s) { out += s; };
    io.err = [&](const std::string& s) { err += s; };
    std::vector<std::string> all = {"--data", dir_.Path("data"), "--database", url_};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(RunCli(all, io), 0) << err;
    return out;
  }

  ScratchDir dir_;
  std::string url_;
  std::unique_ptr<CabinetNode> a_, b_;
  wire::EnrollResponse creds_;
  std::string hash_;
};

TEST_F(MultiNodeTest, TheCommandLineWakesAHeartbeatHeldOnAnyNode) {
  auto held = std::async(std::launch::async, [&] { return Beat(*b_, true, hash_, {}); });
  ASSERT_TRUE(b_->AwaitHeld(1));
  const std::string out = Cli({"command", creds_.AgentID, "pause", "5"});
  EXPECT_NE(out.find("queued pause for 5 minutes"), std::string::npos) << out;
  auto answer = held.get();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto ids = Commands(*answer);
  ASSERT_EQ(ids.size(), 1u);
  // Acknowledged through node A, it is gone for node B too.
  auto ack = Beat(*a_, false, hash_, ids);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->status, 200);
  EXPECT_TRUE(b_->store->Pending(creds_.AgentID, 10).value().empty());
}

TEST_F(MultiNodeTest, ADatabaseRestartAndAStoppedNodeLoseNoCommand) {
  // A command waits unacknowledged; the database restarts.
  auto first = a_->store->Enqueue({creds_.AgentID}, "apply_policy", "", std::nullopt,
                                  base::NowUnix());
  ASSERT_TRUE(first.ok());
  PgCluster& pg = PgCluster::Get();
  pg.StopServer();
  // While it is away, agents are told to come back later.
  auto down = Beat(*b_, false, hash_, {});
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(down->status, 503) << down->body;
  ASSERT_TRUE(pg.StartServer()) << pg.error();

  // Back by itself: the command is still there, answered by either node.
  auto again = Beat(*b_, false, hash_, {});
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(Commands(*again), first.value());

  // A heartbeat held on node B after the restart (the first command
  // acknowledged) hears the next command queued through node A.
  auto held = std::async(std::launch::async,
                         [&] { return Beat(*b_, true, hash_, first.value()); });
  ASSERT_TRUE(b_->AwaitHeld(1));
  auto second = a_->store->Enqueue({creds_.AgentID}, "resume", "", 0, base::NowUnix());
  ASSERT_TRUE(second.ok());
  auto answer = held.get();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(Commands(*answer), second.value());

  // Node B stops with a heartbeat held: the agent's request fails, a
  // command is queued meanwhile, and the agent finds it on node A; the
  // acknowledged ones do not come back.
  auto cut = std::async(std::launch::async,
                        [&] { return Beat(*b_, true, hash_, second.value()); });
  ASSERT_TRUE(b_->AwaitHeld(1));
  b_->Stop();
  auto lost = cut.get();
  EXPECT_TRUE(!lost.ok() || lost->status != 200);
  Cli({"command", creds_.AgentID, "unban", "203.0.113.7"});
  auto moved = Beat(*a_, false, hash_, {});
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->status, 200) << moved->body;
  const auto ids = Commands(*moved);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], first.value()[0]);
  EXPECT_NE(ids[0], second.value()[0]);
  auto acked = Beat(*a_, false, hash_, ids);
  ASSERT_TRUE(acked.ok());
  EXPECT_TRUE(Commands(*acked).empty());
}

// ---- two `cabinet serve` processes ----

using testing::ServeChild;
using testing::ServeChildOptions;

// Simulated agents, one thread each, running the agent's heartbeat loop
// against a list of nodes: a quick first beat, then long polls carrying the
// acknowledgements of the commands received. A request that gets no answer
// (or an error answer) sends the agent to the next node, as a load balancer
// in front of the fleet would, after a short back-off.
//
// What it records: every command id each agent received and how often, and
// any command received again after an answer confirmed its
// acknowledgement (the protocol allows a command twice only while its
// acknowledgement is unconfirmed).
class SimFleet {
 public:
  explicit SimFleet(std::vector<std::string> nodes) : nodes_(std::move(nodes)) {}
  ~SimFleet() { Stop(); }

  void Add(const wire::EnrollResponse& creds, size_t first_node) {
    agents_.push_back({creds, first_node});
  }
  void Start() {
    for (size_t i = 0; i < agents_.size(); ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  // Ends the loops; the caller makes the nodes drop their held requests
  // (kills them), and this joins the threads.
  void RequestStop() { stop_.store(true); }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Waits until every id in `ids` reached its agent (the bound only keeps a
  // broken build from hanging the suite).
  bool AwaitReceived(const std::vector<std::string>& ids) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 180s, [&] {
      for (const auto& id : ids) {
        if (received_.count(id) == 0) return false;
      }
      return true;
    });
  }
  // Waits until every agent has had an answer from node `node` since the
  // last call (so each is held or answered there).
  bool AwaitAnswersFrom(size_t node, int64_t after) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 180s, [&] {
      for (auto& a : agents_) {
        if (a.answers_from[node] <= after) return false;
      }
      return true;
    });
  }
  std::map<std::string, int> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lock(mu_);
    return violations_;
  }
  size_t Size() const { return agents_.size(); }
  const wire::EnrollResponse& Creds(size_t i) const { return agents_[i].creds; }
  // How many times agent i turned to another node.
  int64_t Moves(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return agents_[i].moves;
  }

 private:
  struct Sim {
    wire::EnrollResponse creds;
    size_t node;
    int64_t moves = 0;
    std::map<size_t, int64_t> answers_from;
  };

  void Run(size_t i) {
    Sim& a = agents_[i];
    std::string hash;
    std::vector<std::string> acked;
    bool first = true;
    int failures = 0;
    while (!stop_.load()) {
      size_t node;
      {
        std::lock_guard<std::mutex> lock(mu_);
        node = a.node;
      }
      wire::HeartbeatRequest hb;
      hb.AgentID = a.creds.AgentID;
      hb.ConfigHash = hash;
      hb.LongPoll = !first;
      hb.Acked = acked;
      platform::HttpRequest req{"POST", nodes_[node] + "/v1/heartbeat",
                                {{"X-Agent-Id", a.creds.AgentID},
                                 {"X-Agent-Key", a.creds.AgentKey},
                                 {"X-Timestamp", std::to_string(base::NowUnix())},
                                 {"X-Nonce", base::RandomID()}},
                                base::DumpCompact(wire::HeartbeatRequestToJson(hb))};
      platform::HttpClient hc(platform::HttpOptions{.timeout = 90s});
      auto res = hc.Do(base::Context(), req);
      std::optional<wire::HeartbeatResponse> answer;
      if (res.ok() && res->status == 200) {
        auto parsed = base::ParseJson(res->body);
        if (parsed.ok()) {
          auto hbr = wire::DecodeHeartbeatResponse(parsed.value());
          if (hbr.ok()) answer = hbr.value();
        }
      }
      if (!answer) {
        if (stop_.load()) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          a.node = (a.node + 1) % nodes_.size();
          ++a.moves;
        }
        // The agent's back-off before it tries again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * std::min(++failures, 10)));
        continue;
      }
      failures = 0;
      first = false;
      hash = answer->ConfigHash;
      std::lock_guard<std::mutex> lock(mu_);
      // The answer confirms the acknowledgements it carried.
      for (const auto& id : acked) confirmed_.insert(id);
      acked.clear();
      for (const auto& c : answer->Commands) {
        if (confirmed_.count(c.ID) != 0) violations_.push_back(c.ID);
        ++received_[c.ID];
        acked.push_back(c.ID);
      }
      ++a.answers_from[node];
      cv_.notify_all();
    }
  }

  const std::vector<std::string> nodes_;
  std::vector<Sim> agents_;  // fixed once started; node, moves, answers_from guarded by mu_
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> received_;    // Guarded by mu_.
  std::set<std::string> confirmed_;        // Guarded by mu_.
  std::vector<std::string> violations_;    // Guarded by mu_.
};

class ServeProcessTest : public ::testing::Test {
 protected:
  static constexpr size_t kAgents = 6;

  void SetUp() override {
    PgCluster& pg = PgCluster::Get();
    ASSERT_TRUE(pg.ok()) << pg.error();
    url_ = pg.NewDatabase();
    ASSERT_FALSE(url_.empty()) << pg.last_admin_error();
    // Node A makes the signing key; node B gets a copy, as an operator
    // deploys several nodes.
    std::filesystem::create_directories(dir_.Path("a"));
    std::filesystem::create_directories(dir_.Path("b"));
    a_ = std::make_unique<ServeChild>(dir_.Path("a"), ServeChildOptions{.global = {"--database", url_}});
    const int port_a = a_->AwaitPort();
    ASSERT_NE(port_a, 0) << a_->Output();
    std::filesystem::copy_file(dir_.Path("a") + "/server.key", dir_.Path("b") + "/server.key");
    b_ = std::make_unique<ServeChild>(dir_.Path("b"), ServeChildOptions{.global = {"--database", url_}});
    const int port_b = b_->AwaitPort();
    ASSERT_NE(port_b, 0) << b_->Output();
    nodes_ = {base::Sprintf("http://127.0.0.1:%d", port_a),
              base::Sprintf("http://127.0.0.1:%d", port_b)};
    auto s = OpenPostgresStore(url_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = s.value();
    ASSERT_TRUE(store_->CreateToken({HashSecret("tok"), -1, 0, 0, ""}).ok());
    fleet_ = std::make_unique<SimFleet>(nodes_);
  }
  void TearDown() override {
    if (fleet_) fleet_->RequestStop();
    // Killing the nodes ends every held request; then the loops end.
    if (a_) a_->Kill(SIGKILL);
    if (b_) b_->Kill(SIGKILL);
    fleet_.reset();
  }

  // Enrolls an agent through node A.
  wire::EnrollResponse Enroll(int i) {
    platform::HttpClient hc(platform::HttpOptions{.timeout = 90s});
    auto r = hc.Do(base::Context(),
                   {"POST", nodes_[0] + "/enroll", {{"Content-Type", "application/json"}},
                    base::Sprintf(R"({"token":"tok","machine_fingerprint":"fp-%d"})", i)});
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return wire::EnrollResponseFromJson(base::Json::parse(r->body)).value();
  }

  // One command for agent i, through the store as the operator's command
  // line queues it.
  std::string Queue(size_t i, const std::string& type = "apply_policy") {
    auto ids = store_->Enqueue({fleet_->Creds(i).AgentID}, type, "", std::nullopt,
                               base::NowUnix());
    EXPECT_TRUE(ids.ok()) << ids.error().message();
    return ids.ok() && ids->size() == 1 ? ids->front() : "";
  }

  // Waits until the store holds no unacknowledged command for any agent:
  // a bounded poll of the database, which announces nothing.
  bool AwaitAllAcknowledged() {
    for (int round = 0; round < 6000; ++round) {
      bool all = true;
      for (size_t i = 0; i < fleet_->Size() && all; ++i) {
        auto p = store_->Pending(fleet_->Creds(i).AgentID, 10);
        all = p.ok() && p->empty();
      }
      if (all) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Every queued command reached its agent, and none came back after its
  // acknowledgement was confirmed.
  void ExpectDeliveredOnce(const std::vector<std::string>& queued) {
    auto no_repeats = [&] {
      EXPECT_TRUE(fleet_->Violations().empty())
          << "commands received again after their acknowledgement: "
          << ::testing::PrintToString(fleet_->Violations());
    };
    ASSERT_TRUE(fleet_->AwaitReceived(queued));
    no_repeats();
    ASSERT_TRUE(AwaitAllAcknowledged());
    const auto got = fleet_->Received();
    for (const auto& id : queued) EXPECT_GE(got.count(id), 1u) << id;
    no_repeats();
  }

  ScratchDir dir_;
  std::string url_;
  std::unique_ptr<ServeChild> a_, b_;
  std::vector<std::string> nodes_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<SimFleet> fleet_;
};

// Node B is killed (SIGKILL) with every agent held on it, at a random point
// among the commands queued for them; each agent finds node A and every
// command, queued before or after the kill, arrives; an acknowledged one
// never comes back.
TEST_F(ServeProcessTest, AKilledNodesAgentsMoveToTheOtherAndLoseNothing) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < kAgents; ++i) fleet_->Add(Enroll(static_cast<int>(i)), 1);
  ASSERT_FALSE(HasFailure());
  fleet_->Start();

  // Every agent is served by node B (it never moved), and B has taken the
  // acknowledgement of a first command: the long poll that carried it is
  // held there.
  std::vector<std::string> queued;
  for (size_t i = 0; i < kAgents; ++i) queued.push_back(Queue(i));
  ExpectDeliveredOnce(queued);
  for (size_t i = 0; i < kAgents; ++i) ASSERT_EQ(fleet_->Moves(i), 0);

  // Commands queued around the kill, in a random order and at a random
  // point: some are answered by B, some cut off in flight, some wait.
  std::vector<size_t> plan;
  for (size_t i = 0; i < kAgents; ++i) {
    for (int k = std::uniform_int_distribution<int>(1, 3)(rng); k > 0; --k) plan.push_back(i);
  }
  std::shuffle(plan.begin(), plan.end(), rng);
  const size_t kill_at = std::uniform_int_distribution<size_t>(0, plan.size())(rng);
  for (size_t k = 0; k <= plan.size(); ++k) {
    if (k == kill_at) b_->Kill(SIGKILL);
    if (k < plan.size()) queued.push_back(Queue(plan[k], k % 2 ? "resume" : "apply_policy"));
  }
  // And after the kill, one more each.
  for (size_t i = 0; i < kAgents; ++i) queued.push_back(Queue(i));
  ExpectDeliveredOnce(queued);
  ASSERT_TRUE(fleet_->AwaitAnswersFrom(0, 0));
  for (size_t i = 0; i < kAgents; ++i) EXPECT_GE(fleet_->Moves(i), 1) << "agent " << i;
}

// The database restarts under both nodes, with agents held on each: the
// nodes reconnect by themselves, and commands queued before the stop and
// after the start all arrive, acknowledged ones never again.
TEST_F(ServeProcessTest, ADatabaseRestartUnderBothNodesLosesNoCommand) {
  for (size_t i = 0; i < kAgents; ++i) fleet_->Add(Enroll(static_cast<int>(i)), i % 2);
  ASSERT_FALSE(HasFailure());
  fleet_->Start();
  std::vector<std::string> queued;
  for (size_t i = 0; i < kAgents; ++i) queued.push_back(Queue(i));
  ExpectDeliveredOnce(queued);

  // Some commands wait unacknowledged while the database goes away.
  for (size_t i = 0; i < kAgents; i += 2) queued.push_back(Queue(i, "resume"));
  PgCluster& pg = PgCluster::Get();
  pg.StopServer();
  ASSERT_TRUE(pg.StartServer()) << pg.error();
  // The test's own store connections come back too.
  for (size_t i = 0; i < kAgents; ++i) queued.push_back(Queue(i));
  ExpectDeliveredOnce(queued);
}

// A node started under a role that may not create or read the store's
// tables stops at once, saying why, and shows no password.
TEST(ServeStartTest, ARoleWithoutRightsStopsServeWithAClearError) {
  PgCluster& pg = PgCluster::Get();
  ASSERT_TRUE(pg.ok()) << pg.error();
  const std::string url = pg.NewDatabase();
  ASSERT_FALSE(url.empty()) << pg.last_admin_error();
  const std::string role = "r_" + base::RandomID();
  ASSERT_TRUE(pg.Admin("CREATE ROLE " + role + " LOGIN PASSWORD 'hunter2secret'"))
      << pg.last_admin_error();
  std::string as_role = url;
  as_role.replace(as_role.rfind("user=") + 5, std::string::npos, role + "&password=hunter2secret");
  ScratchDir dir;
  for (int round = 0; round < 2; ++round) {
    // First on an empty database (the role may not create the tables),
    // then on one the owner has migrated (it may not read them).
    if (round == 1) {
      ASSERT_TRUE(OpenPostgresStore(url).ok());
    }
    ServeChild node(dir.Path(), ServeChildOptions{.global = {"--database", as_role}});
    EXPECT_EQ(node.AwaitPort(), 0);
    EXPECT_NE(node.Wait(), 0);
    const std::string out = node.Output();
    EXPECT_NE(out.find("permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("password=***"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2secret"), std::string::npos) << out;
  }
}

// ---- a published build on every node ----

// Two nodes' agent APIs on one store, either back end; the build is
// published with the command line beside node A's data folder only.
class ReleaseOnEveryNodeTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (HasFatalFailure()) return;
    auto signer = Signer::Generate().value();
    std::filesystem::create_directories(dir_.Path("data-a"));
    for (auto* node : {&a_, &b_}) {
      // Each node its own handle: a connection pool, or a file handle.
      auto s = OpenStoreAt(url_, dir_.Path("data-a") + "/cabinet.db");
      ASSERT_TRUE(s.ok()) << s.error().message();
      ApiOptions opts;
      opts.public_url = "https://cabinet.test";
      *node = std::make_shared<AgentAPI>(s.value(), signer, opts);
    }
  }

  std::string Publish(const std::string& file, const std::string& version) {
    std::string out, err;
    CliIO io;
    io.out = [&](const std::string& s) { out += s; };
    io.err = [&](const std::string& s) { err += s; };
    std::vector<std::string> args = {"--data", dir_.Path("data-a")};
    if (Postgres()) args.insert(args.end(), {"--database", url_});
    args.insert(args.end(), {"release", "add", file, "--version", version});
    EXPECT_EQ(RunCli(args, io), 0) << err;
    return out;
  }

  static Response Get(AgentAPI& api, const std::string& path) {
    Outcome out = api.Handle({"GET", path, "", {}, "", "192.0.2.1"});
    auto* r = std::get_if<Response>(&out);
    return r != nullptr ? *r : Response{0, "", "", {}};
  }

  // Changes the stored pieces behind the store's back.
  void Raw(const std::string& sql) {
    (void)testing::SqlBehindTheStore(Postgres() ? url_ : "", dir_.Path("data-a") + "/cabinet.db", sql);
  }

  std::shared_ptr<AgentAPI> a_, b_;
};

INSTANTIATE_TEST_SUITE_P(Backends, ReleaseOnEveryNodeTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

TEST_P(ReleaseOnEveryNodeTest, ABuildPublishedThroughOneNodeIsServedByTheOtherAndNeverWrong) {
  // A build of several pieces, every byte value in it.
  std::string build(1536 * 1024 + 3, '\0');
  std::mt19937 rng(7);
  for (auto& c : build) c = static_cast<char>(rng());
  build = testing::SignedWindowsBuild() + build;
  ASSERT_TRUE(WriteFileWhole(dir_.Path("k.exe"), build, false).ok());
  const std::string sha = base::HexEncode(platform::Sha256(build));
  EXPECT_NE(Publish(dir_.Path("k.exe"), "2.0.1").find(sha), std::string::npos);
  std::filesystem::remove(dir_.Path("k.exe"));
  // Node A's folder holds no copy: the bytes live in the store.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("data-a") + "/releases/" + sha + ".exe"));

  Response got = Get(*b_, "/releases/" + sha + "/kestrom.exe");
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_EQ(base::HexEncode(platform::Sha256(std::string(got.Body()))), sha);
  EXPECT_TRUE(got.Body() == build);
  EXPECT_TRUE(Get(*a_, "/releases/" + sha + "/kestrom.exe").Body() == build);

  // A second build: one piece damaged, then one missing, then all gone.
  // Node A has not read it yet, so nothing checked is kept in memory.
  const std::string next = build.substr(0, build.size() - 1) + "!";
  ASSERT_TRUE(WriteFileWhole(dir_.Path("k2.exe"), next, false).ok());
  const std::string sha2 = base::HexEncode(platform::Sha256(next));
  Publish(dir_.Path("k2.exe"), "2.0.2");
  const std::string where = "WHERE sha256 = '" + sha2 + "'";
  const std::string path2 = "/releases/" + sha2 + "/kestrom.exe";
  Raw((Postgres() ? "UPDATE release_chunks SET bytes = '\\x00'::bytea "
                  : "UPDATE release_chunks SET bytes = X'00' ") +
      where + " AND n = 1");
  Response damaged = Get(*a_, path2);
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.body.find("MZ"), std::string::npos);
  Raw("DELETE FROM release_chunks " + where + " AND n = 1");
  EXPECT_EQ(Get(*a_, path2).status / 100, 5);
  Raw("DELETE FROM release_chunks " + where);
  EXPECT_EQ(Get(*a_, path2).status, 500);
  // The first build is still served whole.
  EXPECT_TRUE(Get(*a_, "/releases/" + sha + "/kestrom.exe").Body() == build);

  // Hostile paths name nothing.
  for (const std::string& bad : std::vector<std::string>{
           "/releases/" + std::string(64, 'A') + "/kestrom.exe", "/releases/../../etc/passwd/x",
        "/releases/" + sha + "0/kestrom.exe", "/releases/" + sha, "/releases/" + sha + "/a/b",
        "/releases/%2e%2e/kestrom.exe"}) {
    EXPECT_EQ(Get(*b_, bad).status, 404) << bad;
  }
}

}  // namespace
}  // namespace kestrom::cabinet
