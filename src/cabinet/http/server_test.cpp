// The server on real sockets: answers over plain loopback HTTP and over
// TLS with a test CA, a held heartbeat woken at once by a queued command,
// and the limits against hostile peers (slow headers, huge headers and
// bodies, too many connections from one address).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <optional>
#include <vector>
#include <thread>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/http/server.h"
#include "cabinet/serve_fixture.h"
#include "cabinet/http/tls.h"
#include "cabinet/log/log.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "wire/enrollment.h"
#include "wire/heartbeat.h"

namespace kestrom::cabinet {
namespace {

using namespace std::chrono_literals;
using testing::NewStore;
using testing::ScratchDir;

// A raw TCP connection to the server, for the peers curl cannot play.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{20, 0};  // bounds a broken run only
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // True once the server sent something or closed (bounded by `ms`).
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or the bound passes).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs `f` with the process's trust store ("CURL_CA_BUNDLE", then
// "SSL_CERT_FILE") naming `ca`, and restores both after.
template <typename F>
auto WithTrustStore(const std::string& ca, F&& f) {
  const char* names[] = {"CURL_CA_BUNDLE", "SSL_CERT_FILE"};
  std::vector<std::optional<std::string>> old;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    old.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    setenv(n, ca.c_str(), 1);
  }
  auto result = f();
  for (size_t i = 0; i < 2; ++i) {
    if (old[i]) {
      setenv(names[i], old[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
  return result;
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions opts) {
    store_ = NewStore(dir_);
    signer_ = Signer::Generate().value();
    ApiOptions api_opts;
    api_opts.public_url = "http://127.0.0.1";
    api_ = std::make_shared<AgentAPI>(store_, signer_, api_opts);
    watcher_ = std::make_unique<StoreWatcher>(store_, &hub_, 20ms);
    opts.listen_port = 0;
    auto s = Server::Start(opts, api_, &hub_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s.value());
  }
  void TearDown() override {
    watcher_.reset();
    server_.reset();
  }
  std::string Base(const char* scheme = "http") const {
    return base::Sprintf("%s://127.0.0.1:%d", scheme, server_->port());
  }
  base::Result<platform::HttpResponse> Do(const platform::HttpRequest& req) {
    platform::HttpClient hc(platform::HttpOptions{.timeout = 60s});
    return hc.Do(base::Context(), req);
  }

  ScratchDir dir_;
  Hub hub_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<AgentAPI> api_;
  std::unique_ptr<StoreWatcher> watcher_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, PlainHTTPOnlyOnLoopback) {
  ServerOptions opts;
  opts.listen_host = "0.0.0.0";
  auto s = Server::Start(opts, nullptr, &hub_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "plain HTTP is served only on a loopback address, not 0.0.0.0");
}

TEST_F(ServerTest, QueuedCommandEndsAHeldHeartbeatAtOnce) {
  StartServer({});
  ASSERT_TRUE(store_->CreateToken({HashSecret("tok"), 1, 0, 0, ""}).ok());
  platform::HttpRequest er{"POST", Base() + "/enroll", {{"Content-Type", "application/json"}},
                           R"({"token":"tok","machine_fingerprint":"x"})"};
  auto enrolled = Do(er);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  ASSERT_EQ(enrolled->status, 200) << enrolled->body;
  auto creds = wire::EnrollResponseFromJson(base::Json::parse(enrolled->body)).value();

  auto beat = [&](bool long_poll, const std::string& hash) {
    wire::HeartbeatRequest hb;
    hb.AgentID = creds.AgentID;
    hb.ConfigHash = hash;
    hb.LongPoll = long_poll;
    platform::HttpRequest req{"POST", Base() + "/v1/heartbeat",
                              {{"X-Agent-Id", creds.AgentID},
                               {"X-Agent-Key", creds.AgentKey},
                               {"X-Timestamp", std::to_string(base::NowUnix())},
                               {"X-Nonce", base::RandomID()}},
                              base::DumpCompact(wire::HeartbeatRequestToJson(hb))};
    return Do(req);
  };
  auto first = beat(false, "");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_FALSE(first->Header("X-Signature").empty());
  const std::string hash =
      wire::DecodeHeartbeatResponse(base::Json::parse(first->body)).value().ConfigHash;

  auto held = std::async(std::launch::async, [&] { return beat(true, hash); });
  // The request is held once the hub has its waiter (bounded wait on the
  // server's own count).
  for (int i = 0; i < 2000 && hub_.Held() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub_.Held(), 1u);
  const auto queued = std::chrono::steady_clock::now();
  ASSERT_TRUE(store_->Enqueue({creds.AgentID}, "pause", "", base::NowUnix() + 60, base::NowUnix()).ok());
  auto answer = held.get();
  const auto took = std::chrono::steady_clock::now() - queued;
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_EQ(answer->status, 200) << answer->body;
  auto hb = wire::DecodeHeartbeatResponse(base::Json::parse(answer->body)).value();
  ASSERT_EQ(hb.Commands.size(), 1u);
  EXPECT_EQ(hb.Commands[0].Type, "pause");
  // Far below the 25 s hold; generous for a loaded machine.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(hub_.Held(), 0u);
}

TEST_F(ServerTest, TLSWithATestCA) {
  auto ca = IssueCertificate({"test CA"}, true, nullptr).value();
  auto leaf = IssueCertificate({"127.0.0.1", "localhost"}, false, &ca).value();
  ASSERT_TRUE(WriteFileWhole(dir_.Path("ca.pem"), ca.cert_pem, false).ok());
  ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.crt"), leaf.cert_pem, false).ok());
  ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.key"), leaf.key_pem, true).ok());
  EXPECT_EQ(CertificateFingerprint(leaf.cert_pem).value().size(), 32u * 3 - 1);

  ServerOptions opts;
  opts.cert_file = dir_.Path("tls.crt");
  opts.key_file = dir_.Path("tls.key");
  StartServer(opts);
  // Not trusted: refused.
  auto untrusted = Do({"GET", Base("https") + "/ip", {}, std::nullopt});
  EXPECT_FALSE(untrusted.ok());
  // Trusted through the environment's trust store.
  auto trusted = WithTrustStore(dir_.Path("ca.pem"), [&] {
    return Do({"GET", Base("https") + "/ip", {}, std::nullopt});
  });
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "127.0.0.1\n");
  // A peer that never finishes its handshake is cut at the deadline.
  RawConn slow(server_->port());
  slow.Send("\x16\x03\x01");
  EXPECT_EQ(slow.ReadAll(), "");
}

TEST_F(ServerTest, HostilePeers) {
  ServerOptions opts;
  opts.limits.header_timeout = 300ms;
  opts.limits.body_timeout = 300ms;
  opts.limits.max_header_bytes = 4096;
  opts.limits.enroll_body_bytes = 64 * 1024;
  StartServer(opts);
  // A header that never ends is cut at the header deadline.
  {
    RawConn c(server_->port());
    c.Send("GET /ip HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(c.ReadAll(), "");
  }
  // A body that never comes is cut at the body deadline.
  {
    RawConn c(server_->port());
    c.Send("POST /enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    EXPECT_EQ(c.ReadAll(), "");
  }
  // Too large a header, too large a body.
  {
    RawConn c(server_->port());
    c.Send("GET /ip HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431"));
  }
  {
    RawConn c(server_->port());
    c.Send("POST /enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 413"));
  }
}

TEST_F(ServerTest, ConnectionsPastThePerAddressCapAreClosed) {
  ServerOptions opts;
  opts.limits.per_address = 3;
  StartServer(opts);
  {
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(server_->port()));
    for (int i = 0; i < 2000 && server_->Connections() < 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_->Connections(), 3u);
    RawConn extra(server_->port());
    EXPECT_EQ(extra.ReadAll(), "");
  }
  // The places free as the held connections close.
  for (int i = 0; i < 2000 && server_->Connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  RawConn ok(server_->port());
  ok.Send("GET /ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.ReadAll().starts_with("HTTP/1.1 200"));
}

// ---- the server's own mechanisms, with a handler the test controls ----

// Paths: "/slow" blocks until released; "/hold" is held until `answer_held`
// is set and the hub woken; "/big" may carry a body up to 1 MiB when the
// header "X-Allow: yes" is sent; anything else answers its body's size.
class TestHandler : public Handler {
 public:
  Outcome Handle(const Request& req) override {
    if (req.path == "/slow") {
      std::unique_lock<std::mutex> lock(mu_);
      ++slow_inside_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return Text("slow done");
    }
    if (req.path == "/hold") {
      return Hold{"held-agent", base::Clock::now() + 60s, [this](bool final) -> std::optional<Response> {
                    if (answer_held_.load() || final) return Text("held done");
                    return std::nullopt;
                  }};
    }
    if (req.path == "/shared") {
      Response r;
      r.content_type = "application/octet-stream";
      r.shared_body = shared_;
      return r;
    }
    return Text(std::to_string(req.body.size()));
  }
  size_t BodyLimit(const Request& head) override {
    return head.path == "/big" && head.Header("X-Allow") == "yes" ? 1 << 20 : 0;
  }
  void AwaitSlowInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return slow_inside_ >= n; });
  }
  int SlowInside() {
    std::lock_guard<std::mutex> lock(mu_);
    return slow_inside_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> answer_held_{false};
  std::shared_ptr<const std::string> shared_;

 private:
  static Response Text(std::string s) {
    Response r;
    r.content_type = "text/plain";
    r.body = std::move(s);
    return r;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int slow_inside_ = 0;    // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

// Captures the operational log's lines for one test.
class LogCapture {
 public:
  LogCapture() {
    log::Configure(log::Level::kDebug, log::Format::kText, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::Configure(log::Level::kInfo, log::Format::kText); }
  // Waits (bounded) until `what` was logged `n` times.
  bool Await(const std::string& what, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return Count(what) >= n; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // Guarded by mu_.
};

class ServerMechanismTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts) {
    opts.listen_port = 0;
    auto s = Server::Start(opts, handler_, &hub_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s.value());
  }
  void TearDown() override {
    handler_->Release();
    server_.reset();
  }
  // One request on a fresh connection; the whole answer.
  std::string Ask(const std::string& request) {
    RawConn c(server_->port());
    c.Send(request);
    return c.ReadAll();
  }

  ScratchDir dir_;
  Hub hub_;
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server_;
};

TEST(LimitKeyTest, IPv4PerAddressIPv6PerSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LimitKey(in), want) << in;
}

TEST(BodyCapTest, ChosenFromThePath) {
  Limits lim;
  EXPECT_EQ(BodyCap(lim, "POST", "/enroll"), lim.enroll_body_bytes);
  EXPECT_EQ(BodyCap(lim, "POST", "/enroll/claim"), lim.enroll_body_bytes);
  EXPECT_EQ(BodyCap(lim, "POST", "/api/policy"), lim.panel_body_bytes);
  EXPECT_EQ(BodyCap(lim, "POST", "/v1/events"), lim.agent_body_bytes);
  EXPECT_EQ(BodyCap(lim, "POST", "/"), lim.other_body_bytes);
  EXPECT_EQ(BodyCap(lim, "POST", "/enrollx"), lim.other_body_bytes);
  EXPECT_LE(lim.enroll_body_bytes, 64u * 1024);
  EXPECT_LE(lim.panel_body_bytes, 1u << 20);
}

// Any Transfer-Encoding but `chunked` is refused and the connection
// closed: a request smuggled behind it never runs.
TEST_F(ServerMechanismTest, OnlyChunkedTransferEncodingAndNothingSmuggled) {
  Start({});
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string te;  // the header lines
    int status;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: chunked, identity\r\n", 501},
      // With a length besides, the parser itself refuses it as malformed.
      {"Transfer-Encoding: gzip, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const auto& c : cases) {
    const std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.te +
                            "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
    const std::string got = Ask(req);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.te << got;
    // Exactly one answer: the pipelined request was not run.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.te << got;
  }
  // `chunked` itself, in any case, frames the body.
  const std::string ok = Ask(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\n3")) << ok;
}

// The cap comes from the path when the header arrives: enrollment bodies
// are small; a larger body only where the handler allows it for this
// request.
TEST_F(ServerMechanismTest, BodyCapsByPathAndByTheHandler) {
  Start({});
  auto post = [&](const std::string& path, size_t announced, const std::string& extra = "") {
    return Ask("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " +
               std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + std::string(announced, 'a'));
  };
  const Limits lim;
  EXPECT_TRUE(post("/enroll", lim.enroll_body_bytes).starts_with("HTTP/1.1 200"));
  // Refused from the header alone: the test sent the body, but a stalled
  // sender's would never be read.
  EXPECT_TRUE(post("/enroll", lim.enroll_body_bytes + 1).starts_with("HTTP/1.1 413"));
  EXPECT_TRUE(post("/api/x", lim.panel_body_bytes + 1).starts_with("HTTP/1.1 413"));
  EXPECT_TRUE(post("/big", 512 * 1024).starts_with("HTTP/1.1 413"));
  const std::string allowed = post("/big", 512 * 1024, "X-Allow: yes\r\n");
  EXPECT_TRUE(allowed.starts_with("HTTP/1.1 200")) << allowed.substr(0, 100);
  EXPECT_TRUE(allowed.ends_with(std::to_string(512 * 1024)));
  EXPECT_TRUE(post("/big", (1 << 20) + 1, "X-Allow: yes\r\n").starts_with("HTTP/1.1 413"));
  // A chunked body is held to the same cap as it arrives.
  const std::string chunked = Ask(
      "POST /enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
      base::Sprintf("%x\r\n", static_cast<int>(lim.enroll_body_bytes + 1)) +
      std::string(lim.enroll_body_bytes + 1, 'a') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413")) << chunked.substr(0, 100);
}

// The bodies being received at once share one bound: past it a sender is
// told to come back later (413 when its body alone is larger).
TEST_F(ServerMechanismTest, BodiesInFlightShareOneBound) {
  ServerOptions opts;
  opts.limits.max_body_in_flight = 300 * 1024;
  opts.limits.panel_body_bytes = 256 * 1024;
  Start(opts);
  const size_t len = 200 * 1024;
  const std::string head = "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(len) +
                           "\r\nConnection: close\r\n\r\n";
  RawConn a(server_->port());
  RawConn b(server_->port());
  a.Send(head + "abc");
  b.Send(head + "abc");
  // One of the two is refused at once; which one depends on which header
  // the server read first.
  pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  ASSERT_EQ(poll(p, 2, 30000), 1);
  RawConn& refused = (p[0].revents & POLLIN) ? a : b;
  RawConn& kept = (p[0].revents & POLLIN) ? b : a;
  const std::string no = refused.ReadAll();
  EXPECT_TRUE(no.starts_with("HTTP/1.1 503")) << no;
  EXPECT_NE(no.find("Retry-After: 1\r\n"), std::string::npos) << no;
  kept.Send(std::string(len - 3, 'a'));
  EXPECT_TRUE(kept.ReadAll().ends_with(std::to_string(len)));
  // The place is free again once that body is answered.
  EXPECT_TRUE(Ask(head + std::string(len, 'b')).ends_with(std::to_string(len)));
  EXPECT_TRUE(Ask("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n")
                  .starts_with("HTTP/1.1 413"));
}

// The invariant: a handler blocked on a slow store never stalls the
// network threads. With every worker blocked, /healthz answers, a held
// request is answered when woken, and a request past the queue gets 503
// with Retry-After; released, the blocked ones answer.
TEST_F(ServerMechanismTest, SlowHandlersStallNoNetworkThread) {
  ServerOptions opts;
  opts.threads = 1;
  opts.limits.workers = 2;
  opts.limits.worker_queue = 0;
  Start(opts);
  const std::string hold_req = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string slow_req = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RawConn held(server_->port());
  held.Send(hold_req);
  for (int i = 0; i < 6000 && hub_.Held() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub_.Held(), 1u);
  RawConn slow1(server_->port()), slow2(server_->port());
  slow1.Send(slow_req);
  slow2.Send(slow_req);
  handler_->AwaitSlowInside(2);
  ASSERT_EQ(handler_->SlowInside(), 2);

  EXPECT_TRUE(Ask("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ends_with("ok\n"));
  const std::string busy = Ask(slow_req);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  handler_->answer_held_ = true;
  hub_.Notify("held-agent");
  EXPECT_TRUE(held.ReadAll().ends_with("held done"));
  EXPECT_EQ(handler_->SlowInside(), 2);  // no third call got in
  handler_->Release();
  EXPECT_TRUE(slow1.ReadAll().ends_with("slow done"));
  EXPECT_TRUE(slow2.ReadAll().ends_with("slow done"));
}

// Property: whatever the interleaving of fast, slow and held requests
// with a small pool and queue, every request gets exactly one answer
// (200 or 503 with Retry-After), and the handler never runs more calls
// at once than there are workers.
TEST_F(ServerMechanismTest, EveryRequestGetsOneAnswerUnderRandomLoad) {
  ServerOptions opts;
  opts.limits.workers = 3;
  opts.limits.worker_queue = 2;
  Start(opts);
  handler_->Release();  // "/slow" returns at once; the pool is exercised by volume
  handler_->answer_held_ = true;
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      uint32_t x = 2463534242u + static_cast<uint32_t>(t) * 7919u;
      for (int i = 0; i < 25; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const char* path = x % 3 == 0 ? "/slow" : x % 3 == 1 ? "/hold" : "/echo";
        RawConn c(server_->port());
        c.Send(base::Sprintf("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
        const std::string got = c.ReadAll();
        if (got.starts_with("HTTP/1.1 200") && got.find("HTTP/1.1", 1) == std::string::npos) {
          ++ok;
        } else if (got.starts_with("HTTP/1.1 503") && got.find("Retry-After") != std::string::npos) {
          ++busy;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load() + busy.load(), 200);
  EXPECT_GT(ok.load(), 0);
}

TEST_F(ServerMechanismTest, ReadyzAnswersFromTheReadinessCheckAndLogsChanges) {
  LogCapture logs;
  std::atomic<bool> store_down{false};
  ServerOptions opts;
  opts.ready = [&]() -> base::Error {
    if (store_down.load()) return base::Error::New("store unavailable: connection refused");
    return base::Error();
  };
  Start(opts);
  const std::string probe = "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(Ask(probe).starts_with("HTTP/1.1 200"));
  store_down = true;
  const std::string down = Ask(probe);
  EXPECT_TRUE(down.starts_with("HTTP/1.1 503")) << down;
  // The reason stays in the log; the answer says only "not ready".
  EXPECT_EQ(down.find("connection refused"), std::string::npos);
  EXPECT_TRUE(Ask(probe).starts_with("HTTP/1.1 503"));
  store_down = false;
  EXPECT_TRUE(Ask(probe).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(logs.Await("ready"));
  const std::string text = logs.Text();
  EXPECT_NE(text.find("not_ready reason=\"store unavailable: connection refused\""), std::string::npos) << text;
  size_t n = 0;
  for (size_t at = text.find("not_ready"); at != std::string::npos; at = text.find("not_ready", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << text;  // once per change, not per probe
  // Liveness needs no check at all.
  EXPECT_TRUE(Ask("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ends_with("ok\n"));
}

// ---- TLS through OpenSSL directly, to choose the client's offer ----

// A TLS client on a raw connection, offering only `ciphers` (TLS 1.2)
// or, with an empty list, what OpenSSL offers by default.
class TlsClient {
 public:
  TlsClient(uint16_t port, const std::string& tls12_ciphers) : conn_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!tls12_ciphers.empty()) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, tls12_ciphers.c_str());
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, conn_.fd());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }
  // The SHA-256 of the server's certificate, as CertificateFingerprint.
  std::string PeerFingerprint() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return "";
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(cert);
    return CertificateFingerprint(pem).value_or("");
  }
  void Send(const std::string& s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  RawConn conn_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

class ServerTlsTest : public ServerMechanismTest {
 protected:
  void WritePair(const std::string& name) {
    auto pair = IssueCertificate({"127.0.0.1", name}, false, nullptr).value();
    ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.crt"), pair.cert_pem, false).ok());
    ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.key"), pair.key_pem, true).ok());
    fingerprint_ = CertificateFingerprint(pair.cert_pem).value();
  }
  ServerOptions TlsOptions() {
    ServerOptions opts;
    opts.cert_file = dir_.Path("tls.crt");
    opts.key_file = dir_.Path("tls.key");
    return opts;
  }
  std::string fingerprint_;
};

TEST_F(ServerTlsTest, OnlyForwardSecretAeadSuitesInTls12) {
  WritePair("one.test");
  Start(TlsOptions());
  for (const char* weak : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                           "AES128-SHA", "AES128-GCM-SHA256"}) {
    TlsClient c(server_->port(), weak);
    EXPECT_FALSE(c.connected()) << weak;
  }
  for (const char* good : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                           "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    TlsClient c(server_->port(), good);
    EXPECT_TRUE(c.connected()) << good;
    EXPECT_EQ(c.Cipher(), good);
  }
  TlsClient modern(server_->port(), "");
  EXPECT_TRUE(modern.connected());
  ERR_clear_error();
}

// A renewed certificate is taken on SIGHUP for new connections while a
// held request on an old connection goes on and is answered.
TEST_F(ServerTlsTest, HangupReloadsTheCertificateWithoutDroppingHeldRequests) {
  LogCapture logs;
  WritePair("old.test");
  const std::string old_fp = fingerprint_;
  ServerOptions opts = TlsOptions();
  opts.reload_on_hangup = true;
  Start(opts);
  TlsClient held(server_->port(), "");
  ASSERT_TRUE(held.connected());
  EXPECT_EQ(held.PeerFingerprint(), old_fp);
  held.Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 6000 && hub_.Held() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub_.Held(), 1u);

  WritePair("new.test");
  ASSERT_NE(fingerprint_, old_fp);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(logs.Await("tls_reloaded"));
  TlsClient fresh(server_->port(), "");
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.PeerFingerprint(), fingerprint_);

  // A broken renewal keeps the working certificate.
  ASSERT_TRUE(WriteFileWhole(dir_.Path("tls.key"), "not a key", true).ok());
  EXPECT_FALSE(server_->ReloadTLS().ok());
  EXPECT_TRUE(logs.Await("tls_reload_failed"));
  TlsClient still(server_->port(), "");
  ASSERT_TRUE(still.connected());
  EXPECT_EQ(still.PeerFingerprint(), fingerprint_);

  handler_->answer_held_ = true;
  hub_.Notify("held-agent");
  EXPECT_TRUE(held.ReadAll().ends_with("held done"));
}

// ---- the `cabinet serve` process: its memory and descriptors ----

using testing::ServeChild;
using testing::ServeChildOptions;

// A send that gives up when the peer stops reading or closes (bounded).
bool SendAll(int fd, const std::string& s) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 256 enrollments announcing 8 MiB each, every one stalled one byte short
// of its end: the cabinet refuses them from their header and its peak
// memory stays far from the 2 GiB they would hold if read.
TEST(CabinetProcessTest, StalledLargeEnrollmentsHoldNoMemory) {
  ScratchDir dir;
  ServeChild child(dir.Path("data"), ServeChildOptions{.serve = {"--per-address", "1000"}});
  const int port = child.AwaitPort();
  ASSERT_GT(port, 0) << child.Output();
  const int64_t before = child.StatusKiB("VmHWM");
  ASSERT_GT(before, 0);
  const size_t len = 8u << 20;
  const std::string body(len - 1, '{');
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 256; ++i) {
    auto c = std::make_unique<RawConn>(static_cast<uint16_t>(port));
    ASSERT_TRUE(c->connected());
    c->Send("POST /enroll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(len) + "\r\n\r\n");
    (void)SendAll(c->fd(), body);
    conns.push_back(std::move(c));
  }
  for (auto& c : conns) {
    const std::string got = c->ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got.substr(0, 80);
  }
  const int64_t peak = child.StatusKiB("VmHWM");
  ::testing::Test::RecordProperty("peak_kib_over_start", static_cast<int>(peak - before));
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB, at start " << before << " KiB";
  RawConn alive(static_cast<uint16_t>(port));
  alive.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(alive.ReadAll().ends_with("ok\n"));
  EXPECT_NE(child.Output().find("request_refused"), std::string::npos);
}

// 64 agents download a 20 MiB build and read nothing: one copy is kept
// and streamed to all; a 65th is told to come back later.
TEST(CabinetProcessTest, UnreadDownloadsShareOneCopy) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.Path("data"));
  std::string build(20u << 20, '\0');
  for (size_t i = 0; i < build.size(); ++i) build[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string sha = base::HexEncode(platform::Sha256(build));
  {
    auto store = OpenSqliteStore(dir.Path("data/cabinet.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    ReleaseRecord r;
    r.Version = "9.0.0";
    r.SHA256 = sha;
    r.Size = static_cast<int64_t>(build.size());
    r.CreatedAt = base::NowUnix();
    ASSERT_TRUE((*store)->PublishRelease(r, build).ok());
  }
  ServeChild child(dir.Path("data"), ServeChildOptions{.serve = {"--per-address", "1000"}});
  const int port = child.AwaitPort();
  ASSERT_GT(port, 0) << child.Output();
  const int64_t before = child.StatusKiB("VmHWM");
  const std::string get = "GET /releases/" + sha + "/kestrom.exe HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 64; ++i) {
    conns.push_back(std::make_unique<RawConn>(static_cast<uint16_t>(port)));
    conns.back()->Send(get);
  }
  // Each download has begun once its first bytes arrive.
  for (auto& c : conns) ASSERT_TRUE(c->Readable(60000));
  RawConn extra(static_cast<uint16_t>(port));
  extra.Send(get);
  const std::string refused = extra.ReadAll().substr(0, 200);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("Retry-After"), std::string::npos) << refused;
  const int64_t peak = child.StatusKiB("VmHWM");
  ::testing::Test::RecordProperty("peak_kib_over_start", static_cast<int>(peak - before));
  // One copy per download would be 64 x 2 x 20 MiB (about 2.6 GiB); one
  // shared copy with the sockets' buffers is about 124 MiB in the ASan
  // build and 310 MiB under ThreadSanitizer (its shadow memory). The bound
  // sits between the two cases with room on both sides, in every build.
  EXPECT_LT(peak - before, 640 * 1024) << "peak " << peak << " KiB, at start " << before << " KiB";
  // And a download read to its end is the build.
  conns.resize(1);
  std::string got = conns[0]->ReadAll();
  const size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got.size() - at - 4, build.size());
  EXPECT_TRUE(got.substr(at + 4) == build);
}

// Out of descriptors the accept loop pauses instead of spinning, the
// connections already open are answered meanwhile, and the waiting ones
// are taken once descriptors are free again.
TEST(CabinetProcessTest, OutOfDescriptorsTheAcceptLoopBacksOff) {
  ScratchDir dir;
  ServeChild child(dir.Path("data"),
                   ServeChildOptions{.serve = {"--per-address", "1000", "--log-level", "debug"},
                                     .nofile = 64});
  const int port = child.AwaitPort();
  ASSERT_GT(port, 0) << child.Output();
  std::vector<std::unique_ptr<RawConn>> conns;
  // More connections than the process has descriptors; the kernel queues
  // the ones it cannot accept.
  for (int i = 0; i < 80; ++i) conns.push_back(std::make_unique<RawConn>(static_cast<uint16_t>(port)));
  ASSERT_TRUE(child.Await("accept_paused")) << child.Output();
  const int64_t cpu_at_pause = child.CpuTicks();
  // An open connection is served while accepting is paused.
  conns[0]->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conns[0]->Readable(30000));
  char buf[256];
  const ssize_t n = recv(conns[0]->fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << child.Output();
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200"));
  // Eight retries take at least 10+20+...+640+1000 ms of pauses; spinning
  // through them would cost as much CPU time, pausing costs next to none.
  ASSERT_TRUE(child.Await("accept_retry", 8)) << child.Output();
  const int64_t ticks = child.CpuTicks() - cpu_at_pause;
  ::testing::Test::RecordProperty("cpu_ticks_over_eight_retries", static_cast<int>(ticks));
  EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 2) << ticks << " ticks";
  // Free descriptors: the queued connections are accepted and answered.
  for (int i = 0; i < 40; ++i) conns[static_cast<size_t>(i)].reset();
  ASSERT_TRUE(child.Await("accept_resumed")) << child.Output();
  RawConn& last = *conns.back();
  last.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(last.ReadAll().ends_with("ok\n"));
}

// The panel and the first administrator's setup link are printed where
// people reach the server (--public-url), not at the listen address.
TEST(CabinetProcessTest, TheSetupLinkUsesThePublicAddress) {
  ScratchDir dir;
  ServeChild child(dir.Path("data"),
                   ServeChildOptions{.serve = {"--public-url", "https://cabinet.example.test/"}});
  ASSERT_GT(child.AwaitPort(), 0) << child.Output();
  ASSERT_TRUE(child.Await("no operator account yet")) << child.Output();
  const std::string out = child.Output();
  EXPECT_NE(out.find("operator panel: https://cabinet.example.test/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("open https://cabinet.example.test/setup#kps_"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrom::cabinet
