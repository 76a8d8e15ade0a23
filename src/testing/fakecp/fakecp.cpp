#include "testing/fakecp/fakecp.h"

#include <gcrypt.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/util.h"
#include "platform/crypto/crypto_init.h"
#include "testing/fakecp/socket.h"

namespace kestrom::testing {

namespace {

// RFC 8032 section 7.1, test 1: a published key pair, so nobody mistakes it
// for a secret.
constexpr const char kSecretKeyHex[] =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char kPublicKeyHex[] =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kPollMs = 50;

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string Gunzip(const std::string& data) {
  z_stream zs = {};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out;
  char buffer[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof(buffer);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<invalid gzip>";
}

// Bytes [offset, offset + n) of the generated body: a repeating pattern.
std::string GeneratedChunk(size_t offset, size_t n) {
  static const std::string kPattern = "0123456789abcdefghijklmnopqrstuvwxyz";
  static const std::string kRun = [] {
    std::string run;
    while (run.size() < (512 << 10)) run += kPattern;
    return run;
  }();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    size_t start = (offset + out.size()) % kPattern.size();
    out.append(kRun, start, std::min(n - out.size(), kRun.size() - start));
  }
  return out;
}

}  // namespace

Reply JsonReply(const base::Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = base::DumpCompact(value);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  std::string want = base::ToLowerASCII(name);
  for (const auto& [n, v] : headers) {
    if (base::ToLowerASCII(n) == want) return v;
  }
  return std::nullopt;
}

std::string FakeControlPlane::PublicKey() { return base::HexDecode(kPublicKeyHex).value(); }
std::string FakeControlPlane::PublicKeyHex() { return kPublicKeyHex; }

std::string FakeControlPlane::Sign(std::string_view message) {
  (void)platform::InitCrypto();
  std::string secret = base::HexDecode(kSecretKeyHex).value();
  std::string pub = PublicKey();
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  std::string out;
  if (gcry_sexp_build(&key, nullptr,
                      "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                      static_cast<int>(pub.size()), pub.data(), static_cast<int>(secret.size()),
                      secret.data()) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) == 0 &&
      gcry_pk_sign(&sig, data, key) == 0) {
    for (const char* part : {"r", "s"}) {
      gcry_sexp_t tok = gcry_sexp_find_token(sig, part, 0);
      size_t len = 0;
      const char* bytes = tok != nullptr ? gcry_sexp_nth_data(tok, 1, &len) : nullptr;
      std::string value = bytes != nullptr ? std::string(bytes, len) : std::string();
      // Each half is 32 bytes; a shorter value lost its leading zeros.
      if (value.size() < 32) value.insert(0, 32 - value.size(), '\0');
      out += value;
      if (tok != nullptr) gcry_sexp_release(tok);
    }
  }
  if (key != nullptr) gcry_sexp_release(key);
  if (data != nullptr) gcry_sexp_release(data);
  if (sig != nullptr) gcry_sexp_release(sig);
  return out;
}

FakeControlPlane::FakeControlPlane() {
  auto listener = sock::ListenLoopback(&port_);
  if (!listener.ok()) {
    start_error_ = listener.error();
    return;
  }
  listener_ = listener.value();
  acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

FakeControlPlane::~FakeControlPlane() {
  stopping_ = true;
  cv_.notify_all();
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  std::vector<std::jthread> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(connections_);
  }
  conns.clear();  // joins
  if (listener_ != sock::kInvalid) sock::Close(listener_);
}

std::string FakeControlPlane::BaseURL() const {
  return base::Sprintf("http://127.0.0.1:%d", static_cast<int>(port_));
}

void FakeControlPlane::Set(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  endpoints_[{method, path}].fixed = std::move(reply);
}

void FakeControlPlane::Enqueue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  endpoints_[{method, path}].queued.push_back(std::move(reply));
}

void FakeControlPlane::SetHandler(const std::string& method, const std::string& path,
                                  Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  Endpoint& e = endpoints_[{method, path}];
  e.fixed.reset();
  e.handler = std::move(handler);
}

std::vector<RecordedRequest> FakeControlPlane::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeControlPlane::Requests(const std::string& method,
                                                        const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeControlPlane::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeControlPlane::WaitForRequests(size_t n,
                                       const std::function<bool(const RecordedRequest&)>& match,
                                       base::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), match)) >= n;
  });
}

bool FakeControlPlane::Delay(base::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void FakeControlPlane::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    sock::Handle conn = sock::Accept(listener_, kPollMs);
    if (conn == sock::kInvalid) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.emplace_back([this, conn] { Serve(conn); });
  }
}

Reply FakeControlPlane::Answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find({req.method, req.path});
    if (it == endpoints_.end()) {
      Reply r;
      r.status = 404;
      r.signature = Signature::kMissing;
      return r;
    }
    Endpoint& e = it->second;
    if (!e.queued.empty()) {
      Reply r = std::move(e.queued.front());
      e.queued.pop_front();
      return r;
    }
    if (e.fixed) return *e.fixed;
    handler = e.handler;
  }
  if (handler) return handler(req);  // outside the lock: it may call back in
  Reply r;
  r.status = 404;
  r.signature = Signature::kMissing;
  return r;
}

void FakeControlPlane::Serve(intptr_t conn) {
  std::string data;
  char buffer[16384];
  size_t header_end = std::string::npos;
  auto receive = [&]() -> bool {
    for (int idle = 0; idle < 200 && !stopping_; ++idle) {  // 10 s without data ends it
      long n = sock::Recv(conn, buffer, sizeof(buffer), kPollMs);
      if (n == -2) continue;
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes || !receive()) {
      sock::Close(conn);
      return;
    }
  }

  RecordedRequest req;
  std::vector<std::string> lines = base::Split(std::string_view(data).substr(0, header_end), "\r\n");
  std::vector<std::string> first = base::Fields(lines[0]);
  if (first.size() >= 2) {
    req.method = first[0];
    req.path = first[1];
  }
  size_t content_length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name(base::TrimSpace(lines[i].substr(0, colon)));
    std::string value(base::TrimSpace(lines[i].substr(colon + 1)));
    if (base::ToLowerASCII(name) == "content-length") content_length = std::stoull("0" + value);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  size_t body_start = header_end + 4;
  while (data.size() - body_start < content_length) {
    if (!receive()) {
      sock::Close(conn);
      return;
    }
  }
  req.raw_body = data.substr(body_start, content_length);
  auto encoding = req.Header("Content-Encoding");
  req.body = encoding && base::ToLowerASCII(*encoding) == "gzip" ? Gunzip(req.raw_body) : req.raw_body;

  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();

  Reply reply = Answer(req);
  if (reply.delay.count() > 0 && !Delay(reply.delay)) {
    sock::Close(conn);
    return;
  }

  size_t length = reply.generated_size ? *reply.generated_size : reply.body.size();
  std::string head = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n",
                                   reply.status, StatusText(reply.status), length);
  if (!reply.generated_size) {
    switch (reply.signature) {
      case Signature::kGood:
        head += "X-Signature: " + base::Base64Encode(Sign(reply.body)) + "\r\n";
        break;
      case Signature::kWrong:
        head += "X-Signature: " + base::Base64Encode(Sign(reply.body + " ")) + "\r\n";
        break;
      case Signature::kGarbage:
        head += "X-Signature: not*base64!\r\n";
        break;
      case Signature::kMissing:
        break;
    }
  }
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  bool ok = sock::SendAll(conn, head);
  if (ok && !reply.generated_size) ok = sock::SendAll(conn, reply.body);
  for (size_t sent = 0; ok && reply.generated_size && sent < length && !stopping_;) {
    size_t n = std::min<size_t>(256 * 1024, length - sent);
    ok = sock::SendAll(conn, GeneratedChunk(sent, n));
    sent += n;
  }
  sock::Close(conn);
}

}  // namespace kestrom::testing
