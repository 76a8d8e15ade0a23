// The transport against the fake control plane on loopback; the same tests
// run natively (libcurl) and under Wine (WinHTTP).
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/format.h"
#include "base/util.h"
#include "testing/fakecp/fakecp.h"

namespace kestrom::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeControlPlane;
using testing::JsonReply;
using testing::Reply;
using testing::Signature;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cp_.start_error().ok()) << cp_.start_error().message(); }
  Client MakeClient(std::string key = "secret-key") {
    return Client(std::nullopt, cp_.BaseURL(), "agent-1", std::move(key));
  }
  Client VerifyingClient() {
    Client c = MakeClient();
    c.Verify = Ed25519Verifier(FakeControlPlane::PublicKey());
    return c;
  }
  static Reply Text(int status, std::string body, Signature sig = Signature::kGood) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.signature = sig;
    return r;
  }
  FakeControlPlane cp_;
};

std::vector<std::string> OurHeaders(const testing::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (base::HasPrefix(name, "X-") || name == "Content-Type" || name == "Content-Encoding") {
      out.push_back(name);
    }
  }
  return out;
}

TEST_F(TransportTest, IdentityHeadersInOrderWithFreshNonces) {
  cp_.Set("POST", "/v1/heartbeat", Text(200, "{}"));
  Client c = MakeClient();
  int64_t before = base::NowUnix();
  ASSERT_TRUE(c.Do(base::Context(), "POST", "/v1/heartbeat", "application/json",
                   {{"X-Extra", "1"}, {"Content-Type", "text/plain"}}, std::string("{}"), nullptr)
                  .ok());
  ASSERT_TRUE(c.postJSON(base::Context(), "/v1/heartbeat", base::Json::object(), nullptr).ok());
  auto reqs = cp_.Requests("POST", "/v1/heartbeat");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(OurHeaders(reqs[0]),
            (std::vector<std::string>{"X-Protocol-Version", "X-Agent-Id", "X-Agent-Key",
                                      "X-Timestamp", "X-Nonce", "Content-Type", "X-Extra"}));
  EXPECT_EQ(reqs[0].Header("X-Protocol-Version"), "1");
  EXPECT_EQ(reqs[0].Header("X-Agent-Id"), "agent-1");
  EXPECT_EQ(reqs[0].Header("X-Agent-Key"), "secret-key");
  // A later header of the same name replaces the value in place.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");
  int64_t ts = std::stoll(reqs[0].Header("X-Timestamp").value());
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, base::NowUnix());
  std::regex hex32("^[0-9a-f]{32}$");
  std::string n0 = reqs[0].Header("X-Nonce").value(), n1 = reqs[1].Header("X-Nonce").value();
  EXPECT_TRUE(std::regex_match(n0, hex32)) << n0;
  EXPECT_TRUE(std::regex_match(n1, hex32)) << n1;
  EXPECT_NE(n0, n1);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST_F(TransportTest, EmptyAgentKeyIsNotSent) {
  cp_.Set("GET", "/v1/policy", Text(200, "{}"));
  Client c = MakeClient("");
  ASSERT_TRUE(c.FetchPolicy(base::Context()).ok());
  auto reqs = cp_.Requests("GET", "/v1/policy");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Agent-Id"), "agent-1");
  EXPECT_FALSE(reqs[0].Header("X-Agent-Key").has_value());
  EXPECT_FALSE(reqs[0].Header("Content-Type").has_value());
}

TEST_F(TransportTest, NonSuccessStatusesBecomeStatusErrors) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool rejected;
  };
  for (const Case& c : {Case{401, "agent revoked", "server status 401: agent revoked", true},
                        Case{401, "", "server status 401", true},
                        Case{403, "", "server status 403", true},
                        Case{403, "forbidden", "server status 403: forbidden", true},
                        Case{500, "", "server status 500", false},
                        Case{500, "{\"error\":\"x\"}", "server status 500: {\"error\":\"x\"}", false},
                        Case{302, "", "server status 302", false},
                        Case{404, "", "server status 404", false}}) {
    // No signature on error answers: the check must not even run.
    cp_.Set("GET", "/v1/policy", Text(c.status, c.body, Signature::kMissing));
    auto res = VerifyingClient().FetchPolicy(base::Context());
    ASSERT_FALSE(res.ok()) << c.status;
    EXPECT_EQ(res.error().message(), c.text);
    const StatusError* se = res.error().Find<StatusError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, c.status);
    EXPECT_EQ(se->Body, c.body);
    EXPECT_EQ(IsAuthRejected(res.error()), c.rejected) << c.status;
    EXPECT_EQ(IsAuthRejected(base::Errorf("pull: %w", base::Errorf("outer: %w", res.error()))),
              c.rejected);
  }
  EXPECT_FALSE(IsAuthRejected(base::Error()));
  EXPECT_FALSE(IsAuthRejected(base::Error::New("server status 401")));
}

TEST_F(TransportTest, SignatureIsCheckedBeforeDecoding) {
  struct Case {
    Signature sig;
    bool verify;
    std::string body;
    std::string want;  // "" = success
  };
  const std::string kPrefix = "server signature verification failed: ";
  for (const Case& c : {
           Case{Signature::kGood, true, "", ""},
           Case{Signature::kMissing, true, "", kPrefix + "missing server signature"},
           Case{Signature::kMissing, false, "", ""},
           Case{Signature::kGood, true, "{\"version\":7}", ""},
           Case{Signature::kWrong, true, "{\"version\":7}", kPrefix + "bad server signature"},
           Case{Signature::kMissing, true, "{\"version\":7}", kPrefix + "missing server signature"},
           Case{Signature::kGarbage, true, "{\"version\":7}",
                kPrefix + "illegal base64 data in server signature"},
           Case{Signature::kWrong, false, "{\"version\":7}", ""},
       }) {
    cp_.Set("GET", "/v1/x", Text(c.body.empty() ? 204 : 200, c.body, c.sig));
    Client client = c.verify ? VerifyingClient() : MakeClient();
    int64_t version = -1;
    base::Error err = client.Do(base::Context(), "GET", "/v1/x", "", {}, std::nullopt,
                                [&](const base::Json& j) {
                                  base::JsonReader r(j);
                                  r.Int("version", version);
                                  return r.error();
                                });
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(version, c.body.empty() ? -1 : 7);
    } else {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_EQ(version, -1) << "decoded before the signature was checked";
    }
  }
}

TEST_F(TransportTest, SignedAnswersThatNameTheirRequestMustNameThisOne) {
  // The handler answers as our cabinet does: the agent, the request's
  // nonce and the server's time, changed per case.
  struct Case {
    std::string agent;
    bool same_nonce;
    int64_t skew;
    bool verify;
    std::string want;  // "" = success
  };
  const std::string kPrefix = "server signature verification failed: ";
  for (const Case& c : {
           Case{"agent-1", true, 0, true, ""},
           Case{"agent-1", true, -290, true, ""},
           Case{"agent-2", true, 0, true, kPrefix + "answer bound to another agent"},
           Case{"agent-1", false, 0, true, kPrefix + "answer bound to another request"},
           Case{"agent-1", true, 900, true, ""},  // prefix checked below
           Case{"agent-2", false, 0, false, ""},  // unverified answers are not checked
       }) {
    cp_.SetHandler("GET", "/v1/x", [&](const testing::RecordedRequest& req) {
      base::Json j = base::Json::object();
      j["version"] = 7;
      j["request_agent_id"] = c.agent;
      j["request_nonce"] = c.same_nonce ? req.Header("X-Nonce").value_or("") : "0123";
      j["server_time"] = base::NowUnix() + c.skew;
      return JsonReply(j);
    });
    Client client = c.verify ? VerifyingClient() : MakeClient();
    int64_t version = -1;
    base::Error err = client.Do(base::Context(), "GET", "/v1/x", "", {}, std::nullopt,
                                [&](const base::Json& j) {
                                  base::JsonReader r(j);
                                  r.Int("version", version);
                                  return r.error();
                                });
    if (c.skew == 900) {
      EXPECT_TRUE(err.message().starts_with(kPrefix + "answer time ")) << err.message();
      EXPECT_EQ(version, -1);
    } else if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(version, 7);
    } else {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_EQ(version, -1);
    }
  }
}

TEST_F(TransportTest, BodiesThatDecodeNothingOrFail) {
  struct Case {
    std::string body;
    bool ok;
  };
  for (const Case& c : {Case{" \n\t ", true}, Case{"", true}, Case{"not json", false},
                        Case{"{\"version\":", false}, Case{"{\"version\":\"seven\"}", false},
                        Case{"[1,2]", false}}) {
    cp_.Set("GET", "/v1/policy", Text(200, c.body));
    auto res = VerifyingClient().FetchPolicy(base::Context());
    EXPECT_EQ(res.ok(), c.ok) << c.body << ": " << (res.ok() ? "" : res.error().message());
    if (res.ok()) {
      EXPECT_EQ(res.value(), engine::Policy{});
    }
  }
}

TEST_F(TransportTest, AnswerIsCutAtFourMiB) {
  for (size_t size : {kMaxAnswerBytes, kMaxAnswerBytes + 1}) {
    Reply r;
    r.generated_size = size;
    cp_.Set("GET", "/v1/policy", r);
    Client c = MakeClient();
    size_t seen = 0;
    c.Verify = [&](std::string_view body, std::string_view) {
      seen = body.size();
      return base::Error::New("bad server signature");
    };
    auto res = c.FetchPolicy(base::Context());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(seen, kMaxAnswerBytes);
  }
}

TEST_F(TransportTest, FetchesDecodeTheirAnswers) {
  cp_.Set("GET", "/v1/policy", Text(200, R"({"version":9,"mode":"strict","unknown":true})"));
  cp_.Set("GET", "/v1/reputation",
          Text(200, R"({"cidrs":["203.0.113.0/24"," x "],"reputation":[{"cidr":"198.51.100.9","score":0.1},{"score":5}]})"));
  cp_.Set("GET", "/v1/global-blocklist", Text(200, R"({"cidrs":["192.0.2.0/24"]})"));
  cp_.Set("GET", "/v1/update-manifest",
          Text(200, R"({"version":"1.3.0","url":"https://dl/x.exe","sha256":"ab"})"));
  Client c = VerifyingClient();
  auto policy = c.FetchPolicy(base::Context());
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  engine::Policy want;
  want.Version = 9;
  want.Mode = "strict";
  EXPECT_EQ(policy.value(), want);  // everything else stays zero, not default
  auto rep = c.FetchReputationFeed(base::Context());
  ASSERT_TRUE(rep.ok()) << rep.error().message();
  EXPECT_EQ(rep.value(), (std::vector<std::string>{"203.0.113.0/24", " x ", "198.51.100.9", ""}));
  auto gb = c.FetchGlobalBlocklist(base::Context());
  ASSERT_TRUE(gb.ok()) << gb.error().message();
  EXPECT_EQ(gb.value(), (std::vector<std::string>{"192.0.2.0/24"}));
  auto [version, url, sha, err] = c.FetchUpdateManifest(base::Context());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(version, "1.3.0");
  EXPECT_EQ(url, "https://dl/x.exe");
  EXPECT_EQ(sha, "ab");

  cp_.Set("GET", "/v1/reputation", Text(200, R"({"cidrs":"203.0.113.0/24"})"));
  EXPECT_FALSE(c.FetchReputationFeed(base::Context()).ok());
  cp_.Set("GET", "/v1/update-manifest", Text(200, R"({"version":"1.4","sha256":5})"));
  auto m = c.FetchUpdateManifest(base::Context());
  EXPECT_FALSE(m.error.ok());
  EXPECT_EQ(m.Version, "1.4");
}

TEST_F(TransportTest, GzipPostCarriesCompactJsonAndLineFeed) {
  cp_.Set("POST", "/v1/events", Text(200, R"({"accepted":2})"));
  base::Json batch = {{"events", base::Json::array({{{"cidr", "203.0.113.0/24"}}})}};
  int64_t accepted = 0;
  base::Error err = VerifyingClient().postGzipJSON(base::Context(), "/v1/events", batch,
                                                   [&](const base::Json& j) {
                                                     base::JsonReader r(j);
                                                     r.Int("accepted", accepted);
                                                     return r.error();
                                                   });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(accepted, 2);
  auto reqs = cp_.Requests("POST", "/v1/events");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "{\"events\":[{\"cidr\":\"203.0.113.0/24\"}]}\n");
  EXPECT_EQ(reqs[0].raw_body.substr(0, 2), "\x1f\x8b");
}

TEST_F(TransportTest, DownloadCapAndStatus) {
  Reply exact;
  exact.generated_size = kMaxBinaryBytes;
  cp_.Set("GET", "/builds/exact.exe", exact);
  Reply over;
  over.generated_size = kMaxBinaryBytes + 1;
  cp_.Set("GET", "/builds/over.exe", over);
  cp_.Set("GET", "/builds/missing.exe", Text(404, "no such build"));
  cp_.Set("GET", "/builds/denied.exe", Text(403, "no"));

  Client c = MakeClient();
  std::string url = cp_.BaseURL() + "/builds/exact.exe";
  auto got = c.DownloadBinary(base::Context(), url);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().size(), kMaxBinaryBytes);
  got = {std::string()};

  url = cp_.BaseURL() + "/builds/over.exe";
  got = c.DownloadBinary(base::Context(), url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "download " + url + ": binary exceeds 134217728 bytes");

  url = cp_.BaseURL() + "/builds/missing.exe";
  got = c.DownloadBinary(base::Context(), url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "download " + url + ": server status 404");
  EXPECT_FALSE(IsAuthRejected(got.error()));

  url = cp_.BaseURL() + "/builds/denied.exe";
  got = c.DownloadBinary(base::Context(), url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "download " + url + ": server status 403");
  EXPECT_TRUE(IsAuthRejected(got.error()));

  // The download host never sees the agent's credentials.
  for (const auto& r : cp_.Requests()) {
    EXPECT_EQ(OurHeaders(r), (std::vector<std::string>{"X-Protocol-Version"})) << r.path;
  }
}

TEST_F(TransportTest, DownloadHasNoOverallLimitButEndsWithItsContext) {
  // A client whose API limit is 200 ms still downloads a slow build.
  platform::HttpOptions opts;
  opts.timeout = milliseconds(200);
  Client c(platform::HttpClient(opts), cp_.BaseURL(), "agent-1", "k");
  Reply slow = Text(200, "MZ-build");
  slow.delay = milliseconds(600);
  cp_.Set("GET", "/build.exe", slow);
  auto got = c.DownloadBinary(base::Context(), cp_.BaseURL() + "/build.exe");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "MZ-build");
  // ...while API calls of the same client hit the limit.
  cp_.Set("GET", "/v1/policy", slow);
  auto policy = c.FetchPolicy(base::Context());
  ASSERT_FALSE(policy.ok());
  EXPECT_TRUE(policy.error().Is(base::DeadlineExceeded())) << policy.error().message();

  Reply hang = slow;
  hang.delay = seconds(60);
  cp_.Set("GET", "/hang.exe", hang);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(300));
  got = c.DownloadBinary(ctx, cp_.BaseURL() + "/hang.exe");
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::DeadlineExceeded())) << got.error().message();
}

TEST_F(TransportTest, CancellationAbortsAHeldRequest) {
  Reply held = Text(200, "{}");
  held.delay = seconds(60);
  cp_.Set("POST", "/v1/heartbeat", held);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    cp_.WaitForRequests(1, seconds(20));
    cancel();
  });
  base::Error err = MakeClient().postJSON(ctx, "/v1/heartbeat", base::Json::object(), nullptr);
  canceller.join();
  EXPECT_TRUE(err.Is(base::Canceled())) << err.message();
  EXPECT_FALSE(IsAuthRejected(err));
}

TEST(TransportFailureTest, MalformedBaseURLAndRefusedConnection) {
  for (std::string base : {"", "127.0.0.1:1", "://nowhere", "ftp://127.0.0.1"}) {
    Client c(std::nullopt, base, "a", "k");
    auto res = c.FetchPolicy(base::Context());
    EXPECT_FALSE(res.ok()) << base;
  }
  std::string url;
  {
    FakeControlPlane gone;
    url = gone.BaseURL();
  }
  Client c(std::nullopt, url, "a", "k");
  auto res = c.FetchGlobalBlocklist(base::Context());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Find<StatusError>(), nullptr);
  EXPECT_FALSE(IsAuthRejected(res.error()));
}

TEST(VerifySigTest, Cases) {
  std::string key = FakeControlPlane::PublicKey();
  std::string body = R"({"commands":[]})";
  std::string good = base::Base64Encode(FakeControlPlane::Sign(body));
  EXPECT_TRUE(verifySig(key, body, good).ok());
  EXPECT_EQ(verifySig(key, body, "").message(), "missing server signature");
  EXPECT_EQ(verifySig(key, body + " ", good).message(), "bad server signature");
  // Unpadded or URL-safe Base64 is not the agreed form.
  std::string unpadded = good.substr(0, good.find('='));
  EXPECT_FALSE(verifySig(key, body, unpadded).ok());
  EXPECT_EQ(verifySig(key, body, base::Base64Encode("short")).message(), "bad server signature");
  std::string other_key = key;
  other_key[5] ^= 1;
  EXPECT_EQ(verifySig(other_key, body, good).message(), "bad server signature");
}

}  // namespace
}  // namespace kestrom::transport
