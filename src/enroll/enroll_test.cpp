// Enrollment against the fake control plane on loopback, with a scratch
// data directory; the same tests run natively and under Wine.
#include "enroll/enroll.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/util.h"
#include "build_settings.h"
#include "platform/crypto/seal.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/env_vars.h"
#include "secret/secret.h"
#include "state/state.h"
#include "testing/fakecp/fakecp.h"
#include "testing/scratch_dir.h"

namespace kestrom::enroll {
namespace {

namespace fs = std::filesystem;
using testing::FakeControlPlane;
using testing::JsonReply;
using testing::Reply;

const char kPub[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

void SetEnv(const char* name, const char* value) { platform::SetEnv(name, value); }

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cp_.start_error().ok()) << cp_.start_error().message();
    dir_ = ::kestrom::testing::TestScratchDir();
    platform::SetMachineKeyPath(platform::JoinPath(dir_, "machine.key"));
    env_.data_dir = dir_;
    env_.service_ports = [] {
      return std::map<std::string, std::vector<int64_t>>{{"ftp", {21}}, {"rdp", {3389, 3390}}};
    };
    env_.hostname = [] { return std::string("web01"); };
    env_.fingerprint = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    env_.public_ip = [] { return std::string("203.0.113.7"); };
    env_.now = [] { return int64_t{1700000000}; };
    env_.agent_version = "1.2.3";
  }
  void TearDown() override {
    platform::SetMachineKeyPath("");
    SetEnv(kServerEnvVar, "");
  }

  base::Json Answer(const std::string& id = "agent-7", const std::string& key = "k-secret") {
    return base::Json{{"agent_id", id},
                      {"agent_key", key},
                      {"policy", {{"version", 4}, {"mode", "strict"}}},
                      {"server_pubkey", kPub},
                      {"restore_bans", {"198.51.100.0/24", "", "203.0.113.0/24", "203.0.113.0/24"}}};
  }
  base::Result<Outcome> Run(const std::string& token) {
    return runEnrollmentWith(env_, token, cp_.BaseURL(), base::Logf([this](const std::string& l) {
                               lines_.push_back(l);
                             }));
  }
  bool CredsWritten() { return fs::exists(platform::JoinPath(dir_, secret::kCredsFileName)); }
  bool StateWritten() { return fs::exists(platform::JoinPath(dir_, state::kFileName)); }

  FakeControlPlane cp_;
  std::string dir_;
  Env env_;
  std::vector<std::string> lines_;
};

TEST_F(EnrollTest, EnrollsSealsCredentialsAndRestoresNewBans) {
  // A ban already in state.json is not added again.
  state::Store pre(platform::JoinPath(dir_, state::kFileName));
  state::Snapshot before;
  before.Bans = std::vector<state::BanEntry>{{"198.51.100.0/24", "rdp", 100, 0}};
  before.AttemptsTotal = 12;
  ASSERT_TRUE(pre.Save(before).ok());

  cp_.Set("POST", "/enroll", JsonReply(Answer()));
  env_.pin = std::string("  ") + base::ToLowerASCII(kPub) + "\n";
  base::Result<Outcome> r = Run("  tok-123 \n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(lines_, std::vector<std::string>{"enrolled as agent-7 (policy v4, 4 restored bans)"});

  auto reqs = cp_.Requests("POST", "/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"token":"tok-123","hostname":"web01","os_version":"windows","arch":"amd64",)"
            R"("agent_version":"1.2.3","machine_fingerprint":"0123456789abcdef0123456789abcdef",)"
            R"("service_ports":{"ftp":[21],"rdp":[3389,3390]},"admin_ip":"203.0.113.7"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Protocol-Version"), "1");
  EXPECT_FALSE(reqs[0].Header("X-Agent-Id").has_value());

  secret::Store creds(platform::JoinPath(dir_, secret::kCredsFileName));
  auto c = creds.Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c.value(), (secret::Creds{"agent-7", "k-secret", cp_.BaseURL(), kPub,
                                      "0123456789abcdef0123456789abcdef"}));

  state::Store after(platform::JoinPath(dir_, state::kFileName));
  auto snap = after.Load();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(snap->PolicyVersion, 4);
  ASSERT_TRUE(snap->Policy.has_value());
  EXPECT_EQ(snap->Policy->Mode, "strict");
  EXPECT_EQ(snap->AttemptsTotal, 12);
  EXPECT_EQ(snap->Bans.value(),
            (std::vector<state::BanEntry>{{"198.51.100.0/24", "rdp", 100, 0},
                                          {"203.0.113.0/24", "rdp", 1700000000, 0}}));
  EXPECT_EQ(r->Restored, (std::vector<state::BanEntry>{{"203.0.113.0/24", "rdp", 1700000000, 0}}));
}

TEST_F(EnrollTest, FailuresWriteNothing) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<Reply> reply;
    std::string pin;
    std::string want;
    bool sent;
  };
  Reply unauthorized;
  unauthorized.status = 401;
  unauthorized.body = "bad token";
  base::Json no_key = Answer("agent-7", "");
  base::Json no_id = Answer("", "k");
  base::Json empty_pub = Answer();
  Reply not_json;
  not_json.body = "<html>";
  Reply empty;
  std::vector<Case> cases = {
      {"empty token", "", std::nullopt, "", "enroll: enrollment token required", false},
      {"blank token", " \t\n", std::nullopt, "", "enroll: enrollment token required", false},
      {"401", "t", unauthorized, "", "enroll: enroll status 401", true},
      {"no key", "t", JsonReply(no_key), "", "enroll: server returned no credential", true},
      {"no id", "t", JsonReply(no_id), "", "enroll: server returned no credential", true},
      {"pin mismatch", "t", JsonReply(Answer()), std::string(64, 'a'),
       std::string("enroll: ") + kPinMismatch, true},
      {"pin shorter", "t", JsonReply(Answer()), std::string(kPub).substr(2),
       std::string("enroll: ") + kPinMismatch, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    size_t before = cp_.Requests().size();
    if (c.reply) cp_.Set("POST", "/enroll", *c.reply);
    env_.pin = c.pin;
    base::Result<Outcome> r = Run(c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(cp_.Requests().size() > before, c.sent) << c.name;
    EXPECT_FALSE(CredsWritten()) << c.name;
    EXPECT_FALSE(StateWritten()) << c.name;
  }
  for (Reply bad : {not_json, empty}) {
    cp_.Set("POST", "/enroll", bad);
    base::Result<Outcome> r = Run("t");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "enroll: ")) << r.error().message();
    EXPECT_FALSE(CredsWritten());
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(EnrollTest, UnreachableControlPlane) {
  std::string gone;
  {
    FakeControlPlane other;
    gone = other.BaseURL();
  }
  base::Result<Outcome> r = runEnrollmentWith(env_, "t", gone, base::Logf());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "enroll: Post \"" + gone + "/enroll\": "))
      << r.error().message();
}

TEST_F(EnrollTest, NoPinStoresTheKeyAsReceivedEvenEmpty) {
  base::Json answer = Answer();
  answer["server_pubkey"] = "";
  answer.erase("restore_bans");
  cp_.Set("POST", "/enroll", JsonReply(answer));
  env_.pin = "";
  env_.public_ip = [] { return std::string(); };
  base::Result<Outcome> r = Run("t");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(lines_, std::vector<std::string>{"enrolled as agent-7 (policy v4, 0 restored bans)"});
  auto c = secret::Store(platform::JoinPath(dir_, secret::kCredsFileName)).Load();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ServerPubHex, "");
  // Unknown public address: "admin_ip" is left out.
  auto reqs = cp_.Requests("POST", "/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.find("admin_ip"), std::string::npos);
}

TEST_F(EnrollTest, ClaimIsExchangedForAToken) {
  cp_.Set("POST", "/enroll/claim", JsonReply({{"token", "tok-from-claim"}}));
  cp_.Set("POST", "/enroll", JsonReply(Answer()));
  base::Result<Outcome> r =
      runClaimEnrollmentWith(env_, "  claim-9 ", cp_.BaseURL(), base::Logf());
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto claims = cp_.Requests("POST", "/enroll/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, R"({"claim_id":"claim-9"})");
  auto enrolls = cp_.Requests("POST", "/enroll");
  ASSERT_EQ(enrolls.size(), 1u);
  EXPECT_NE(enrolls[0].body.find(R"("token":"tok-from-claim")"), std::string::npos);

  cp_.Set("POST", "/enroll/claim", JsonReply({{"token", ""}}));
  r = runClaimEnrollmentWith(env_, "c", cp_.BaseURL(), base::Logf());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "resolve claim: empty enrollment token");
  Reply gone;
  gone.status = 404;
  cp_.Set("POST", "/enroll/claim", gone);
  r = runClaimEnrollmentWith(env_, "c", cp_.BaseURL(), base::Logf());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "resolve claim: enroll status 404");
}

TEST_F(EnrollTest, PostDecodesTheFirstValueOnly) {
  Reply r;
  r.body = R"({"token":"a"} trailing garbage)";
  cp_.Set("POST", "/enroll/claim", r);
  EnrollClient client(platform::HttpClient(), cp_.BaseURL());
  auto token = client.Claim(base::Context(), "c");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), "a");
}

TEST(ControlPlaneURLTest, OverrideThenEnvironmentThenDefault) {
  SetEnv(kServerEnvVar, "");
  EXPECT_EQ(controlPlaneURL("https://cp.example///"), "https://cp.example");
  EXPECT_EQ(controlPlaneURL(" https://cp.example/ "), " https://cp.example/ ");
  EXPECT_EQ(controlPlaneURL(""), build::kControlPlaneURL);
  SetEnv(kServerEnvVar, "https://env.example/");
  EXPECT_EQ(controlPlaneURL(""), "https://env.example");
  EXPECT_EQ(controlPlaneURL("https://cp.example"), "https://cp.example");
  SetEnv(kServerEnvVar, "");
}

// Without a pinned server key whoever answers the enrollment chooses the
// key the agent trusts, so the address must be https (loopback http is
// kept for tests). Refused addresses are never contacted.
TEST(ControlPlaneURLTest, PlainHTTPNeedsAPin) {
  const std::string pin(64, 'a');
  struct Case {
    std::string url, pin;
    bool ok;
  } cases[] = {
      {"https://cp.example", "", true},
      {"HTTPS://cp.example:8443/base", "", true},
      {"http://127.0.0.1:8080", "", true},
      {"http://127.1.2.3", "", true},
      {"http://[::1]:80/x", "", true},
      {"http://localhost:9000", "", true},
      {"http://cp.example", "", false},
      {"http://cp.example", " \t", false},
      {"http://203.0.113.9", "", false},
      {"http://127.0.0.1@cp.example", "", false},
      {"http://127.0.0.1.cp.example", "", false},
      {"http://[::1].cp.example", "", false},
      {"http://[::2]", "", false},
      {"ftp://cp.example", "", false},
      {"https://", "", false},
      {"cp.example", "", false},
      {"", "", false},
      {" https://cp.example", "", false},
      {"http://cp.example", pin, true},
  };
  for (const Case& c : cases) {
    base::Error err = checkControlPlaneURL(c.url, c.pin);
    EXPECT_EQ(err.ok(), c.ok) << c.url << " pin=" << c.pin;
    if (!c.ok) {
      EXPECT_EQ(err.message(), base::Sprintf("control-plane address %q is not https and no server "
                                             "key is pinned", c.url));
    }
  }
}

// Plain http to loopback is a test-only shortcut: a release build (and the
// package) refuses it like any other plain-http address, since a local
// program listening there could answer with a key of its own. The test
// trees are built with the shortcut on.
TEST(ControlPlaneURLTest, LoopbackHTTPOnlyInBuildsForTests) {
  EXPECT_TRUE(kLoopbackHTTPAllowed) << "the test trees are configured with KESTROM_TEST_BUILD=ON";
  const std::string pin(64, 'a');
  for (const char* url : {"http://127.0.0.1:8080", "http://127.1.2.3", "http://[::1]:80/x",
                          "http://localhost:9000", "HTTP://LOCALHOST"}) {
    base::Error release = checkControlPlaneURLWith(url, "", false);
    EXPECT_FALSE(release.ok()) << url;
    EXPECT_EQ(release.message(), base::Sprintf("control-plane address %q is not https and no "
                                                "server key is pinned", url));
    EXPECT_TRUE(checkControlPlaneURLWith(url, "", true).ok()) << url;
    // A pinned key makes the address irrelevant in either build.
    EXPECT_TRUE(checkControlPlaneURLWith(url, pin, false).ok()) << url;
  }
  EXPECT_TRUE(checkControlPlaneURLWith("https://cp.example", "", false).ok());
  EXPECT_FALSE(checkControlPlaneURLWith("http://cp.example", "", true).ok());
}

TEST_F(EnrollTest, PlainHTTPWithoutAPinIsRefusedBeforeAnyRequest) {
  env_.pin = "";
  // 192.0.2.0/24 is never routed: even a broken check could reach nobody.
  const std::string remote = "http://192.0.2.10:8080";
  base::Result<Outcome> r = runEnrollmentWith(env_, "t", remote, base::Logf());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "enroll: control-plane address \"http://192.0.2.10:8080\" is not https and no server "
            "key is pinned");
  // The same for an address from the environment and for a claim.
  SetEnv(kServerEnvVar, (remote + "/").c_str());
  r = runEnrollmentWith(env_, "t", "", base::Logf());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "enroll: control-plane address"))
      << r.error().message();
  r = runClaimEnrollmentWith(env_, "claim-1", "", base::Logf());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "resolve claim: control-plane address"))
      << r.error().message();
  EXPECT_FALSE(CredsWritten());
  EXPECT_FALSE(StateWritten());
}

TEST(PinTest, Cases) {
  std::string pub = kPub;
  std::string upper = base::ToLowerASCII(pub);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string pin;
    std::string key;
    std::optional<std::string> want;  // nullopt: mismatch
  };
  for (const Case& c : {
           Case{"", "  AbC ", "  AbC "},
           Case{"", "", ""},
           Case{pub, pub, pub},
           Case{pub, upper, pub},
           Case{" " + upper + "\n", "\t" + pub + " ", pub},
           Case{pub, pub.substr(0, 63), std::nullopt},
           Case{pub, pub + "00", std::nullopt},
           Case{pub, std::string(64, '0'), std::nullopt},
           Case{pub, "", std::nullopt},
       }) {
    auto r = pinnedServerPubWith(c.pin, c.key);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.key;
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().message(), kPinMismatch);
    }
  }
  EXPECT_EQ(normalizeHexKey(" \tAB01cd\r\n"), "ab01cd");
}

TEST(PublicIPTest, AnswersThatAreAddressesOnly) {
  FakeControlPlane echo;
  ASSERT_TRUE(echo.start_error().ok());
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  for (const Case& c : {Case{200, "203.0.113.7\n", "203.0.113.7"},
                        Case{200, " 2001:db8::1 ", "2001:db8::1"},
                        Case{500, "203.0.113.9", "203.0.113.9"},
                        Case{200, "<html>blocked</html>", ""},
                        Case{200, "203.0.113.7/24", ""},
                        Case{200, "", ""},
                        Case{200, std::string(60, ' ') + "1.2.3.4", ""}}) {
    Reply r;
    r.status = c.status;
    r.body = c.body;
    echo.Set("GET", "/ip", r);
    EXPECT_EQ(currentPublicIPFrom(echo.BaseURL() + "/ip"), c.want) << c.body;
  }
  Reply slow;
  slow.body = "203.0.113.7";
  slow.delay = std::chrono::seconds(30);
  echo.Set("GET", "/slow", slow);
  EXPECT_EQ(currentPublicIPFrom(echo.BaseURL() + "/slow"), "");
  EXPECT_EQ(currentPublicIPFrom("not a url"), "");
}

}  // namespace
}  // namespace kestrom::enroll

namespace kestrom::enroll {
namespace {

// Enrolling again on a machine that holds credentials of the same control
// plane proves the old agent with its key; credentials of another control
// plane or another machine are never sent.
TEST_F(EnrollTest, ReenrollmentProvesTheOldAgentOnlyToItsOwnControlPlane) {
  struct Case {
    std::string name;
    std::string url;
    std::string fp;
    bool proves;
  } cases[] = {
      {"same control plane and machine", "", "0123456789abcdef0123456789abcdef", true},
      {"another control plane", "https://elsewhere.example:8443", "0123456789abcdef0123456789abcdef",
       false},
      {"another machine", "", "ffffffffffffffffffffffffffffffff", false},
  };
  for (const Case& c : cases) {
    secret::Store old(platform::JoinPath(dir_, secret::kCredsFileName));
    ASSERT_TRUE(old.Save({"agent-old", "old-secret", c.url.empty() ? cp_.BaseURL() : c.url, kPub, c.fp})
                    .ok());
    cp_.Set("POST", "/enroll", JsonReply(Answer()));
    const size_t before = cp_.Requests("POST", "/enroll").size();
    ASSERT_TRUE(Run("tok").ok()) << c.name;
    auto reqs = cp_.Requests("POST", "/enroll");
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    auto body = base::ParseJson(reqs.back().body).value();
    EXPECT_EQ(body.contains("previous_agent_id"), c.proves) << c.name;
    EXPECT_EQ(body.contains("previous_agent_key"), c.proves) << c.name;
    if (c.proves) {
      EXPECT_EQ(body["previous_agent_id"], "agent-old");
      EXPECT_EQ(body["previous_agent_key"], "old-secret");
    }
  }
}

// Restored bans come from the control plane too: none wider than /8 or
// /32 is taken.
TEST_F(EnrollTest, RestoredRangesWiderThanTheServerMayHandOutAreRefused) {
  base::Json answer = Answer();
  answer["restore_bans"] = {"0.0.0.0/0", "::/0", "203.0.113.0/24", "10.0.0.0/8"};
  cp_.Set("POST", "/enroll", JsonReply(answer));
  auto r = Run("tok");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Restored, (std::vector<state::BanEntry>{{"203.0.113.0/24", "rdp", 1700000000, 0},
                                                       {"10.0.0.0/8", "rdp", 1700000000, 0}}));
  for (const char* wide : {"0.0.0.0/0", "::/0"}) {
    EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                        std::string("enrollment: refused restored range ") + wide +
                            ": wider than /8 (IPv4) or /32 (IPv6)"),
              lines_.end())
        << wide;
  }
}

}  // namespace
}  // namespace kestrom::enroll
