// The operator's command line: outputs, errors and exit codes.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/cli/cli.h"
#include "cabinet/api/signer.h"
#include "cabinet/http/tls.h"
#include "cabinet/ops/pe_fixture.h"
#include "base/json.h"
#include "platform/crypto/crypto.h"
#include "cabinet/store/panel_store.h"
#include "cabinet/store/pg_fixture.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

namespace kestrom::cabinet {
namespace {

using testing::PgCluster;
using testing::ScratchDir;

struct CliRun {
  int code;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  CliRun Cli(std::vector<std::string> args, const std::string& in = "") {
    CliRun r{0, "", ""};
    CliIO io;
    io.out = [&](const std::string& s) { r.out += s; };
    io.err = [&](const std::string& s) { r.err += s; };
    io.read_stdin = [in] { return in; };
    io.read_secret = [this](const std::string& prompt) -> std::optional<std::string> {
      prompts_.push_back(prompt);
      if (secrets_.empty()) return std::nullopt;
      std::string s = secrets_.front();
      secrets_.erase(secrets_.begin());
      return s;
    };
    args.insert(args.begin(), {"--data", dir_.Path("data")});
    r.code = RunCli(args, io);
    return r;
  }
  ScratchDir dir_;
  std::vector<std::string> secrets_;
  std::vector<std::string> prompts_;
};

TEST_F(CliTest, OperatorAddHashesThePasswordItReadsAndRefusesBadOnes) {
  secrets_ = {"a long enough password"};
  CliRun r = Cli({"operator", "add", "alice"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "operator alice (admin) added\n");
  EXPECT_EQ(prompts_, std::vector<std::string>{"password for alice: "});
  secrets_ = {"another long password"};
  r = Cli({"operator", "add", "vera", "--role", "viewer"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Cli({"operator", "list"});
  EXPECT_NE(r.out.find("alice  admin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vera   viewer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("argon2"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> secrets;
    int code;
    std::string err;
  } cases[] = {
      {{"operator", "add", "alice"}, {"a long enough password"}, 1, "cabinet: operator \"alice\" exists"},
      {{"operator", "add", "bob"}, {"short"}, 1, "cabinet: a password has at least 10 characters"},
      {{"operator", "add", "bob"}, {}, 1, "cabinet: no password given"},
      {{"operator", "add", "bob", "--role", "root"}, {}, 2, "cabinet: --role is admin or viewer"},
      {{"operator", "add", "<b>"}, {}, 2, "cabinet: a name is 1 to 64"},
      {{"operator", "add"}, {}, 2, "cabinet: operator add wants NAME"},
  };
  for (const auto& c : cases) {
    secrets_ = c.secrets;
    r = Cli(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "cabinet: unknown command \"frobnicate\""},
      {{"token"}, "cabinet: token wants create"},
      {{"command", "ag-1"}, "cabinet: command wants an agent (or all) and a command"},
      {{"command", "ag-1", "pause"}, "cabinet: pause wants a number of minutes"},
      {{"command", "ag-1", "pause", "5x"}, "cabinet: pause \"5x\": want a whole number of minutes"},
      {{"command", "ag-1", "unban", "not-an-ip"}, "cabinet: \"not-an-ip\" is not an IP address or range"},
      {{"command", "ag-1", "grant", "10.0.0.1", "--until", "yesterday"},
       "cabinet: --until \"yesterday\" is not a time"},
      {{"command", "ag-1", "grant", "10.0.0.1", "--until", "1"},
       "cabinet: until: a time in the future (within ten years), or 0 for no end"},
      {{"command", "ag-1", "dance"}, "cabinet: unknown command \"dance\""},
      {{"release", "add", "x"}, "cabinet: release add wants FILE --version X"},
      {{"release", "add", "x", "--version", "v1"},
       "cabinet: version: dotted numbers such as 1.2.4"},
      {{"setting", "set", "nonsense", "1"}, "cabinet: unknown setting \"nonsense\""},
      {{"serve", "--cert", "a"}, "cabinet: --cert and --key go together"},
      {{"serve", "--per-address", "0"}, "cabinet: --per-address wants a count of at least 1"},
      {{"serve", "--per-address", "-5"}, "cabinet: --per-address wants a count of at least 1"},
      {{"lifecycle", "ag-1", "asleep"}, "cabinet: lifecycle: the state is active, suspended or revoked"},
  };
  for (const auto& c : cases) {
    CliRun r = Cli(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

TEST_F(CliTest, OperationsOnTheStore) {
  CliRun token = Cli({"token", "create", "--uses", "3", "--expires", "1h"});
  ASSERT_EQ(token.code, 0) << token.err;
  EXPECT_TRUE(token.out.starts_with("bkt_"));
  EXPECT_EQ(token.out.size(), 4u + 48 + 1);
  EXPECT_TRUE(Cli({"token", "create", "--claim"}).out.starts_with("bkc_"));

  CliRun agents = Cli({"agents"});
  EXPECT_EQ(agents.code, 0);
  EXPECT_TRUE(agents.out.starts_with("ID  HOST  VERSION  ONLINE  PAUSED  BANS TODAY  STATE  LAST SEEN"))
      << agents.out;
  // Commands for agents that do not exist fail whole.
  CliRun missing = Cli({"command", "ag-nobody", "resume"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "cabinet: unknown agent \"ag-nobody\"\n");
  CliRun none = Cli({"command", "all", "resume"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "cabinet: no agents enrolled\n");
  EXPECT_EQ(Cli({"command", "all", "update"}).err, "cabinet: no release published\n");

  EXPECT_EQ(Cli({"blocklist", "add", "192.0.2.0/24", "--note", "scanner"}).out, "added 192.0.2.0/24\n");
  EXPECT_NE(Cli({"blocklist", "list"}).out.find("192.0.2.0/24  -        "), std::string::npos);
  EXPECT_EQ(Cli({"blocklist", "remove", "192.0.2.0/24"}).code, 0);
  CliRun gone = Cli({"blocklist", "remove", "192.0.2.0/24"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "cabinet: 192.0.2.0/24 is not listed\n");
  EXPECT_EQ(Cli({"ban", "add", "198.51.100.0/24"}).code, 0);
  EXPECT_NE(Cli({"ban", "list"}).out.find("198.51.100.0/24  rdp"), std::string::npos);

  // What policy show prints is what policy set takes.
  CliRun before = Cli({"policy", "show"});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_TRUE(before.err.starts_with("config hash: ")) << before.err;
  auto edited = base::ParseJson(before.out);
  ASSERT_TRUE(edited.ok()) << before.out;
  edited.value()["mode"] = "strict";
  CliRun policy = Cli({"policy", "set", "-"}, edited.value().dump());
  ASSERT_EQ(policy.code, 0) << policy.err;
  EXPECT_TRUE(policy.out.starts_with("policy version 2 set; config hash ")) << policy.out;
  CliRun shown = Cli({"policy", "show"});
  EXPECT_NE(shown.out.find("\"mode\": \"strict\""), std::string::npos);
  EXPECT_EQ(Cli({"policy", "set", "-"}, shown.out).out.substr(0, 22), "policy version 3 set; ");
  EXPECT_EQ(Cli({"policy", "set", "-"}, R"({"mode":"Strict"})").err,
            "cabinet: policy: mode \"Strict\" is neither soft nor strict\n");
  EXPECT_EQ(Cli({"policy", "set", "-"}, "[").code, 1);

  const std::string build = testing::SignedWindowsBuild();
  ASSERT_TRUE(WriteFileWhole(dir_.Path("kestrom.exe"), build, false).ok());
  CliRun rel = Cli({"release", "add", dir_.Path("kestrom.exe"), "--version", "1.2.4"});
  ASSERT_EQ(rel.code, 0) << rel.err;
  EXPECT_EQ(rel.out, base::Sprintf("published 1.2.4 (%d bytes, sha256 %s)\n", build.size(),
                                   base::HexEncode(platform::Sha256(build))));
  EXPECT_NE(Cli({"release", "list"}).out.find("1.2.4"), std::string::npos);
  EXPECT_EQ(Cli({"setting", "set", "reputation_days", "3"}).out, "reputation_days = 3\n");
  EXPECT_EQ(Cli({"setting", "get", "reputation_days"}).out, "3\n");
}

// Host names and event reasons come from agents: printed, their control
// characters (ESC, BEL, the C1 CSI), backslashes and broken UTF-8 are
// escaped, so they cannot drive the operator's terminal; ordinary UTF-8
// stays as it is.
TEST_F(CliTest, AgentTextReachesTheTerminalEscaped) {
  ASSERT_EQ(Cli({"migrate"}).code, 0);
  auto store = OpenSqliteStore(dir_.Path("data") + "/cabinet.db");
  ASSERT_TRUE(store.ok()) << store.error().message();
  const std::string token = NewSecret("bkt_");
  ASSERT_TRUE((*store)->CreateToken({HashSecret(token), 1, 0, 1, ""}).ok());
  AgentRecord a;
  a.ID = "ag-1";
  a.Hostname = "h\x1b]0;owned\x07\x1b[2J\\x\xc2\x9b" "31m\xff-h\xc3\xb4st";
  a.ServicePorts = "{}";
  ASSERT_TRUE((*store)->Enroll(HashSecret(token), a, 1).ok());
  wire::EventItem e{std::string(32, 'a'), "192.0.2.1", "192.0.2.0/24", "rdp",
                    "reason\r\n2027-01-01 ag-2 ban 10.0.0.1\x1b[1A\x9b", 5, 3, false};
  ASSERT_TRUE((*store)->IngestEvents("ag-1", {e}, 10, {3, 7}).ok());
  for (const auto& args : {std::vector<std::string>{"agents"}, std::vector<std::string>{"events"}}) {
    CliRun r = Cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (char bad : {'\x1b', '\x07', '\r', '\x9b', '\xff'}) {
      EXPECT_EQ(r.out.find(bad), std::string::npos) << args[0] << ": " << static_cast<int>(bad) << "\n" << r.out;
    }
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << "one header and one row\n" << r.out;
  }
  CliRun agents = Cli({"agents"});
  EXPECT_NE(agents.out.find("h\\x1b]0;owned\\x07\\x1b[2J\\\\x\\u009b31m\\xff-h\xc3\xb4st"), std::string::npos)
      << agents.out;
  CliRun events = Cli({"events"});
  EXPECT_NE(events.out.find("reason\\x0d\\x0a2027-01-01 ag-2 ban 10.0.0.1\\x1b[1A\\x9b"), std::string::npos)
      << events.out;
}

// A limit of none is refused, not taken as one.
TEST_F(CliTest, EventsLimitIsOneOrMore) {
  for (const char* n : {"0", "-1", "100001"}) {
    CliRun r = Cli({"events", "--limit", n});
    EXPECT_EQ(r.code, 2) << n;
    EXPECT_TRUE(r.err.starts_with("cabinet: --limit is 1 to 100000")) << r.err;
  }
  EXPECT_EQ(Cli({"events", "--limit", "1"}).code, 0);
}

// The store file and its side files (write-ahead log, shared memory) are
// the owner's only from the first start, whatever the umask lets through.
TEST_F(CliTest, TheStoreAndItsSideFilesAreTheOwnersOnly) {
  const std::string db = dir_.Path("fresh") + "/cabinet.db";
  std::filesystem::create_directories(dir_.Path("fresh"));
  auto store = OpenSqliteStore(db);
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto panel = OpenSqlitePanelStore(db);
  ASSERT_TRUE(panel.ok()) << panel.error().message();
  ASSERT_TRUE((*store)->SetSetting("k", "v", false).ok());
  ASSERT_TRUE((*panel)->AddAudit({0, 1, "x", "y", "z"}).ok());
  namespace fs = std::filesystem;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto st = fs::status(db + suffix, ec);
    ASSERT_FALSE(ec) << suffix << " missing";
    EXPECT_EQ(st.permissions() & others, fs::perms::none) << "cabinet.db" << suffix;
  }
}

TEST_F(CliTest, MigrateAndCheck) {
  CliRun fresh = Cli({"check"});
  EXPECT_EQ(fresh.code, 0) << fresh.out;
  EXPECT_NE(fresh.out.find("ok    store " + dir_.Path("data") + "/cabinet.db reachable"),
            std::string::npos)
      << fresh.out;
  EXPECT_NE(fresh.out.find("note  schema version 0, this cabinet writes " + std::to_string(kStoreSchemaVersion)), std::string::npos)
      << fresh.out;
  EXPECT_NE(fresh.out.find("note  panel schema version 0, this cabinet writes " + std::to_string(kPanelSchemaVersion)),
            std::string::npos)
      << fresh.out;
  EXPECT_NE(fresh.out.find("note  no signing key"), std::string::npos) << fresh.out;

  EXPECT_EQ(Cli({"migrate"}).out, "store " + dir_.Path("data") +
                                      "/cabinet.db migrated from schema version 0 to " + std::to_string(kStoreSchemaVersion) + "\n"
                                      "panel tables migrated from schema version 0 to " + std::to_string(kPanelSchemaVersion) + "\n");
  EXPECT_EQ(Cli({"migrate"}).out,
            "store " + dir_.Path("data") + "/cabinet.db is at schema version " + std::to_string(kStoreSchemaVersion) + "; nothing to do\n"
            "panel tables are at schema version " + std::to_string(kPanelSchemaVersion) + "; nothing to do\n");

  // Key files: a readable signing key passes; TLS files must be readable
  // and the private key the owner's only.
  ASSERT_TRUE(Signer::LoadOrCreate(dir_.Path("data/server.key")).ok());
  const CertPair pair = IssueCertificate({"cabinet.test"}, false, nullptr).value();
  ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.crt"), pair.cert_pem, false).ok());
  ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.key"), pair.key_pem, true).ok());
  CliRun good = Cli({"check", "--cert", dir_.Path("tls.crt"), "--key", dir_.Path("tls.key")});
  EXPECT_EQ(good.code, 0) << good.out;
  EXPECT_NE(good.out.find("ok    TLS key matches the certificate, valid until "), std::string::npos)
      << good.out;
  EXPECT_NE(good.out.find("ok    schema version " + std::to_string(kStoreSchemaVersion)), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("ok    panel schema version " + std::to_string(kPanelSchemaVersion)), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("ok    signing key"), std::string::npos) << good.out;
  std::filesystem::permissions(dir_.Path("tls.key"), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  CliRun bad = Cli({"check", "--cert", dir_.Path("missing.crt"), "--key", dir_.Path("tls.key")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("FAIL  cannot read " + dir_.Path("missing.crt")), std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find("tls.key is readable by other users"), std::string::npos) << bad.out;

  // An unknown database kind fails clearly, its password unshown.
  CliRun other = Cli({"--database", "mysql://op:hunter2@db/cabinet", "check"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.out.find("hunter2"), std::string::npos) << other.out;
  EXPECT_NE(other.out.find("FAIL  database \"mysql://op:***@db/cabinet\": want postgres://"),
            std::string::npos)
      << other.out;
}

// On PostgreSQL, check reports the store's and the panel's schema
// versions and migrate brings both up to date; a panel schema newer than
// this program fails both, the URL's password unshown.
TEST_F(CliTest, MigrateAndCheckThePanelTablesOnPostgres) {
  PgCluster& pg = PgCluster::Get();
  ASSERT_TRUE(pg.ok()) << pg.error();
  const std::string url = pg.NewDatabase();
  ASSERT_FALSE(url.empty()) << pg.last_admin_error();
  CliRun fresh = Cli({"--database", url, "check"});
  EXPECT_EQ(fresh.code, 0) << fresh.out;
  EXPECT_NE(fresh.out.find("note  schema version 0, this cabinet writes " + std::to_string(kStoreSchemaVersion)), std::string::npos)
      << fresh.out;
  EXPECT_NE(fresh.out.find("note  panel schema version 0, this cabinet writes " + std::to_string(kPanelSchemaVersion)),
            std::string::npos)
      << fresh.out;
  CliRun m = Cli({"--database", url, "migrate"});
  EXPECT_EQ(m.code, 0) << m.err;
  EXPECT_NE(m.out.find("migrated from schema version 0 to " + std::to_string(kStoreSchemaVersion) + "\n"
                       "panel tables migrated from schema version 0 to " + std::to_string(kPanelSchemaVersion) + "\n"),
            std::string::npos)
      << m.out;
  CliRun good = Cli({"--database", url, "check"});
  EXPECT_EQ(good.code, 0) << good.out;
  EXPECT_NE(good.out.find("ok    schema version " + std::to_string(kStoreSchemaVersion)), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("ok    panel schema version " + std::to_string(kPanelSchemaVersion)), std::string::npos) << good.out;

  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK);
  PGresult* r = PQexec(c, "UPDATE panel_schema SET version = 99");
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
  PQclear(r);
  PQfinish(c);
  CliRun newer = Cli({"--database", url, "check"});
  EXPECT_EQ(newer.code, 1);
  EXPECT_NE(newer.out.find("FAIL  open panel store"), std::string::npos) << newer.out;
  EXPECT_NE(newer.out.find("panel schema version 99 is newer"), std::string::npos) << newer.out;
  CliRun refused = Cli({"--database", url, "migrate"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("panel schema version 99 is newer"), std::string::npos)
      << refused.err;
}

// With PostgreSQL the operators are kept in the shared database, where
// every node finds them, and not in the local file.
TEST_F(CliTest, WithPostgresOperatorsLiveInTheSharedDatabase) {
  PgCluster& pg = PgCluster::Get();
  ASSERT_TRUE(pg.ok()) << pg.error();
  const std::string url = pg.NewDatabase();
  ASSERT_FALSE(url.empty()) << pg.last_admin_error();
  secrets_ = {"a long enough password"};
  CliRun r = Cli({"--database", url, "operator", "add", "alice"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto shared = OpenPostgresPanelStore(url);
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  auto alice = shared.value()->GetOperator("alice");
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(alice->has_value());
  EXPECT_EQ(alice->value().Role, kRoleAdmin);
  r = Cli({"--database", url, "operator", "list"});
  EXPECT_NE(r.out.find("alice  admin"), std::string::npos) << r.out;
  r = Cli({"operator", "list"});  // the embedded store of the same data folder
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("alice"), std::string::npos) << r.out;
}

}  // namespace
// What a deployment gets wrong and `check` or `serve` must catch: key
// files readable beyond the service's own group, a key that is not the
// certificate's, a node whose signing key is not the store's, a node that
// would make its own certificate beside the one the others serve.
TEST_F(CliTest, DeploymentMistakesAreCaughtBeforeServing) {
  ASSERT_EQ(Cli({"migrate"}).code, 0);
  ASSERT_TRUE(Signer::LoadOrCreate(dir_.Path("data/server.key")).ok());
  const CertPair pair = IssueCertificate({"cabinet.test"}, false, nullptr).value();
  const CertPair other = IssueCertificate({"cabinet.test"}, false, nullptr).value();
  ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.crt"), pair.cert_pem, false).ok());
  ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.key"), pair.key_pem, true).ok());
  ASSERT_TRUE(WriteFileWhole(dir_.Path("other.key"), other.key_pem, true).ok());
  auto check = [&](const std::string& key) {
    return Cli({"check", "--cert", dir_.Path("tls.crt"), "--key", key});
  };
  namespace fs = std::filesystem;
  struct Case {
    fs::perms mode;
    bool own_group;
    std::string fails;  // empty: passes
  };
  const std::vector<Case> cases = {
      {fs::perms::owner_read | fs::perms::owner_write, true, ""},
      {fs::perms::owner_read | fs::perms::group_read, true, ""},
      {fs::perms::owner_read | fs::perms::group_read, false, "readable by a group that is not this service's own"},
      {fs::perms::owner_read | fs::perms::others_read, true, "readable by other users"},
  };
  for (const auto& c : cases) {
    fs::permissions(dir_.Path("tls.key"), c.mode, fs::perm_options::replace);
    const gid_t gid = c.own_group ? getegid() : getegid() + 4242;
    if (chown(dir_.Path("tls.key").c_str(), static_cast<uid_t>(-1), gid) != 0) {
      ASSERT_TRUE(c.own_group) << "cannot give the key another group here";
      continue;
    }
    CliRun r = check(dir_.Path("tls.key"));
    if (c.fails.empty()) {
      EXPECT_EQ(r.code, 0) << r.out;
    } else {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.out.find(c.fails), std::string::npos) << r.out;
    }
  }
  CliRun mismatched = check(dir_.Path("other.key"));
  EXPECT_EQ(mismatched.code, 1);
  EXPECT_NE(mismatched.out.find("FAIL  private key " + dir_.Path("other.key") +
                                " does not belong to the certificate " + dir_.Path("tls.crt")),
            std::string::npos)
      << mismatched.out;

  // The store remembers the signing key its agents pinned: a node with
  // another key is refused by check and by serve, before it listens.
  {
    auto store = OpenSqliteStore(dir_.Path("data/cabinet.db"));
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->SetSetting("signing_public_key", std::string(64, 'a'), false).ok());
  }
  CliRun checked = Cli({"check"});
  EXPECT_EQ(checked.code, 1);
  EXPECT_NE(checked.out.find("FAIL  the signing key is not the one this store's agents trust (public " +
                             std::string(64, 'a') + ")"),
            std::string::npos)
      << checked.out;
  CliRun served = Cli({"serve", "--insecure-loopback", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(served.code, 1);
  EXPECT_NE(served.err.find("is not the one this store's agents trust (public " + std::string(64, 'a') + ")"),
            std::string::npos)
      << served.err;
}

// Nodes of one PostgreSQL store serve one certificate: once a node made
// its own, another without the files refuses to make a second.
TEST_F(CliTest, ASecondNodeNeverMakesItsOwnCertificate) {
  PgCluster& pg = PgCluster::Get();
  ASSERT_TRUE(pg.ok()) << pg.error();
  const std::string url = pg.NewDatabase();
  ASSERT_FALSE(url.empty()) << pg.last_admin_error();
  ASSERT_EQ(Cli({"--database", url, "migrate"}).code, 0);
  {
    auto store = OpenStoreAt(url, "", true);
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE((*store)->SetSetting("tls_self_signed_fingerprint", "AB:CD", false).ok());
  }
  CliRun served = Cli({"--database", url, "serve", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(served.code, 1);
  EXPECT_NE(served.err.find("another node of this store made its own TLS certificate (SHA-256 AB:CD)"),
            std::string::npos)
      << served.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("data/tls.crt")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("data/tls.key")));
}

}  // namespace kestrom::cabinet

namespace kestrom::cabinet {
namespace {

// The consensus from the command line: the same checks and audit entries
// as the panel's, under the command line's name; fleet ranges wider than
// /8 or /32 refused with the reason.
TEST_F(CliTest, ConsensusListDropBlockAndWideFleetRanges) {
  ASSERT_EQ(Cli({"migrate"}).code, 0);
  {
    auto s = OpenSqliteStore(dir_.Path("data") + "/cabinet.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE((*s)->CreateToken({"t", -1, 0, 0, ""}).ok());
    int n = 0;
    for (const char* id : {"a1", "a2", "a3"}) {
      AgentRecord a;
      a.ID = id;
      a.ServicePorts = "{}";
      ASSERT_TRUE((*s)->Enroll("t", a, 1).ok());
      wire::EventItem e{"e" + std::to_string(n++), "203.0.113.9", "203.0.113.0/24", "rdp", "t",
                        base::NowUnix(), 1, false};
      ASSERT_TRUE((*s)->IngestEvents(id, {e}, base::NowUnix(), {3, 7}).ok());
    }
  }
  CliRun list = Cli({"consensus", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("203.0.113.0/24  3"), std::string::npos) << list.out;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_or_err;
  } cases[] = {
      {{"consensus", "drop", "203.0.113.7/24"}, 2, "is not canonical; did you mean 203.0.113.0/24?"},
      {{"consensus", "drop", "192.0.2.0/24"}, 1, "192.0.2.0/24 is not in the consensus"},
      {{"consensus", "drop"}, 2, "consensus drop wants one range"},
      {{"consensus", "explode", "192.0.2.0/24"}, 2, "unknown consensus command"},
      {{"consensus", "drop", "203.0.113.0/24"}, 0, "dropped 203.0.113.0/24 from the consensus"},
      {{"consensus", "block", "198.51.100.0/24", "--note", "proxy"}, 0,
       "blocked 198.51.100.0/24 from the consensus"},
      {{"consensus", "unblock", "192.0.2.0/24"}, 1, "192.0.2.0/24 is not blocked"},
      {{"ban", "add", "0.0.0.0/0"}, 2, "0.0.0.0/0 is too wide: a fleet-wide range may be at most /8 (IPv4) or /32 (IPv6)"},
      {{"ban", "add", "::/0"}, 2, "at most /8 (IPv4) or /32 (IPv6)"},
      {{"blocklist", "add", "2001:db8::/31"}, 2, "at most /8 (IPv4) or /32 (IPv6)"},
      {{"ban", "add", "10.0.0.0/8"}, 0, "added 10.0.0.0/8"},
  };
  for (const Case& c : cases) {
    CliRun r = Cli(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.out << r.err;
    EXPECT_NE((r.code == 0 ? r.out : r.err).find(c.out_or_err), std::string::npos)
        << c.args[1] << ": " << r.out << r.err;
  }
  list = Cli({"consensus", "list"});
  EXPECT_EQ(list.out.find("203.0.113.0/24  3"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("198.51.100.0/24"), std::string::npos) << list.out;
  auto panel = OpenSqlitePanelStore(dir_.Path("data") + "/cabinet.db");
  ASSERT_TRUE(panel.ok());
  // Newest first: the fleet ban, the block, the drop, each under the local
  // operator's name.
  auto audit = (*panel)->ListAudit(10).value();
  ASSERT_GE(audit.size(), 3u);
  EXPECT_EQ(audit[0].Action, "fleet-ban-add");
  EXPECT_EQ(audit[1].Action, "consensus-block");
  EXPECT_EQ(audit[1].Detail, "198.51.100.0/24 (proxy)");
  EXPECT_EQ(audit[2].Action, "consensus-drop");
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(audit[i].Operator.starts_with("local:")) << audit[i].Operator;
}

}  // namespace
}  // namespace kestrom::cabinet
