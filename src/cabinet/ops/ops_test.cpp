// The operations layer: one table of operator actions driven through the
// command line and through the panel's API (each against a store of its
// own, made alike), which must refuse alike and leave the same audit
// entries; the operators' lifecycle; the release check; policy versions
// at their largest. On either store.
#include "cabinet/ops/ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>

#include "base/json.h"
#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/cli/cli.h"
#include "cabinet/http/tls.h"
#include "cabinet/hub/hub.h"
#include "cabinet/ops/pe_fixture.h"
#include "cabinet/panel/panel.h"
#include "cabinet/store/pg_fixture.h"
#include "platform/system/host.h"

namespace kestrom::cabinet {
namespace {

using base::Json;
using testing::PgCluster;
using testing::ScratchDir;

constexpr char kAgent[] = "agent-1";

struct CliRun {
  int code = 0;
  std::string out, err;
};

struct Answer {
  int status = 0;
  Json body;
  std::string raw;
};

// One cabinet: a store and its panel tables, the panel over them, and the
// command line on the same data folder or database.
class Side {
 public:
  Side(const std::string& url, std::atomic<int64_t>* now) : url_(url) {
    const std::string db = dir_.Path("data") + "/cabinet.db";
    std::filesystem::create_directories(dir_.Path("data"));
    auto s = url.empty() ? OpenSqliteStore(db) : OpenPostgresStore(url);
    EXPECT_TRUE(s.ok()) << s.error().message();
    auto p = url.empty() ? OpenSqlitePanelStore(db) : OpenPostgresPanelStore(url);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!s.ok() || !p.ok()) return;
    store = s.value();
    pstore = p.value();
    PanelOptions o;
    o.public_url = "https://cabinet.test:8443";
    o.password_cost = CheapPasswordCost();
    o.now = [now] { return now->load(); };
    panel = std::make_shared<Panel>(store, pstore, &hub, o);
    EXPECT_TRUE(store->SetSetting("public_url", "https://cabinet.test:8443", false).ok());
    for (const auto& [name, role] : {std::pair{"alice", kRoleAdmin}, std::pair{"vera", kRoleViewer}}) {
      auto h = HashPassword(std::string(name) + "-password", CheapPasswordCost());
      EXPECT_TRUE(h.ok());
      EXPECT_TRUE(pstore->CreateOperator({name, role, h.value(), 1}).ok());
    }
    const std::string token = NewSecret("bkt_");
    EXPECT_TRUE(store->CreateToken({HashSecret(token), 1, 0, 1, ""}).ok());
    AgentRecord a;
    a.ID = kAgent;
    a.Hostname = "host-1";
    a.ServicePorts = "{}";
    a.EnrolledAt = 1;
    EXPECT_TRUE(store->Enroll(HashSecret(token), a, 1).ok());
  }

  bool ok() const { return panel != nullptr; }

  CliRun Cli(std::vector<std::string> args, const std::string& in = "",
             std::vector<std::string> secrets = {}) {
    CliRun r;
    CliIO io;
    io.out = [&](const std::string& s) { r.out += s; };
    io.err = [&](const std::string& s) { r.err += s; };
    io.read_stdin = [in] { return in; };
    io.read_secret = [&secrets](const std::string&) -> std::optional<std::string> {
      if (secrets.empty()) return std::nullopt;
      std::string s = secrets.front();
      secrets.erase(secrets.begin());
      return s;
    };
    std::vector<std::string> all = {"--data", dir_.Path("data")};
    if (!url_.empty()) all.insert(all.end(), {"--database", url_});
    all.insert(all.end(), args.begin(), args.end());
    r.code = RunCli(all, io);
    return r;
  }

  std::string File(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(WriteFileWhole(dir_.Path(name), bytes, false).ok());
    return dir_.Path(name);
  }

  struct Session {
    std::string cookie, csrf;
  };

  Answer Call(const std::string& method, const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers, const std::string& remote = "192.0.2.7") {
    Request r;
    r.method = method;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = body;
    r.headers = std::move(headers);
    r.remote = remote;
    Outcome out = panel->Handle(r);
    Answer a;
    const Response& resp = std::get<Response>(out);
    a.status = resp.status;
    a.raw = resp.body;
    if (auto j = base::ParseJson(resp.body); j.ok()) a.body = j.value();
    last_headers = resp.headers;
    return a;
  }

  Session Login(const std::string& name, const std::string& password, const std::string& remote = "192.0.2.7") {
    Answer a = Call("POST", "/api/login", Json{{"name", name}, {"password", password}}.dump(), {}, remote);
    Session s;
    if (a.status != 200) return s;
    for (const auto& [k, v] : last_headers) {
      if (k == "Set-Cookie") s.cookie = v.substr(0, v.find(';'));
    }
    s.csrf = a.body.value("csrf", "");
    return s;
  }

  Answer As(const Session& s, const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", s.cookie}};
    if (method != "GET") h.emplace_back("X-CSRF-Token", s.csrf);
    return Call(method, target, body, h);
  }

  // The admin's session, made on first use.
  Answer Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    if (admin_.cookie.empty()) admin_ = Login("alice", "alice-password");
    return As(admin_, method, target, body);
  }

  std::vector<AuditRecord> Audit() {
    auto all = pstore->ListAudit(-1);
    EXPECT_TRUE(all.ok());
    std::vector<AuditRecord> out;
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
      if (it->Action != "login") out.push_back(*it);
    }
    return out;
  }

  ScratchDir dir_;
  std::string url_;
  std::shared_ptr<Store> store;
  std::shared_ptr<PanelStore> pstore;
  Hub hub;
  std::shared_ptr<Panel> panel;
  std::vector<std::pair<std::string, std::string>> last_headers;
  Session admin_;
};

class OpsTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string NewURL() {
    if (GetParam() != "postgres") return "";
    PgCluster& pg = PgCluster::Get();
    EXPECT_TRUE(pg.ok()) << pg.error();
    std::string url = pg.NewDatabase();
    EXPECT_FALSE(url.empty()) << pg.last_admin_error();
    return url;
  }
  std::atomic<int64_t> now_{base::NowUnix()};
};

INSTANTIATE_TEST_SUITE_P(Backends, OpsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

// Every action once through the command line and once through the API:
// the same refusal (text, and the kind: exit 2 for bad input, else 1, as
// 400 / 404 / 409), and the same audit entries, under local:<user> and
// under the panel's operator.
TEST_P(OpsTest, TheCommandLineAndTheApiRefuseAlikeAndAuditAlike) {
  Side by_cli_side(NewURL(), &now_), api(NewURL(), &now_);
  ASSERT_TRUE(by_cli_side.ok() && api.ok());
  Side& cmdline = by_cli_side;
  const std::string agent_actions = std::string("/api/agents/") + kAgent + "/actions";
  const std::string signed_build = testing::SignedWindowsBuild("release");
  const std::string past = std::to_string(now_ - 10);
  struct Case {
    std::string what;
    std::function<CliRun(Side&)> by_cli;
    std::function<Answer(Side&)> by_api;
    std::string refusal;  // empty: it succeeds
    int exit_code;        // for a refusal
    int status;
  };
  auto act = [&](const Json& body) {
    return [=](Side& s) { return s.Admin("POST", agent_actions, body.dump()); };
  };
  auto cli = [](std::vector<std::string> args, std::string in = "") {
    return [=](Side& s) { return s.Cli(args, in); };
  };
  const std::vector<Case> cases = {
      {"a pause past a week", cli({"command", kAgent, "pause", "999999"}), act({{"action", "pause"}, {"minutes", 999999}}),
       "minutes: a whole number from 1 to 10080", 2, 400},
      {"a pause", cli({"command", kAgent, "pause", "30"}), act({{"action", "pause"}, {"minutes", 30}}), "", 0, 200},
      {"an unban of no range", cli({"command", kAgent, "unban", "10.0.0.300"}), act({{"action", "unban"}, {"cidr", "10.0.0.300"}}),
       "\"10.0.0.300\" is not an IP address or range", 2, 400},
      {"a grant that ended", cli({"command", kAgent, "grant", "192.0.2.1", "--until", past}),
       act({{"action", "grant"}, {"cidr", "192.0.2.1"}, {"until", now_ - 10}}),
       "until: a time in the future (within ten years), or 0 for no end", 2, 400},
      {"a grant", cli({"command", kAgent, "grant", "192.0.2.1"}), act({{"action", "grant"}, {"cidr", "192.0.2.1"}}), "", 0, 200},
      {"a command for no agent", cli({"command", "ghost", "resume"}),
       [](Side& s) { return s.Admin("POST", "/api/agents/ghost/actions", R"({"action":"resume"})"); },
       "unknown agent \"ghost\"", 1, 404},
      {"an update with no release", cli({"command", kAgent, "update"}), act({{"action", "update"}}), "no release published", 2, 400},
      {"reputation days past a year", cli({"setting", "set", "reputation_days", "9999"}),
       [](Side& s) { return s.Admin("PUT", "/api/settings/reputation_days", R"({"value":9999})"); },
       "reputation_days: a whole number from 1 to 365", 2, 400},
      {"reputation days", cli({"setting", "set", "reputation_days", "30"}),
       [](Side& s) { return s.Admin("PUT", "/api/settings/reputation_days", R"({"value":30})"); }, "", 0, 200},
      {"retention of no days", cli({"setting", "set", "event_retention_days", "0"}),
       [](Side& s) { return s.Admin("PUT", "/api/settings/event_retention_days", R"({"value":0})"); },
       "event_retention_days: a whole number from 1 to 3650", 2, 400},
      {"a blocklist range not canonical", cli({"blocklist", "add", "10.1.2.3/8"}),
       [](Side& s) { return s.Admin("POST", "/api/blocklist", R"({"cidr":"10.1.2.3/8"})"); },
       "\"10.1.2.3/8\" is not canonical; did you mean 10.0.0.0/8?", 2, 400},
      {"a blocklist note with an escape", cli({"blocklist", "add", "203.0.113.0/24", "--note", "a\x1b[2Jb"}),
       [](Side& s) { return s.Admin("POST", "/api/blocklist", R"({"cidr":"203.0.113.0/24","note":"a\u001b[2Jb"})"); },
       "note: at most 200 printable characters", 2, 400},
      {"a blocklist range", cli({"blocklist", "add", "203.0.113.0/24", "--note", "scanner"}),
       [](Side& s) { return s.Admin("POST", "/api/blocklist", R"({"cidr":"203.0.113.0/24","note":"scanner"})"); }, "", 0, 200},
      {"removing a range not listed", cli({"blocklist", "remove", "198.18.0.0/15"}),
       [](Side& s) { return s.Admin("DELETE", "/api/blocklist", R"({"cidr":"198.18.0.0/15"})"); },
       "198.18.0.0/15 is not listed", 1, 404},
      {"a fleet ban of the whole IPv4 internet", cli({"ban", "add", "0.0.0.0/0"}),
       [](Side& s) { return s.Admin("POST", "/api/bans", R"({"cidr":"0.0.0.0/0"})"); },
       "0.0.0.0/0 is too wide: a fleet-wide range may be at most /8 (IPv4) or /32 (IPv6)", 2, 400},
      {"a fleet ban of /7", cli({"ban", "add", "10.0.0.0/7"}),
       [](Side& s) { return s.Admin("POST", "/api/bans", R"({"cidr":"10.0.0.0/7"})"); },
       "10.0.0.0/7 is too wide: a fleet-wide range may be at most /8 (IPv4) or /32 (IPv6)", 2, 400},
      {"a fleet ban of the whole IPv6 internet", cli({"ban", "add", "::/0"}),
       [](Side& s) { return s.Admin("POST", "/api/bans", R"({"cidr":"::/0"})"); },
       "::/0 is too wide: a fleet-wide range may be at most /8 (IPv4) or /32 (IPv6)", 2, 400},
      {"a fleet ban of /31 IPv6", cli({"ban", "add", "2001:db8::/31"}),
       [](Side& s) { return s.Admin("POST", "/api/bans", R"({"cidr":"2001:db8::/31"})"); },
       "2001:db8::/31 is too wide: a fleet-wide range may be at most /8 (IPv4) or /32 (IPv6)", 2, 400},
      {"a fleet ban of /8", cli({"ban", "add", "10.0.0.0/8"}),
       [](Side& s) { return s.Admin("POST", "/api/bans", R"({"cidr":"10.0.0.0/8"})"); }, "", 0, 200},
      {"a fleet ban of /32 IPv6", cli({"ban", "add", "2001:db8::/32", "--service", "mssql"}),
       [](Side& s) { return s.Admin("POST", "/api/bans", R"({"cidr":"2001:db8::/32","service":"mssql"})"); }, "", 0, 200},
      {"a fleet ban of an unknown service", cli({"ban", "add", "192.0.2.0/24", "--service", "telnet"}),
       [](Side& s) { return s.Admin("POST", "/api/bans", R"({"cidr":"192.0.2.0/24","service":"telnet"})"); },
       "service: one of rdp, ftp, mssql, smb, winrm (not \"telnet\")", 2, 400},
      {"a partial policy", cli({"policy", "set", "-"}, R"({"mode":"soft"})"),
       [](Side& s) {
         const int64_t v = s.Admin("GET", "/api/policy").body["version"].get<int64_t>();
         return s.Admin("PUT", "/api/policy", Json{{"base_version", v}, {"policy", {{"mode", "soft"}}}}.dump());
       },
       "policy: \"threshold\" is missing; give the whole policy, as cabinet policy show prints it", 2, 400},
      {"a policy with a bad threshold", cli({"policy", "set", "-"}, R"({"mode":"soft","threshold":{"attempts":5000}})"),
       [](Side& s) {
         const int64_t v = s.Admin("GET", "/api/policy").body["version"].get<int64_t>();
         return s.Admin("PUT", "/api/policy",
                        Json{{"base_version", v}, {"policy", {{"mode", "soft"}, {"threshold", {{"attempts", 5000}}}}}}.dump());
       },
       "policy: threshold: attempts are 1 to 1000 (0: the default)", 2, 400},
      {"a whole policy", [](Side& s) { return s.Cli({"policy", "set", "-"}, s.Cli({"policy", "show"}).out); },
       [](Side& s) {
         Answer got = s.Admin("GET", "/api/policy");
         return s.Admin("PUT", "/api/policy", Json{{"base_version", got.body["version"]}, {"policy", got.body["policy"]}}.dump());
       },
       "", 0, 200},
      {"a build that is not a program", [](Side& s) { return s.Cli({"release", "add", s.File("a.exe", "MZ six"), "--version", "1.2.4"}); },
       [](Side& s) { return s.Admin("POST", "/api/releases?version=1.2.4", "MZ six"); },
       "not a signed 64-bit Windows executable: no MZ header", 2, 400},
      {"a build", [&](Side& s) { return s.Cli({"release", "add", s.File("b.exe", signed_build), "--version", "1.2.4"}); },
       [&](Side& s) { return s.Admin("POST", "/api/releases?version=1.2.4", signed_build); }, "", 0, 200},
      {"the same version again", [&](Side& s) {
         return s.Cli({"release", "add", s.File("c.exe", testing::SignedWindowsBuild("other")), "--version", "1.2.4"});
       },
       [&](Side& s) { return s.Admin("POST", "/api/releases?version=1.2.4", testing::SignedWindowsBuild("other")); },
       "version 1.2.4 is published already; a published release never changes (publish a new version)", 1, 409},
      {"an update", cli({"command", kAgent, "update", "--version", "1.2.4"}),
       act({{"action", "update"}, {"version", "1.2.4"}}), "", 0, 200},
      {"withdrawing a build an agent is moved to", cli({"release", "withdraw", "1.2.4"}),
       [](Side& s) { return s.Admin("DELETE", "/api/releases/1.2.4"); },
       "version 1.2.4 cannot be withdrawn: agents are being moved to it", 1, 409},
      {"withdrawing no release", cli({"release", "withdraw", "7.7.7"}),
       [](Side& s) { return s.Admin("DELETE", "/api/releases/7.7.7"); }, "version: not a published release", 1, 404},
      {"revoking a token by no id", cli({"token", "revoke", "zz"}),
       [](Side& s) { return s.Admin("DELETE", "/api/enrollment/tokens/zz"); },
       "a token id is 12 hexadecimal digits, as token list shows it", 2, 400},
      {"revoking an unknown token", cli({"token", "revoke", "0123456789ab"}),
       [](Side& s) { return s.Admin("DELETE", "/api/enrollment/tokens/0123456789ab"); }, "unknown token 0123456789ab", 1, 404},
      {"a role for no operator", cli({"operator", "role", "nobody", "viewer"}),
       [](Side& s) { return s.Admin("POST", "/api/operators/nobody", R"({"action":"role","role":"viewer"})"); },
       "unknown operator \"nobody\"", 1, 404},
      {"a role that is none", cli({"operator", "role", "vera", "root"}),
       [](Side& s) { return s.Admin("POST", "/api/operators/vera", R"({"action":"role","role":"root"})"); },
       "role: admin or viewer", 2, 400},
      {"disabling an operator", cli({"operator", "disable", "vera"}),
       [](Side& s) { return s.Admin("POST", "/api/operators/vera", R"({"action":"disable"})"); }, "", 0, 200},
      {"deactivating the agent", cli({"lifecycle", kAgent, "suspended"}), act({{"action", "deactivate"}}), "", 0, 200},
      {"reactivating it", cli({"lifecycle", kAgent, "active"}), act({{"action", "reactivate"}}), "", 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CliRun r = c.by_cli(cmdline);
    Answer a = c.by_api(api);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(a.status, 200) << a.raw;
      continue;
    }
    EXPECT_EQ(r.code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, "cabinet: " + c.refusal + "\n");
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body.value("error", ""), c.refusal) << a.raw;
  }
  const std::vector<AuditRecord> by_cli = cmdline.Audit(), by_api = api.Audit();
  ASSERT_EQ(by_cli.size(), by_api.size());
  ASSERT_GE(by_cli.size(), 12u);
  const std::string local = "local:" + platform::UserName();
  for (size_t i = 0; i < by_cli.size(); ++i) {
    EXPECT_EQ(by_cli[i].Operator, local);
    EXPECT_EQ(by_api[i].Operator, "alice");
    EXPECT_EQ(by_cli[i].Action, by_api[i].Action) << i;
    EXPECT_EQ(by_cli[i].Detail, by_api[i].Detail) << i;
  }
  // What the refusals would have changed, they did not.
  for (Side* s : {&cmdline, &api}) {
    EXPECT_EQ(s->store->ListFleetBans().value().size(), 2u);
    EXPECT_EQ(s->store->ListBlocks().value().size(), 1u);
    EXPECT_EQ(s->store->GetSetting("reputation_days").value().value_or(""), "30");
    EXPECT_EQ(s->store->ListReleases().value().size(), 1u);
    EXPECT_EQ(s->store->ReleaseBytes(s->store->ListReleases().value()[0].SHA256).value().value_or(""), signed_build);
  }
}

// A policy version at the largest the layer allows is never followed by a
// wrapped or negative one: both callers refuse the save with a reason.
TEST_P(OpsTest, APolicyVersionAtItsLargestIsRefusedNotWrapped) {
  Side s(NewURL(), &now_);
  ASSERT_TRUE(s.ok());
  Answer got = s.Admin("GET", "/api/policy");
  Json p = got.body["policy"];
  // Asked for through a file, the largest exact version is taken once ...
  p["version"] = kMaxPolicyVersion;
  CliRun set = s.Cli({"policy", "set", "-"}, p.dump());
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out.substr(0, 37), "policy version 9007199254740991 set; ");
  // ... and nothing can follow it.
  const std::string refusal =
      "the policy version 9007199254740991 cannot go higher; no policy can be saved over it";
  CliRun again = s.Cli({"policy", "set", "-"}, p.dump());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "cabinet: " + refusal + "\n");
  Answer put = s.Admin("PUT", "/api/policy", Json{{"base_version", kMaxPolicyVersion}, {"policy", p}}.dump());
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(put.body.value("error", ""), refusal);
  // A version past it, or the largest signed one, is refused as input.
  p["version"] = INT64_MAX;
  CliRun past = s.Cli({"policy", "set", "-"}, p.dump());
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(past.err, "cabinet: policy: version: at most 9007199254740991\n");
  // A store that holds the largest signed version (written before these
  // checks) is refused too, never served a negative one.
  p["version"] = INT64_MAX;
  ASSERT_TRUE(s.store->SetSetting("policy", base::DumpCompact(p), true).ok());
  p["version"] = 1;
  Answer wrapped = s.Admin("PUT", "/api/policy", Json{{"base_version", INT64_MAX}, {"policy", p}}.dump());
  EXPECT_EQ(wrapped.status, 409) << wrapped.raw;
  EXPECT_GT(DefaultPolicyOf(*s.store).Version, 0);
}

// The operators' lifecycle through the panel (and its command line):
// disable, enable, role, reset, own password, ending sessions, API tokens
// that end, enrollment tokens listed and revoked; each audited.
TEST_P(OpsTest, OperatorsHaveALifecycle) {
  Side s(NewURL(), &now_);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.Admin("POST", "/api/operators", R"({"name":"bob","role":"admin","password":"bob-password"})").status, 200);
  Side::Session bob = s.Login("bob", "bob-password");
  Side::Session bob2 = s.Login("bob", "bob-password", "198.51.100.4");
  ASSERT_FALSE(bob.cookie.empty());
  Answer tok = s.As(bob, "POST", "/api/tokens", R"({"label":"ci","expires_days":1})");
  ASSERT_EQ(tok.status, 200) << tok.raw;
  const std::string bearer = "Bearer " + tok.body["token"].get<std::string>();
  auto as_token = [&] { return s.Call("GET", "/api/me", "", {{"Authorization", bearer}}).status; };
  EXPECT_EQ(as_token(), 200);

  // An administrator sees every token; a viewer may not list them all.
  Answer all = s.Admin("GET", "/api/tokens?all=1");
  ASSERT_EQ(all.body["tokens"].size(), 1u);
  EXPECT_EQ(all.body["tokens"][0]["operator"], "bob");
  Side::Session vera = s.Login("vera", "vera-password");
  EXPECT_EQ(s.As(vera, "GET", "/api/tokens?all=1").status, 403);

  // A token past its end stops working.
  now_ += 86400;
  EXPECT_EQ(as_token(), 401);
  now_ -= 86400;
  EXPECT_EQ(as_token(), 200);

  // Own password: the current one is needed; the other sessions end, this
  // one stays.
  EXPECT_EQ(s.As(bob, "POST", "/api/password", R"({"current":"wrong-password","password":"bob-new-password"})").status, 403);
  EXPECT_EQ(s.As(bob, "POST", "/api/password", R"({"current":"bob-password","password":"short"})").status, 400);
  ASSERT_EQ(s.As(bob, "POST", "/api/password", R"({"current":"bob-password","password":"bob-new-password"})").status, 200);
  EXPECT_EQ(s.As(bob, "GET", "/api/me").status, 200);
  EXPECT_EQ(s.As(bob2, "GET", "/api/me").status, 401);
  EXPECT_TRUE(s.Login("bob", "bob-password").cookie.empty());
  bob2 = s.Login("bob", "bob-new-password");
  ASSERT_FALSE(bob2.cookie.empty());

  // An administrator ends another's sessions (and tokens, when asked).
  ASSERT_EQ(s.Admin("POST", "/api/operators/bob", R"({"action":"end-sessions"})").status, 200);
  EXPECT_EQ(s.As(bob, "GET", "/api/me").status, 401);
  EXPECT_EQ(as_token(), 200) << "tokens stay unless asked";
  bob = s.Login("bob", "bob-new-password");
  ASSERT_EQ(s.Admin("POST", "/api/operators/bob", R"({"action":"end-sessions","tokens":true})").status, 200);
  EXPECT_EQ(as_token(), 401);

  // Disabled: no login (the same answer as a wrong password), no session.
  bob = s.Login("bob", "bob-new-password");
  ASSERT_EQ(s.Admin("POST", "/api/operators/bob", R"({"action":"disable"})").status, 200);
  EXPECT_EQ(s.As(bob, "GET", "/api/me").status, 401);
  Answer refused = s.Call("POST", "/api/login", R"({"name":"bob","password":"bob-new-password"})", {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.value("error", ""), "wrong name or password");
  ASSERT_EQ(s.Cli({"operator", "enable", "bob"}).code, 0);
  EXPECT_FALSE(s.Login("bob", "bob-new-password").cookie.empty());

  // An administrator's reset; a role change; deletion.
  ASSERT_EQ(s.Admin("POST", "/api/operators/bob", R"({"action":"password","password":"reset-password-1"})").status, 200);
  EXPECT_TRUE(s.Login("bob", "bob-new-password").cookie.empty());
  bob = s.Login("bob", "reset-password-1");
  ASSERT_FALSE(bob.cookie.empty());
  ASSERT_EQ(s.Admin("POST", "/api/operators/bob", R"({"action":"role","role":"viewer"})").status, 200);
  EXPECT_EQ(s.As(bob, "POST", "/api/blocklist", R"({"cidr":"192.0.2.0/24"})").status, 403) << "a viewer now";
  ASSERT_EQ(s.Admin("DELETE", "/api/operators/bob").status, 200);
  EXPECT_EQ(s.As(bob, "GET", "/api/me").status, 401);
  EXPECT_EQ(s.Admin("DELETE", "/api/operators/bob").status, 404);

  // The last enabled administrator stays one.
  Answer last = s.Admin("POST", "/api/operators/alice", R"({"action":"role","role":"viewer"})");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(s.Cli({"operator", "disable", "alice"}).code, 1);
  EXPECT_EQ(s.Admin("GET", "/api/me").body.value("role", ""), "admin");

  // Enrollment tokens: listed by id (never the secret), revoked, then no
  // longer enroll.
  CliRun made = s.Cli({"token", "create", "--uses", "2", "--label", "rack \x1b]0;x\x07"});
  ASSERT_EQ(made.code, 2) << "a label with control characters is refused";
  made = s.Cli({"token", "create", "--uses", "2", "--label", "rack 4"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string secret = made.out.substr(0, made.out.size() - 1);
  Answer listed = s.Admin("GET", "/api/enrollment/tokens");
  std::string id;
  for (const auto& t : listed.body["tokens"]) {
    if (t["label"] == "rack 4") id = t["id"].get<std::string>();
  }
  ASSERT_EQ(id.size(), 12u) << listed.raw;
  EXPECT_EQ(listed.raw.find(secret), std::string::npos);
  CliRun list = s.Cli({"token", "list"});
  EXPECT_NE(list.out.find(id + "  token  2"), std::string::npos) << list.out;
  ASSERT_EQ(s.Admin("DELETE", "/api/enrollment/tokens/" + id).status, 200);
  AgentRecord a;
  a.ID = "agent-2";
  a.ServicePorts = "{}";
  auto enrolled = s.store->Enroll(HashSecret(secret), a, now_);
  EXPECT_FALSE(enrolled.ok());
  EXPECT_EQ(s.Cli({"token", "revoke", id}).code, 1) << "already revoked";

  std::vector<std::string> actions;
  for (const auto& e : s.Audit()) actions.push_back(e.Action);
  for (const char* want : {"operator-add", "api-token-create", "password-change", "operator-sessions-end",
                           "operator-disable", "operator-enable", "operator-password-reset", "operator-role",
                           "operator-delete", "token-create", "token-revoke"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), want), actions.end()) << want;
  }
}

// The release check reads the headers of a 64-bit Windows PE and its
// security directory; each fault is named, and hostile offsets never read
// past the file.
TEST(ReleaseCheck, OnlySignedX64ExecutablesPass) {
  using L = testing::PeLayout;
  const std::string good = testing::SignedWindowsBuild();
  EXPECT_EQ(CheckWindowsBuild(good), "");
  auto with = [&](size_t at, uint32_t v, int bytes) {
    std::string b = good;
    testing::PutLe(b, at, v, bytes);
    return b;
  };
  struct Case {
    std::string what, bytes, why;
  } cases[] = {
      {"empty", "", "no MZ header"},
      {"six bytes", "MZ\x90\0\x03\0", "no MZ header"},
      {"a script", "#!/bin/sh\n" + std::string(100, ' '), "no MZ header"},
      {"PE offset past the end", with(0x3C, 0xFFFFFFF0u, 4), "the PE header lies outside the file"},
      {"PE offset near the end", with(0x3C, static_cast<uint32_t>(good.size() - 8), 4), "the PE header lies outside the file"},
      {"no PE signature", with(L::kPe, 0x4550454e, 4), "no PE signature"},
      {"32-bit x86", with(L::kCoff, 0x014c, 2), "not built for x64"},
      {"ARM64", with(L::kCoff, 0xAA64, 2), "not built for x64"},
      {"a DLL", with(L::kCoff + 18, 0x2022, 2), "not an executable"},
      {"an object file", with(L::kCoff + 18, 0x0020, 2), "not an executable"},
      {"PE32 magic", with(L::kOpt, 0x10B, 2), "not a 64-bit (PE32+) image"},
      {"optional header too small", with(L::kCoff + 16, 0x20, 2), "the optional header is cut off"},
      {"optional header past the end", with(L::kCoff + 16, 0xFFFF, 2), "the optional header is cut off"},
      {"four directories", with(L::kOpt + 108, 4, 4), "no Authenticode signature"},
      {"unsigned", with(L::kSecurityDir + 4, 0, 4), "no Authenticode signature"},
      {"signature past the end", with(L::kSecurityDir, 0x7FFFFFF8, 4), "the Authenticode signature block lies outside the file"},
      {"signature size past the end", with(L::kSecurityDir + 4, 0xFFFFFFF8u, 4), "the Authenticode signature block lies outside the file"},
      {"signature not aligned", with(L::kSecurityDir, L::kCert + 1, 4), "the Authenticode signature block lies outside the file"},
      {"an X.509 certificate, not PKCS#7", with(L::kCert + 6, 0x0001, 2), "the signature block is not an Authenticode (PKCS#7) signature"},
      {"a bad revision", with(L::kCert + 4, 0x0300, 2), "the signature block is not an Authenticode (PKCS#7) signature"},
      {"length past its block", with(L::kCert, 0x7FFFFFFF, 4), "the signature block is not an Authenticode (PKCS#7) signature"},
      {"no DER inside", with(L::kCert + 8, 0x00, 1), "the signature block is not an Authenticode (PKCS#7) signature"},
      {"cut off inside the signature", good.substr(0, good.size() - 8), "the Authenticode signature block lies outside the file"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckWindowsBuild(c.bytes), c.why) << c.what;
}

}  // namespace
}  // namespace kestrom::cabinet
