// What only the PostgreSQL store has: several nodes on one database
// (wake-ups announced across nodes, a database that restarts under them),
// roles without rights, and a password that never shows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cabinet/cabinet_fixture.h"
#include "cabinet/hub/hub.h"
#include "cabinet/store/pg_fixture.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {
namespace {

using testing::PgCluster;

TEST(DatabaseURLTest, PasswordsAreRedacted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://app:s3cret@db.example:5432/cabinet", "postgres://app:***@db.example:5432/cabinet"},
      {"postgresql://app@db/cabinet", "postgresql://app@db/cabinet"},
      {"postgresql://app:p%40ss@db/c?sslmode=require", "postgresql://app:***@db/c?sslmode=require"},
      {"postgresql://app:a:b@c@db/c", "postgresql://app:***@db/c"},
      {"postgresql:///c?host=/run/pg&password=s3cret&user=u",
       "postgresql:///c?host=/run/pg&password=***&user=u"},
      {"postgresql:///c?password=s3cret", "postgresql:///c?password=***"},
      {"postgresql://h/c?xpassword=visible", "postgresql://h/c?xpassword=visible"},
      {"host=db password=s3cret dbname=c", "host=db password=*** dbname=c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDatabaseURL(c.in), c.want) << c.in;
  EXPECT_TRUE(IsPostgresURL("postgres://x"));
  EXPECT_TRUE(IsPostgresURL("postgresql://x"));
  EXPECT_FALSE(IsPostgresURL("mysql://x"));
  EXPECT_FALSE(IsPostgresURL("/var/lib/cabinet.db"));
  auto bad = OpenStoreAt("mysql://u:s3cret@h/db", "/nonexistent/cabinet.db");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos) << bad.error().message();
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PgCluster& pg = PgCluster::Get();
    ASSERT_TRUE(pg.ok()) << pg.error();
    url_ = pg.NewDatabase();
    ASSERT_FALSE(url_.empty()) << pg.last_admin_error();
  }

  std::shared_ptr<Store> Open() {
    auto s = OpenPostgresStore(url_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s.value() : nullptr;
  }

  std::string url_;
};

TEST_F(PostgresTest, AnUnreachableDatabaseIsAClearErrorWithoutThePassword) {
  const std::string url = "postgresql://cabinet:s3cret@/nodb?host=" +
                          PgCluster::Get().socket_dir() + "/missing&connect_timeout=2";
  auto s = OpenPostgresStore(url);
  ASSERT_FALSE(s.ok());
  const std::string msg = s.error().message();
  EXPECT_NE(msg.find("cannot connect to postgresql://cabinet:***@/nodb"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
}

TEST_F(PostgresTest, ARoleWithoutRightsFailsClearlyAtStart) {
  PgCluster& pg = PgCluster::Get();
  const std::string role = "r_" + base::RandomID();
  ASSERT_TRUE(pg.Admin("CREATE ROLE " + role + " LOGIN")) << pg.last_admin_error();
  // PostgreSQL 15 gives no one but the owner CREATE in the public schema.
  auto url = url_;
  url.replace(url.rfind("user=") + 5, std::string::npos, role);
  auto s = OpenPostgresStore(url);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("permission denied"), std::string::npos)
      << s.error().message();
  // Once the owner migrated, the role still may not read the tables.
  ASSERT_NE(Open(), nullptr);
  s = OpenPostgresStore(url);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("permission denied"), std::string::npos)
      << s.error().message();
}

// A hub with a held heartbeat of `agent`, on a node of its own.
struct Node {
  explicit Node(std::shared_ptr<Store> s) : store(std::move(s)) {
    watcher = std::make_unique<StoreWatcher>(store, &hub, std::chrono::seconds(60));
  }
  void Hold(const std::string& agent) {
    {
      std::lock_guard<std::mutex> lock(mu);
      woken = false;
    }
    waiter = hub.Register(agent, [this] {
      std::lock_guard<std::mutex> lock(mu);
      woken = true;
      cv.notify_all();
    });
  }
  // Waits for the wake-up; the bound only keeps a broken build from
  // hanging, it times nothing.
  bool AwaitWake() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(120), [this] { return woken; });
  }

  std::shared_ptr<Store> store;
  Hub hub;
  std::unique_ptr<StoreWatcher> watcher;
  std::shared_ptr<Hub::Waiter> waiter;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

// A command queued through node A wakes the heartbeat node B holds. The
// watchers poll only once a minute here, so the wake-up can only come from
// the database's announcement.
TEST_F(PostgresTest, ACommandQueuedOnOneNodeWakesAHeartbeatHeldOnAnother) {
  auto a = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->CreateToken({"t", -1, 0, 0, ""}).ok());
  AgentRecord agent;
  agent.ID = "agent1";
  agent.ServicePorts = "{}";
  ASSERT_TRUE(a->Enroll("t", agent, 1).ok());
  auto b_store = Open();
  ASSERT_NE(b_store, nullptr);
  Node b(b_store);
  ASSERT_TRUE(b.watcher->Announced());
  b.Hold("agent1");
  auto ids = a->Enqueue({"agent1"}, "pause", "", 500, 10);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  ASSERT_TRUE(b.AwaitWake());
  auto pending = b.store->Pending("agent1", 10).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, ids.value()[0]);
  // Another agent's command does not wake it.
  b.Hold("agent1");
  agent.ID = "agent2";
  ASSERT_TRUE(a->Enroll("t", agent, 1).ok());
  ASSERT_TRUE(a->Enqueue({"agent2"}, "resume", "", 0, 11).ok());
  ASSERT_TRUE(a->SetSetting("policy", "{}", true).ok());  // "*" wakes everyone
  ASSERT_TRUE(b.AwaitWake());
  EXPECT_EQ(b.store->Pending("agent1", 10).value().size(), 1u);
}

// The database restarts under a held heartbeat: operations fail while it
// is away (the API answers 503), the node comes back by itself, its
// listener reconnects and hears the next command, and no command is lost
// or doubled.
TEST_F(PostgresTest, ADatabaseRestartLosesNoCommandAndNodesRecover) {
  auto a = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->CreateToken({"t", -1, 0, 0, ""}).ok());
  AgentRecord agent;
  agent.ID = "agent1";
  agent.ServicePorts = "{}";
  ASSERT_TRUE(a->Enroll("t", agent, 1).ok());
  auto before = a->Enqueue({"agent1"}, "pause", "", 500, 10);
  ASSERT_TRUE(before.ok());
  auto b_store = Open();
  ASSERT_NE(b_store, nullptr);
  Node b(b_store);
  b.Hold("agent1");

  PgCluster& pg = PgCluster::Get();
  pg.StopServer();
  auto down = a->Pending("agent1", 10);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("store:", 0), 0u) << down.error().message();
  EXPECT_FALSE(a->Enqueue({"agent1"}, "resume", "", 0, 11).ok());
  ASSERT_TRUE(pg.StartServer()) << pg.error();

  // Node A works again at its next call, on a re-established connection.
  auto after = a->Enqueue({"agent1"}, "resume", "", 0, 12);
  ASSERT_TRUE(after.ok()) << after.error().message();
  // Node B's listener came back: the wake-up reaches its held heartbeat
  // (either the nudge after reconnecting or the command's own notice).
  ASSERT_TRUE(b.AwaitWake());
  auto pending = b.store->Pending("agent1", 10);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_EQ(pending->size(), 2u);  // the failed enqueue left nothing behind
  EXPECT_EQ((*pending)[0].ID, before.value()[0]);
  EXPECT_EQ((*pending)[1].ID, after.value()[0]);
  // And it hears the ones after that.
  b.Hold("agent1");
  ASSERT_TRUE(a->Enqueue({"agent1"}, "apply_policy", "", std::nullopt, 13).ok());
  ASSERT_TRUE(b.AwaitWake());
}

}  // namespace
}  // namespace kestrom::cabinet
