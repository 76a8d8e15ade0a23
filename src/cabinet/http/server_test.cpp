// The server on real sockets: answers over plain loopback HTTP and over
// TLS with a test CA, a held heartbeat woken at once by a queued command,
// and the limits against hostile peers (slow headers, huge headers and
// bodies, too many connections from one address).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>
#include <thread>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/http/server.h"
#include "cabinet/http/tls.h"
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

}  // namespace
}  // namespace kestrom::cabinet
