// Two cabinet nodes on one PostgreSQL database, over real HTTP: an agent
// enrolled through one node long-polls another; a command the operator
// queues with the command line wakes that held heartbeat; the database
// restarts under a held heartbeat and a node is stopped with a heartbeat
// held, and no command is lost on the way.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/api/signer.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/cli/cli.h"
#include "cabinet/http/server.h"
#include "cabinet/hub/hub.h"
#include "cabinet/store/pg_fixture.h"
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

}  // namespace
}  // namespace kestrom::cabinet
