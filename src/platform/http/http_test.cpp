// Contract of the HTTP client against the fake control plane on loopback,
// run unchanged natively (libcurl) and under Wine (WinHTTP).
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/util.h"
#include "testing/fakecp/fakecp.h"

namespace kestrom::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeControlPlane;
using testing::Reply;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cp_.start_error().ok()) << cp_.start_error().message(); }
  FakeControlPlane cp_;
};

TEST_F(HttpTest, SendsMethodHeadersInOrderAndBody) {
  Reply r;
  r.status = 201;
  r.body = "created";
  r.headers = {{"X-Answer", "42"}};
  cp_.Set("POST", "/v1/thing?x=1", r);

  HttpRequest req;
  req.method = "POST";
  req.url = cp_.BaseURL() + "/v1/thing?x=1";
  req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  req.body = std::string("{\"k\":\"v\"}\n\0tail", 15);
  auto res = HttpClient().Do(base::Context(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "created");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->Header("x-answer"), "42");
  EXPECT_EQ(res->Header("X-Missing"), "");

  auto got = cp_.Requests("POST", "/v1/thing?x=1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, *req.body);
  std::vector<std::string> ours;
  for (const auto& [name, value] : got[0].headers) {
    if (base::HasPrefix(name, "X-") || name == "Content-Type") ours.push_back(name + "=" + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-B=2", "X-A=1", "Content-Type=application/json",
                                            "X-Empty="}));
}

TEST_F(HttpTest, GetWithoutBodyCarriesNoContentType) {
  cp_.Set("GET", "/plain", Reply{});
  HttpRequest req;
  req.url = cp_.BaseURL() + "/plain";
  auto res = HttpClient().Do(base::Context(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto got = cp_.Requests("GET", "/plain");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Header("Content-Type").has_value());
  EXPECT_EQ(got[0].body, "");
}

TEST_F(HttpTest, ErrorStatusesAreAnswersNotErrors) {
  for (int status : {204, 401, 403, 404, 500}) {
    Reply r;
    r.status = status;
    r.body = status == 204 ? "" : "why " + std::to_string(status);
    cp_.Set("GET", "/s", r);
    HttpRequest req;
    req.url = cp_.BaseURL() + "/s";
    auto res = HttpClient().Do(base::Context(), req);
    ASSERT_TRUE(res.ok()) << status << ": " << res.error().message();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, r.body);
  }
}

TEST_F(HttpTest, BodyIsCutAtTheCap) {
  struct Case {
    size_t size;
    size_t cap;
    bool truncated;
  };
  for (Case c : {Case{0, 10, false}, Case{10, 10, false}, Case{11, 10, true},
                 Case{300000, 200001, true}, Case{200001, 200001, false}}) {
    Reply r;
    r.generated_size = c.size;
    cp_.Set("GET", "/big", r);
    HttpOptions opts;
    opts.max_body = c.cap;
    HttpRequest req;
    req.url = cp_.BaseURL() + "/big";
    auto res = HttpClient(opts).Do(base::Context(), req);
    ASSERT_TRUE(res.ok()) << c.size << ": " << res.error().message();
    EXPECT_EQ(res->body.size(), std::min(c.size, c.cap)) << c.size;
    EXPECT_EQ(res->truncated, c.truncated) << c.size;
    EXPECT_EQ(res->body.substr(0, 4), c.size == 0 ? "" : "0123");
  }
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", cp_.BaseURL() + "/target"}};
  cp_.Set("GET", "/from", redirect);
  Reply target;
  target.body = "landed";
  cp_.Set("GET", "/target", target);

  HttpRequest req;
  req.url = cp_.BaseURL() + "/from";
  auto res = HttpClient().Do(base::Context(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_TRUE(cp_.Requests("GET", "/target").empty());

  HttpOptions follow;
  follow.follow_redirects = true;
  res = HttpClient(follow).Do(base::Context(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "landed");
}

TEST_F(HttpTest, CancellationAbortsAWaitingRequestAtOnce) {
  Reply slow;
  slow.delay = seconds(60);
  cp_.Set("GET", "/slow", slow);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    // The request has reached the server: the client waits for the answer.
    cp_.WaitForRequests(1, seconds(20));
    cancel();
  });
  HttpRequest req;
  req.url = cp_.BaseURL() + "/slow";
  auto start = base::Clock::now();
  auto res = HttpClient().Do(ctx, req);
  auto took = base::Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(base::Canceled())) << res.error().message();
  EXPECT_EQ(res.error().message(), "Get \"" + req.url + "\": context canceled");
  // Far below the server's delay: the request did not wait for the answer.
  EXPECT_LT(took, seconds(20));
}

TEST_F(HttpTest, DeadlineAndOverallTimeoutEndTheRequest) {
  Reply slow;
  slow.delay = seconds(60);
  cp_.Set("GET", "/slow", slow);
  HttpRequest req;
  req.url = cp_.BaseURL() + "/slow";

  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(300));
  auto res = HttpClient().Do(ctx, req);
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(base::DeadlineExceeded())) << res.error().message();

  HttpOptions opts;
  opts.timeout = milliseconds(300);
  res = HttpClient(opts).Do(base::Context(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(base::DeadlineExceeded())) << res.error().message();

  // The download form of a client has no overall limit of its own.
  HttpClient no_limit = HttpClient(opts).WithOptions(HttpOptions{});
  EXPECT_EQ(no_limit.options().timeout.count(), 0);
}

TEST_F(HttpTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  HttpRequest req;
  req.url = cp_.BaseURL() + "/x";
  auto res = HttpClient().Do(ctx, req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(base::Canceled()));
  EXPECT_TRUE(cp_.Requests().empty());
}

TEST(HttpFailureTest, MalformedURLsAndRefusedConnections) {
  for (std::string url : {"", "://127.0.0.1/x", "127.0.0.1/x", "ftp://127.0.0.1/x", "http:///x",
                          "http://user:pw@127.0.0.1/x", "http://127.0.0.1/a b"}) {
    HttpRequest req;
    req.url = url;
    auto res = HttpClient().Do(base::Context(), req);
    EXPECT_FALSE(res.ok()) << url;
  }
  uint16_t port = 0;
  {
    FakeControlPlane gone;
    port = gone.port();
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/policy";
  auto res = HttpClient().Do(base::Context(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::HasPrefix(res.error().message(), "Get \"" + req.url + "\": "))
      << res.error().message();
  EXPECT_FALSE(res.error().Is(base::Canceled()));
}

}  // namespace
}  // namespace kestrom::platform
