// The operator panel's API, called as the server calls it (no network):
// sessions, CSRF, roles, login limits, bad input, concurrent policy edits,
// the setup link and the event stream, on either store: the embedded one
// and PostgreSQL (a fresh database of the throw-away cluster per test).
#include "cabinet/panel/panel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "build_settings.h"
#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/panel/assets.h"
#include "cabinet/store/pg_fixture.h"

namespace kestrom::cabinet {
namespace {

using base::Json;
using testing::PgCluster;
using testing::ScratchDir;

struct Answer {
  int status = 0;
  Json body;
  Response raw;
};

class PanelTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool Postgres() const { return GetParam() == "postgres"; }

  // A fresh store and its panel tables in `dir` (SQLite) or a fresh
  // database (PostgreSQL).
  std::pair<std::shared_ptr<Store>, std::shared_ptr<PanelStore>> NewStores(const ScratchDir& dir) {
    std::string url;
    if (Postgres()) {
      PgCluster& pg = PgCluster::Get();
      EXPECT_TRUE(pg.ok()) << pg.error();
      url = pg.NewDatabase();
      EXPECT_FALSE(url.empty()) << pg.last_admin_error();
    }
    auto s = Postgres() ? OpenPostgresStore(url) : OpenSqliteStore(dir.Path("cabinet.db"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return {};
    auto p = Postgres() ? OpenPostgresPanelStore(url) : OpenSqlitePanelStore(dir.Path("cabinet.db"));
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return {};
    return {s.value(), p.value()};
  }

  void SetUp() override {
    std::tie(store_, pstore_) = NewStores(dir_);
    ASSERT_NE(store_, nullptr);
    ASSERT_NE(pstore_, nullptr);
    PanelOptions o;
    o.public_url = "https://cabinet.test:8443";
    o.password_cost = CheapPasswordCost();
    o.now = [this] { return now_.load(); };
    o.stream_hold = std::chrono::milliseconds(1);
    panel_ = std::make_shared<Panel>(store_, pstore_, &hub_, o);
    AddOperator("alice", kRoleAdmin);
    AddOperator("bob", kRoleAdmin);
    AddOperator("vera", kRoleViewer);
  }

  void AddOperator(const std::string& name, const std::string& role) {
    auto h = HashPassword(name + "-password", CheapPasswordCost());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(pstore_->CreateOperator({name, role, h.value(), now_}).ok());
  }

  std::string EnrollAgent(const std::string& host) {
    const std::string token = NewSecret("bkt_");
    EXPECT_TRUE(store_->CreateToken({HashSecret(token), 1, 0, now_, ""}).ok());
    AgentRecord a;
    a.ID = "agent-" + base::RandomID().substr(0, 8);
    a.Hostname = host;
    a.ServicePorts = "{}";
    a.EnrolledAt = now_;
    EXPECT_TRUE(store_->Enroll(HashSecret(token), a, now_).ok());
    return a.ID;
  }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& remote = "192.0.2.7") {
    Request r;
    r.method = method;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = body;
    r.headers = std::move(headers);
    r.remote = remote;
    Outcome out = panel_->Handle(r);
    Answer a;
    if (auto* resp = std::get_if<Response>(&out)) {
      a.raw = *resp;
    } else {
      a.raw = *std::get<Hold>(out).check(true);
    }
    a.status = a.raw.status;
    if (a.raw.content_type == "application/json") {
      auto j = base::ParseJson(a.raw.body);
      if (j.ok()) a.body = j.value();
    }
    return a;
  }

  struct Session {
    std::string cookie;
    std::string csrf;
  };

  Session Login(const std::string& name, const std::string& remote = "192.0.2.7") {
    Answer a = Call("POST", "/api/login", Json{{"name", name}, {"password", name + "-password"}}.dump(), {}, remote);
    EXPECT_EQ(a.status, 200) << a.raw.body;
    Session s;
    for (const auto& [k, v] : a.raw.headers) {
      if (k == "Set-Cookie") s.cookie = v.substr(0, v.find(';'));
    }
    s.csrf = a.body.value("csrf", "");
    return s;
  }

  // A call with a session: its cookie and (for changes) its CSRF token.
  Answer As(const Session& s, const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", "other=1; " + s.cookie}};
    if (method != "GET") h.emplace_back("X-CSRF-Token", s.csrf);
    return Call(method, target, body, h);
  }

  ScratchDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PanelStore> pstore_;
  Hub hub_;
  std::atomic<int64_t> now_{1'800'000'000};
  std::shared_ptr<Panel> panel_;
};

INSTANTIATE_TEST_SUITE_P(Backends, PanelTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

TEST_P(PanelTest, SessionCookieIsHttpOnlySecureStrictAndOnlyItsHashIsStored) {
  Answer a = Call("POST", "/api/login", R"({"name":"alice","password":"alice-password"})");
  ASSERT_EQ(a.status, 200);
  std::string cookie;
  for (const auto& [k, v] : a.raw.headers) {
    if (k == "Set-Cookie") cookie = v;
  }
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Secure"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  const std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  auto by_token = pstore_->GetSession(token, now_);
  ASSERT_TRUE(by_token.ok());
  EXPECT_FALSE(by_token.value()) << "the store must not know the token itself";
  auto by_hash = pstore_->GetSession(HashSecret(token), now_);
  ASSERT_TRUE(by_hash.ok());
  ASSERT_TRUE(by_hash.value());
  EXPECT_EQ(by_hash.value()->Operator, "alice");
}

TEST_P(PanelTest, RolesAreCheckedForEveryCall) {
  const std::string agent = EnrollAgent("host-1");
  Session admin = Login("alice");
  Session viewer = Login("vera");
  struct Case {
    std::string method, target, body;
    int admin, viewer, nobody;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/fleet", "", 200, 200, 401},
      {"GET", "/api/agents/" + agent, "", 200, 200, 401},
      {"GET", "/api/policy", "", 200, 200, 401},
      {"GET", "/api/audit", "", 200, 200, 401},
      {"GET", "/api/releases", "", 200, 200, 401},
      {"GET", "/api/blocklist", "", 200, 200, 401},
      {"POST", "/api/agents/" + agent + "/actions", R"({"action":"pause","minutes":5})", 200, 403, 401},
      {"POST", "/api/blocklist", R"({"cidr":"198.51.100.0/24","note":"scan"})", 200, 403, 401},
      {"DELETE", "/api/blocklist", R"({"cidr":"198.51.100.0/24"})", 200, 403, 401},
      {"PUT", "/api/reputation", R"({"min_agents":2,"days":3})", 200, 403, 401},
      {"POST", "/api/enrollment", R"({"kind":"token","uses":1,"expires_hours":1})", 200, 403, 401},
      {"POST", "/api/operators", R"({"name":"zed","role":"viewer","password":"zed-password"})", 200, 403, 401},
      {"POST", "/api/tokens", R"({"label":"script"})", 200, 403, 401},
      {"GET", "/api/tokens?all=1", "", 200, 403, 401},
      {"GET", "/api/bans", "", 200, 200, 401},
      {"POST", "/api/bans", R"({"cidr":"198.51.100.0/24"})", 200, 403, 401},
      {"DELETE", "/api/bans", R"({"cidr":"198.51.100.0/24"})", 200, 403, 401},
      {"PUT", "/api/settings/reputation_days", R"({"value":5})", 200, 403, 401},
      {"GET", "/api/enrollment/tokens", "", 200, 200, 401},
      {"DELETE", "/api/enrollment/tokens/0123456789ab", "", 404, 403, 401},
      {"POST", "/api/operators/bob", R"({"action":"end-sessions"})", 200, 403, 401},
      {"POST", "/api/operators/bob", R"({"action":"role","role":"viewer"})", 200, 403, 401},
      {"DELETE", "/api/releases/9.9.9", "", 404, 403, 401},
  };
  for (const auto& c : cases) {
    // The viewer first, so an admin's change never hides a viewer's.
    EXPECT_EQ(As(viewer, c.method, c.target, c.body).status, c.viewer) << c.method << " " << c.target;
    EXPECT_EQ(As(admin, c.method, c.target, c.body).status, c.admin) << c.method << " " << c.target;
    EXPECT_EQ(Call(c.method, c.target, c.body).status, c.nobody) << c.method << " " << c.target;
    EXPECT_EQ(Call(c.method, c.target, c.body, {{"Cookie", "kestrom_panel=kss_forged"}, {"X-CSRF-Token", "x"}}).status,
              c.nobody)
        << "forged session";
  }
  // A viewer's API token is no stronger than the viewer.
  ApiTokenRecord t{"t1", HashSecret("kpt_viewer"), "vera", "", now_};
  ASSERT_TRUE(pstore_->CreateApiToken(t).ok());
  EXPECT_EQ(Call("GET", "/api/fleet", "", {{"Authorization", "Bearer kpt_viewer"}}).status, 200);
  EXPECT_EQ(Call("POST", "/api/blocklist", R"({"cidr":"203.0.113.0/24"})", {{"Authorization", "Bearer kpt_viewer"}}).status,
            403);
}

TEST_P(PanelTest, ChangesWithTheCookieNeedTheSessionsCsrfToken) {
  Session s = Login("alice");
  Session other = Login("bob");
  const std::string body = R"({"cidr":"198.51.100.0/24"})";
  auto with = [&](std::vector<std::pair<std::string, std::string>> h) {
    h.emplace_back("Cookie", s.cookie);
    return Call("POST", "/api/blocklist", body, h).status;
  };
  EXPECT_EQ(with({}), 403);
  EXPECT_EQ(with({{"X-CSRF-Token", ""}}), 403);
  EXPECT_EQ(with({{"X-CSRF-Token", other.csrf}}), 403) << "another session's token";
  EXPECT_EQ(with({{"X-CSRF-Token", s.csrf + "x"}}), 403);
  EXPECT_EQ(with({{"X-CSRF-Token", s.csrf}}), 200);
  // A script's bearer token is never sent by a browser on its own: no CSRF
  // token needed.
  Answer tok = As(s, "POST", "/api/tokens", R"({"label":"ci"})");
  ASSERT_EQ(tok.status, 200);
  EXPECT_EQ(Call("DELETE", "/api/blocklist", body, {{"Authorization", "Bearer " + tok.body["token"].get<std::string>()}}).status,
            200);
  EXPECT_EQ(Call("GET", "/api/fleet", "", {{"Authorization", "Bearer kpt_forged"}}).status, 401);
}

TEST_P(PanelTest, SessionsExpireAndLogOutEverywhereEndsAll) {
  Session a1 = Login("alice");
  Session a2 = Login("alice");
  Session b = Login("bob");
  Answer tok = As(a1, "POST", "/api/tokens", R"({"label":"ci"})");
  ASSERT_EQ(tok.status, 200);
  const std::string bearer = "Bearer " + tok.body["token"].get<std::string>();
  ASSERT_EQ(As(a2, "POST", "/api/logout-everywhere").status, 200);
  EXPECT_EQ(As(a1, "GET", "/api/me").status, 401);
  EXPECT_EQ(As(a2, "GET", "/api/me").status, 401);
  EXPECT_EQ(Call("GET", "/api/me", "", {{"Authorization", bearer}}).status, 401);
  EXPECT_EQ(As(b, "GET", "/api/me").status, 200) << "another operator's session stays";
  now_ += 12 * 3600 - 1;
  EXPECT_EQ(As(b, "GET", "/api/me").status, 200);
  now_ += 1;
  Answer expired = As(b, "GET", "/api/me");
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.value("error", "").find("log in again"), std::string::npos);
}

// Failures count per (account, address) and per address: guesses from
// elsewhere never keep an operator out of their own place; past the free
// failures each attempt waits a growing delay (never a lockout), said in
// the answer and in Retry-After.
TEST_P(PanelTest, LoginIsLimitedPerAccountAndAddressWithAGrowingDelay) {
  auto login = [&](const std::string& name, const std::string& password, const std::string& remote) {
    return Call("POST", "/api/login", Json{{"name", name}, {"password", password}}.dump(), {}, remote);
  };
  auto retry_after = [](const Answer& a) {
    for (const auto& [k, v] : a.raw.headers) {
      if (k == "Retry-After") return v;
    }
    return std::string();
  };
  // An attacker guesses alice's password from many places: alice, at her
  // own place, still gets in at once.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(login("alice", "not-the-password", "203.0.113." + std::to_string(i)).status, 401);
  }
  EXPECT_EQ(login("alice", "alice-password", "192.0.2.99").status, 200);

  // From one place: five free failures, then a wait of 15 s, 30 s, 60 s ...
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("bob", "wrong-password", "198.51.100.1").status, 401);
  Answer held = login("bob", "bob-password", "198.51.100.1");
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.body.value("error", "").find("Too many failed logins"), std::string::npos);
  EXPECT_NE(held.body.value("error", "").find("15 seconds"), std::string::npos) << held.raw.body;
  EXPECT_EQ(retry_after(held), "15");
  EXPECT_EQ(login("bob", "bob-password", "198.51.100.2").status, 200) << "another address is not held";
  now_ += 15;
  EXPECT_EQ(login("bob", "wrong-password", "198.51.100.1").status, 401);
  Answer longer = login("bob", "bob-password", "198.51.100.1");
  EXPECT_EQ(longer.status, 429);
  EXPECT_EQ(retry_after(longer), "30");
  now_ += 30;
  // Once the delay has passed the right password gets in and the count
  // of this account at this place starts again.
  EXPECT_EQ(login("bob", "bob-password", "198.51.100.1").status, 200);
  EXPECT_EQ(login("bob", "wrong-password", "198.51.100.1").status, 401);

  // One address trying many names: 20 free failures, then a delay for
  // every name there; an IPv6 client counts by its /64.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(login("guess" + std::to_string(i), "x-password", "2001:db8:1:2::" + std::to_string(i + 1)).status, 401);
  }
  EXPECT_EQ(login("vera", "vera-password", "2001:db8:1:2:ffff::9").status, 429);
  EXPECT_EQ(login("vera", "vera-password", "2001:db8:1:3::1").status, 200) << "another /64";
}

// Forty wrong guesses at once for one account from one place: checking
// the limit and counting the failure are one step, so exactly the five
// free ones reach the password check and the rest wait.
TEST_P(PanelTest, SimultaneousGuessesPassTheLimitNoMoreThanItAllows) {
  constexpr int kGuesses = 40;
  constexpr int kThreads = 16;
  std::atomic<int> next{0}, checked{0}, held{0}, other{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (next.fetch_add(1) < kGuesses) {
        Answer a = Call("POST", "/api/login", R"({"name":"alice","password":"guess-guess-guess"})", {}, "192.0.2.50");
        (a.status == 401 ? checked : a.status == 429 ? held : other)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), 5);
  EXPECT_EQ(held.load(), kGuesses - 5);
  EXPECT_EQ(other.load(), 0);
}

TEST_P(PanelTest, BadInputIsRefusedWithAReason) {
  const std::string agent = EnrollAgent("host-1");
  Session s = Login("alice");
  const std::string act = "/api/agents/" + agent + "/actions";
  struct Case {
    std::string method, target, body;
    int status;
    std::string says;
  };
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {"POST", "/api/blocklist", R"({"cidr":"10.1.2.3/8"})", 400, "did you mean 10.0.0.0/8"},
      {"POST", "/api/blocklist", R"({"cidr":"not a range"})", 400, "not an IP address"},
      {"POST", "/api/blocklist", R"({"cidr":"10.0.0.0/33"})", 400, "not an IP address"},
      {"POST", "/api/blocklist", R"({"cidr":"10.0.0.0/8","note":"a\u0000b"})", 400, "note"},
      {"POST", "/api/blocklist", R"({"cidr":"10.0.0.0/8","note":")" + std::string(300, 'x') + "\"}", 400, "note"},
      {"POST", "/api/blocklist", nested, 400, "JSON"},
      {"POST", "/api/blocklist", "[1]", 400, "object"},
      {"POST", "/api/blocklist", std::string(300 * 1024, ' '), 413, "too large"},
      {"POST", act, R"({"action":"pause","minutes":0})", 400, "minutes"},
      {"POST", act, R"({"action":"pause","minutes":"5"})", 400, "minutes"},
      {"POST", act, R"({"action":"pause","minutes":99999999})", 400, "minutes"},
      {"POST", act, R"({"action":"grant","cidr":"192.0.2.1","until":5})", 400, "future"},
      {"POST", act, R"({"action":"unban","cidr":"x"})", 400, "not an IP"},
      {"POST", act, R"({"action":"explode"})", 400, "unknown action"},
      {"POST", act, R"({"action":"update"})", 400, "no release"},
      {"POST", "/api/agents/nobody/actions", R"({"action":"resume"})", 404, "unknown agent"},
      {"PUT", "/api/policy", R"({"base_version":1,"policy":{"mode":"loose"}})", 400, "mode"},
      {"PUT", "/api/policy", R"({"base_version":1,"policy":{"mode":"soft","threshold":{"attempts":5000}}})", 400, "attempts"},
      {"PUT", "/api/policy", R"({"base_version":1,"policy":{"mode":"soft","whitelist":["10.1.1.1/8"]}})", 400, "canonical"},
      {"PUT", "/api/policy", R"({"base_version":1,"policy":{"mode":"soft","services":["telnet"]}})", 400, "unknown service"},
      {"PUT", "/api/policy", R"({"base_version":1,"policy":{"mode":"soft","escalation":{"durations_seconds":[-5]}}})", 400, "escalation"},
      {"PUT", "/api/policy", R"({"policy":{"mode":"soft"}})", 400, "base_version"},
      {"PUT", "/api/reputation", R"({"min_agents":0,"days":3})", 400, "min_agents"},
      {"PUT", "/api/reputation", R"({"min_agents":2,"days":4000})", 400, "days"},
      {"POST", "/api/enrollment", R"({"kind":"token","uses":-1})", 400, "uses"},
      {"POST", "/api/enrollment", R"({"kind":"bogus"})", 400, "kind"},
      {"POST", "/api/releases?version=1..2", "MZ", 400, "version"},
      {"POST", "/api/releases?version=1.2", "", 400, "1 byte"},
      {"POST", "/api/releases/rollout", R"({"version":"9.9"})", 400, "version"},
      {"POST", "/api/operators", R"({"name":"<b>x</b>","role":"admin","password":"long-enough-1"})", 400, "name"},
      {"POST", "/api/operators", R"({"name":"short","role":"admin","password":"123"})", 400, "password"},
      {"POST", "/api/operators/" + std::string(5000, 'a'), R"({"action":"disable"})", 404, "not found"},
      {"POST", "/api/operators/vera", R"({"action":"explode"})", 400, "unknown action"},
      {"POST", "/api/operators/vera", R"({"action":"password","password":"x"})", 400, "password"},
      {"POST", "/api/operators/vera", R"({"action":"password","password":")" + std::string(2000, 'p') + "\"}", 400, "password"},
      {"POST", "/api/operators/vera", R"({"action":"role","role":"root"})", 400, "role"},
      {"DELETE", "/api/operators/nobody", "", 404, "unknown operator"},
      {"POST", "/api/password", R"({"current":"alice-password","password":"short"})", 400, "password"},
      {"POST", "/api/password", R"({"current":"guess","password":"long-enough-2"})", 403, "current password"},
      {"POST", "/api/tokens", R"({"label":"x","expires_days":-1})", 400, "expires_days"},
      {"POST", "/api/tokens", R"({"label":"x","expires_days":99999999999})", 400, "expires_days"},
      {"DELETE", "/api/releases/1.2.3;DROP", "", 400, "version"},
      {"DELETE", "/api/enrollment/tokens/' OR 1=1 --", "", 400, "token id"},
      {"DELETE", "/api/enrollment/tokens/" + std::string(12, '%'), "", 400, "token id"},
      {"PUT", "/api/settings/../../policy", R"({"value":1})", 400, "unknown setting"},
      {"PUT", "/api/settings/reputation_days", R"({"value":"3; DROP"})", 400, "reputation_days"},
      {"PUT", "/api/settings/reputation_days", R"({"value":-3})", 400, "reputation_days"},
      {"POST", "/api/bans", R"({"cidr":"0.0.0.0/0"})", 400, "too wide"},
      {"POST", "/api/bans", R"({"cidr":"::/1"})", 400, "too wide"},
      {"POST", "/api/bans", R"({"cidr":"10.0.0.0/8","note":"a\u001bb"})", 400, "note"},
      {"POST", "/api/releases?version=1.2", std::string("MZ") + std::string(300, '\0'), 400, "not a signed 64-bit Windows executable"},
  };
  for (const auto& c : cases) {
    Answer a = As(s, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body.substr(0, 80) << " -> " << a.raw.body;
    EXPECT_NE(a.raw.body.find(c.says), std::string::npos) << c.body.substr(0, 80) << " -> " << a.raw.body;
  }
  auto blocks = store_->ListBlocks();
  ASSERT_TRUE(blocks.ok());
  EXPECT_TRUE(blocks->empty()) << "nothing refused was stored";
}

TEST_P(PanelTest, TheLaterOfTwoPolicyEditsIsRefusedWithTheOthersChange) {
  Session alice = Login("alice");
  Session bob = Login("bob");
  Answer start = As(alice, "GET", "/api/policy");
  ASSERT_EQ(start.status, 200);
  const int64_t base_version = start.body["version"].get<int64_t>();
  Json p1 = start.body["policy"];
  p1["threshold"]["attempts"] = 3;
  Json p2 = start.body["policy"];
  p2["mode"] = "strict";
  Answer first = As(alice, "PUT", "/api/policy", Json{{"base_version", base_version}, {"policy", p1}}.dump());
  ASSERT_EQ(first.status, 200) << first.raw.body;
  EXPECT_EQ(first.body["version"].get<int64_t>(), base_version + 1);
  Answer second = As(bob, "PUT", "/api/policy", Json{{"base_version", base_version}, {"policy", p2}}.dump());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["current"]["threshold"]["attempts"], 3) << "the other's change is shown";
  EXPECT_EQ(DefaultPolicyOf(*store_).Mode, "soft") << "bob's edit was not saved";
  // Bob saves again from the version he was shown.
  Answer retry = As(bob, "PUT", "/api/policy",
                    Json{{"base_version", second.body["version"]}, {"policy", p2}}.dump());
  EXPECT_EQ(retry.status, 200);
}

TEST_P(PanelTest, OnlyAnAdministratorsUploadGetsTheLargerBodyCap) {
  Session admin = Login("alice");
  Session viewer = Login("vera");
  auto head = [](const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> h) {
    Request r;
    r.method = method;
    r.path = path;
    r.query = "version=1.0";
    r.headers = std::move(h);
    r.remote = "192.0.2.7";
    return r;
  };
  const std::vector<std::pair<std::string, std::string>> good = {{"Cookie", admin.cookie}, {"X-CSRF-Token", admin.csrf}};
  EXPECT_GT(panel_->BodyLimit(head("POST", "/api/releases", good)), size_t{128} << 20);
  EXPECT_EQ(panel_->BodyLimit(head("POST", "/api/releases", {{"Cookie", admin.cookie}})), 0u) << "no CSRF token";
  EXPECT_EQ(panel_->BodyLimit(head("POST", "/api/releases", {{"Cookie", viewer.cookie}, {"X-CSRF-Token", viewer.csrf}})), 0u);
  EXPECT_EQ(panel_->BodyLimit(head("POST", "/api/releases", {{"Cookie", "kestrom_panel=kss_forged"}})), 0u);
  EXPECT_EQ(panel_->BodyLimit(head("POST", "/api/blocklist", good)), 0u) << "other calls keep the usual cap";
  EXPECT_EQ(panel_->BodyLimit(head("GET", "/api/releases", good)), 0u);
}

TEST_P(PanelTest, AnAgentBackOnTheDefaultPolicySeesAHigherVersion) {
  const std::string agent = EnrollAgent("host-1");
  Session s = Login("alice");
  const std::string q = "/api/policy?agent=" + agent;
  Answer own = As(s, "GET", q);
  Json p = own.body["policy"];
  p["mode"] = "strict";
  for (int i = 0; i < 3; ++i) {
    Answer saved = As(s, "PUT", q, Json{{"base_version", own.body["version"]}, {"policy", p}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.raw.body;
    own = saved;
  }
  const int64_t override_version = own.body["version"].get<int64_t>();
  Answer cleared = As(s, "DELETE", q, Json{{"base_version", override_version}}.dump());
  ASSERT_EQ(cleared.status, 200) << cleared.raw.body;
  EXPECT_FALSE(cleared.body["override"].get<bool>());
  EXPECT_GT(cleared.body["version"].get<int64_t>(), override_version);
  EXPECT_EQ(cleared.body["policy"]["mode"], "soft");
}

TEST_P(PanelTest, OfManyConcurrentSavesFromOneVersionExactlyOneWins) {
  Session s = Login("alice");
  const int64_t base_version = As(s, "GET", "/api/policy").body["version"].get<int64_t>();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> ok{0}, conflict{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Json p = engine::PolicyToJson(engine::DefaultPolicy());
      p["threshold"]["attempts"] = 2 + i;
      const std::string body = Json{{"base_version", base_version}, {"policy", p}}.dump();
      start.arrive_and_wait();
      const int st = As(s, "PUT", "/api/policy", body).status;
      (st == 200 ? ok : conflict)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), kThreads - 1);
  EXPECT_EQ(DefaultPolicyOf(*store_).Version, base_version + 1);
}

TEST_P(PanelTest, AgentTextComesBackAsJsonDataUnderAStrictPolicy) {
  const std::string hostile = "<img src=x onerror=alert(1)><script>alert(2)</script>";
  const std::string agent = EnrollAgent(hostile);
  Session s = Login("vera");
  Answer fleet = As(s, "GET", "/api/fleet");
  ASSERT_EQ(fleet.status, 200);
  EXPECT_EQ(fleet.raw.content_type, "application/json");
  EXPECT_EQ(fleet.body["agents"][0]["hostname"], hostile) << "kept as it came, for the page to show as text";
  std::string csp;
  bool nosniff = false;
  for (const auto& [k, v] : fleet.raw.headers) {
    if (k == "Content-Security-Policy") csp = v;
    nosniff |= k == "X-Content-Type-Options" && v == "nosniff";
  }
  EXPECT_TRUE(nosniff);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  // The page itself carries the same policy and has no inline script.
  Answer page = Call("GET", "/agents/" + agent);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.raw.content_type.find("text/html"), std::string::npos);
  EXPECT_EQ(page.raw.body.find("<script>"), std::string::npos);
  EXPECT_EQ(Call("GET", "/assets/../../etc/passwd").status, 404);
  EXPECT_EQ(Call("GET", "/nothing-here").status, 404);
}

TEST_P(PanelTest, TheSetupLinkWorksOnceAndOnlyOnAnEmptyStore) {
  EXPECT_EQ(panel_->SetupSecret(), "") << "operators exist";
  ScratchDir dir;
  auto [store, pstore] = NewStores(dir);
  ASSERT_NE(pstore, nullptr);
  PanelOptions o;
  o.password_cost = CheapPasswordCost();
  Panel fresh(store, pstore, nullptr, o);
  const std::string secret = fresh.SetupSecret();
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(fresh.SetupSecret(), "") << "made once";
  auto call = [&](const Json& body) {
    Request r;
    r.method = "POST";
    r.path = "/api/setup";
    r.body = body.dump();
    r.remote = "127.0.0.1";
    return std::get<Response>(fresh.Handle(r));
  };
  EXPECT_EQ(call(Json{{"secret", "kps_wrong"}, {"name", "root"}, {"password", "long-password"}}).status, 403);
  EXPECT_EQ(call(Json{{"secret", secret}, {"name", "root"}, {"password", "short"}}).status, 400);
  Response made = call(Json{{"secret", secret}, {"name", "root"}, {"password", "long-password"}});
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(call(Json{{"secret", secret}, {"name", "root2"}, {"password", "long-password"}}).status, 403);
  auto root = pstore->GetOperator("root");
  ASSERT_TRUE(root.ok() && root.value());
  EXPECT_EQ(root.value()->Role, kRoleAdmin);
  EXPECT_EQ(root.value()->PasswordHash.rfind("$argon2id$", 0), 0u);
}

TEST_P(PanelTest, TheStreamHoldsUntilAChangeAndResumesAfterTheLastSeenOne) {
  Session s = Login("vera");
  auto stream = [&](const std::string& last) {
    Request r;
    r.method = "GET";
    r.path = "/api/stream";
    r.headers = {{"Cookie", s.cookie}};
    if (!last.empty()) r.headers.emplace_back("Last-Event-ID", last);
    r.remote = "192.0.2.7";
    return panel_->Handle(r);
  };
  // A fresh page is told where the stream stands.
  Outcome first = stream("");
  ASSERT_TRUE(std::holds_alternative<Response>(first));
  const std::string body = std::get<Response>(first).body;
  EXPECT_NE(body.find("event: reset"), std::string::npos);
  const std::string id = body.substr(body.find("id: ") + 4, body.find('\n', body.find("id: ")) - body.find("id: ") - 4);
  // Nothing new: the request is held, and a change answers it.
  Outcome held = stream(id);
  ASSERT_TRUE(std::holds_alternative<Hold>(held));
  Hold& h = std::get<Hold>(held);
  EXPECT_EQ(h.agent_id, kPanelWaiter);
  EXPECT_FALSE(h.check(false).has_value());
  std::atomic<bool> woken{false};
  auto w = hub_.Register(kPanelWaiter, [&] { woken = true; });
  panel_->Changed("agent", "agent-1");
  EXPECT_TRUE(woken.load());
  hub_.Unregister(w);
  auto answer = h.check(false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->content_type, "text/event-stream");
  EXPECT_NE(answer->body.find("event: agent"), std::string::npos);
  EXPECT_NE(answer->body.find("\"agent-1\""), std::string::npos);
  // Without a session there is no stream.
  Request anon;
  anon.method = "GET";
  anon.path = "/api/stream";
  EXPECT_EQ(std::get<Response>(panel_->Handle(anon)).status, 401);
}

TEST_P(PanelTest, AnAgentsPauseIsQueuedAuditedAndItsAckShows) {
  const std::string agent = EnrollAgent("host-1");
  Session s = Login("alice");
  Answer a = As(s, "POST", "/api/agents/" + agent + "/actions", R"({"action":"pause","minutes":30})");
  ASSERT_EQ(a.status, 200) << a.raw.body;
  const std::string cmd = a.body["command"].get<std::string>();
  Answer detail = As(s, "GET", "/api/agents/" + agent);
  ASSERT_EQ(detail.body["commands"].size(), 1u);
  EXPECT_EQ(detail.body["commands"][0]["type"], "pause");
  EXPECT_EQ(detail.body["commands"][0]["acked_at"], 0);
  EXPECT_EQ(detail.body["agent"]["state"], "paused");
  HeartbeatFacts f;
  f.Acked = {cmd};
  f.Paused = true;
  ASSERT_TRUE(store_->RecordHeartbeat(agent, f, now_ + 3).ok());
  detail = As(s, "GET", "/api/agents/" + agent);
  EXPECT_EQ(detail.body["commands"][0]["acked_at"], now_ + 3);
  Answer audit = As(s, "GET", "/api/audit");
  ASSERT_GE(audit.body["entries"].size(), 1u);
  EXPECT_EQ(audit.body["entries"][0]["operator"], "alice");
  EXPECT_NE(audit.body["entries"][0]["detail"].get<std::string>().find("pause 30 minutes"), std::string::npos);
}

TEST_P(PanelTest, HereNamesTheAgentsLastHeardFromTheCallersAddress) {
  const std::string here = EnrollAgent("this-server");
  const std::string elsewhere = EnrollAgent("other-server");
  HeartbeatFacts f;
  f.Addr = "192.0.2.7";
  ASSERT_TRUE(store_->RecordHeartbeat(here, f, now_).ok());
  f.Addr = "198.51.100.1";
  ASSERT_TRUE(store_->RecordHeartbeat(elsewhere, f, now_).ok());
  Session s = Login("vera");
  Answer a = As(s, "GET", "/api/here");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["agents"], Json::array({here}));
  EXPECT_EQ(Call("GET", "/api/here").status, 401) << "only for operators";
  // What the agent's window opens lands in the panel.
  EXPECT_EQ(Call("GET", "/").status, 200);
  EXPECT_EQ(Call("GET", "/upgrade").status, 200);
}

TEST_P(PanelTest, TheInstallerLineNamesThePackageAsItIsBuilt) {
  Session s = Login("alice");
  const auto made = [&] {
    Answer a = As(s, "POST", "/api/enrollment", R"({"kind":"token","uses":1,"expires_hours":1})");
    EXPECT_EQ(a.status, 200) << a.raw.body;
    return a.body["commands"]["msi"].get<std::string>();
  };
  EXPECT_EQ(made().rfind(std::string("msiexec /i Brakmor-Kestrom-") + build::kVersion + "-x64.msi /qn TOKEN=bkt_", 0), 0u);
  // Once builds are published, the newest one's package (not the newest added).
  for (const char* v : {"9.10.0", "9.2.0"}) {
    ASSERT_TRUE(store_->AddRelease({v, std::string(64, 'a'), 1, "/nonexistent", now_}).ok());
  }
  EXPECT_NE(made().find("msiexec /i Brakmor-Kestrom-9.10.0-x64.msi /qn "), std::string::npos);
}

// The fleet chart counts what agents uploaded, per span, for the fleet and
// for one agent, read from either store.
TEST_P(PanelTest, TheFleetChartCountsUploadedEventsPerSpan) {
  Session s = Login("vera");
  const int64_t now = now_.load();
  auto ev = [&](const std::string& id, int64_t ago, int64_t attempts, bool repeat) {
    return wire::EventItem{id, "203.0.113.9", repeat ? "" : "203.0.113.0/24", "rdp", "threshold",
                           now - ago, attempts, repeat};
  };
  ASSERT_TRUE(store_
                  ->IngestEvents("a1",
                                 {ev("e1", 10, 3, false), ev("e2", 5 * 3600, 2, true),
                                  ev("e3", 2 * 86400, 7, false), ev("e4", 30 * 86400, 100, false)},
                                 now, {3, 7})
                  .ok());
  ASSERT_TRUE(store_->IngestEvents("b2", {ev("f1", 20, 11, false)}, now, {3, 7}).ok());
  struct Case {
    std::string query;
    int64_t bucket, attempts, bans;
  };
  const Case cases[] = {
      {"span=hour", 60, 14, 2},           {"", 3600, 16, 2},
      {"span=day", 3600, 16, 2},          {"span=week", 21600, 23, 3},
      {"span=day&agent=a1", 3600, 5, 1},  {"span=week&agent=b2", 21600, 11, 1},
      {"span=day&agent=nobody", 3600, 0, 0},
  };
  for (const Case& c : cases) {
    Answer a = As(s, "GET", "/api/fleet/chart?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.raw.body;
    EXPECT_EQ(a.body.value("bucket", int64_t{0}), c.bucket) << c.query;
    int64_t attempts = 0, bans = 0;
    for (const auto& v : a.body["attempts"]) attempts += v.get<int64_t>();
    for (const auto& v : a.body["bans"]) bans += v.get<int64_t>();
    EXPECT_EQ(attempts, c.attempts) << c.query;
    EXPECT_EQ(bans, c.bans) << c.query;
    // The last bucket holds the present.
    ASSERT_FALSE(a.body["t"].empty());
    EXPECT_LE(a.body["t"].back().get<int64_t>(), now) << c.query;
    EXPECT_GT(a.body["t"].back().get<int64_t>() + c.bucket, now) << c.query;
  }
  EXPECT_EQ(As(s, "GET", "/api/fleet/chart?span=year").status, 400);
}

}  // namespace
}  // namespace kestrom::cabinet

namespace kestrom::cabinet {
namespace {

// The operator sees the consensus, drops a range from it and block-lists
// another, each audited under their name; viewers only look, bad ranges
// are refused with a reason, and fleet-wide ranges wider than /8 or /32
// are refused before anything is stored.
TEST_P(PanelTest, ConsensusCanBeSeenDroppedAndBlocked) {
  const ReputationRule rule = LoadReputationRule(*store_);
  std::vector<std::string> agents;
  for (int i = 0; i < 3; ++i) agents.push_back(EnrollAgent("host-" + std::to_string(i)));
  int n = 0;
  for (const std::string& a : agents) {
    for (const char* cidr : {"203.0.113.0/24", "198.51.100.0/24"}) {
      wire::EventItem e{"e" + std::to_string(n++), "203.0.113.9", cidr, "rdp", "t", now_, 1, false};
      ASSERT_TRUE(store_->IngestEvents(a, {e}, now_, rule).ok());
    }
  }
  Session admin = Login("alice");
  Session viewer = Login("vera");
  Answer list = As(viewer, "GET", "/api/consensus");
  ASSERT_EQ(list.status, 200) << list.raw.body;
  ASSERT_EQ(list.body["ranges"].size(), 2u);
  EXPECT_EQ(list.body["ranges"][0]["cidr"], "198.51.100.0/24");
  EXPECT_EQ(list.body["ranges"][0]["agents"], 3);
  EXPECT_EQ(As(viewer, "DELETE", "/api/consensus", R"({"cidr":"198.51.100.0/24"})").status, 403);

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"DELETE", "/api/consensus", R"({"cidr":"198.51.100.7/24"})", 400},
      {"DELETE", "/api/consensus", R"({"cidr":"not a range"})", 400},
      {"DELETE", "/api/consensus", R"({"cidr":"192.0.2.0/24"})", 404},
      {"DELETE", "/api/consensus/blocks", R"({"cidr":"192.0.2.0/24"})", 404},
      {"POST", "/api/consensus/blocks", R"({"cidr":"192.0.2.0/24","note":"a\u001b[2J"})", 400},
      {"PUT", "/api/consensus", R"({})", 405},
      {"GET", "/api/consensus/other", "", 404},
      {"DELETE", "/api/consensus", R"({"cidr":"198.51.100.0/24"})", 200},
      {"POST", "/api/consensus/blocks", R"({"cidr":"203.0.113.0/24","note":"office proxy"})", 200},
  };
  for (const Case& c : cases) {
    Answer a = As(admin, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.raw.body;
  }
  list = As(viewer, "GET", "/api/consensus");
  EXPECT_TRUE(list.body["ranges"].empty()) << list.raw.body;
  ASSERT_EQ(list.body["blocked"].size(), 1u);
  EXPECT_EQ(list.body["blocked"][0]["cidr"], "203.0.113.0/24");
  EXPECT_EQ(list.body["blocked"][0]["note"], "office proxy");
  Answer audit = As(viewer, "GET", "/api/audit");
  ASSERT_GE(audit.body["entries"].size(), 2u);
  EXPECT_EQ(audit.body["entries"][0]["action"], "consensus-block");
  EXPECT_EQ(audit.body["entries"][0]["operator"], "alice");
  EXPECT_EQ(audit.body["entries"][0]["detail"], "203.0.113.0/24 (office proxy)");
  EXPECT_EQ(audit.body["entries"][1]["action"], "consensus-drop");
  EXPECT_EQ(audit.body["entries"][1]["detail"], "198.51.100.0/24");
  EXPECT_EQ(As(admin, "DELETE", "/api/consensus/blocks", R"({"cidr":"203.0.113.0/24"})").status, 200);

  // The global blocklist reaches every agent: nothing wider than /8, /32.
  Answer wide = As(admin, "POST", "/api/blocklist", R"({"cidr":"0.0.0.0/0"})");
  EXPECT_EQ(wide.status, 400);
  EXPECT_NE(wide.raw.body.find("at most /8 (IPv4) or /32 (IPv6)"), std::string::npos) << wide.raw.body;
  EXPECT_EQ(As(admin, "POST", "/api/blocklist", R"({"cidr":"10.0.0.0/8"})").status, 200);
}

// A failing store's own words never reach the panel's caller.
TEST_P(PanelTest, AStoreFailureAnswersWithoutTheStoresText) {
  if (Postgres()) GTEST_SKIP() << "the table is dropped behind the SQLite store";
  Session s = Login("vera");
  CabinetRouter router(nullptr, panel_);
  (void)testing::SqlBehindTheStore("", dir_.Path("cabinet.db"), "DROP TABLE consensus_blocks");
  Request r;
  r.method = "GET";
  r.path = "/api/consensus";
  r.headers = {{"Cookie", s.cookie}};
  r.remote = "192.0.2.7";
  Outcome out = router.Handle(r);
  const Response& resp = std::get<Response>(out);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, R"({"error":"the store is unavailable"})");
}

}  // namespace
}  // namespace kestrom::cabinet
