// A fake control plane for tests: an HTTP/1.1 server on 127.0.0.1 with a
// port chosen by the system, answering each endpoint as the test scripts
// it and recording every request.
//
// Scripting: Set() fixes the answer of an endpoint (method and path, the
// query string included) for every later request; Enqueue() adds one-shot
// answers that are used, in order, before the fixed one; SetHandler()
// computes the answer from the request (replacing a fixed answer; it runs
// on the connection's thread and may block, for instance until the test
// releases it). An endpoint without any answer
// gets 404 with an empty body. Each answer gives the status, body (or a
// generated body of a given size, for large downloads), extra headers, a
// delay before anything is sent, and the "X-Signature" header: a valid
// Ed25519 signature over the body made with the test key, a signature over
// a different body, a value that is not Base64, or none.
//
// Recording: every request is kept with its method, path, headers (in the
// order received) and body; a gzip-encoded body is stored decompressed.
// A request is recorded before its answer's delay starts.
//
// Every answer closes its connection. Destroying the server stops it: any
// delayed answer is dropped and all threads are joined.
//
// Thread-safety: all methods may be called from any thread while the
// server runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrom::testing {

enum class Signature {
  kGood,     // valid signature over exactly the body
  kWrong,    // valid Base64 of a signature over another body
  kGarbage,  // "X-Signature" that is not Base64
  kMissing,  // no "X-Signature" header
};

struct Reply {
  int status = 200;
  std::string body;
  // When set, the body is this many bytes of generated text instead of
  // `body`, streamed without being held in memory; it is never signed.
  std::optional<size_t> generated_size;
  // Sent after the fake's own headers, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before the answer is sent (interrupted by the server's end).
  base::Duration delay{0};
  Signature signature = Signature::kGood;
};

// A 200 answer holding `value` as compact JSON, signed with the test key.
Reply JsonReply(const base::Json& value, int status = 200);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Decompressed when the request was sent with "Content-Encoding: gzip".
  std::string body;
  // The body exactly as received.
  std::string raw_body;

  // The first value of a header (name compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeControlPlane {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts listening at once; check start_error().
  FakeControlPlane();
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  const base::Error& start_error() const { return start_error_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string BaseURL() const;

  void Set(const std::string& method, const std::string& path, Reply reply);
  void Enqueue(const std::string& method, const std::string& path, Reply reply);
  void SetHandler(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // The requests for one endpoint, in arrival order.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests have been recorded; false on timeout.
  bool WaitForRequests(size_t n, base::Duration timeout) const;
  // The same counting only the requests `match` accepts (called under the
  // fake's lock: it must not call back into the fake).
  bool WaitForRequests(size_t n, const std::function<bool(const RecordedRequest&)>& match,
                       base::Duration timeout) const;

  // The test key: 32-byte Ed25519 public key, raw and as lower-case hex.
  static std::string PublicKey();
  static std::string PublicKeyHex();
  // A 64-byte Ed25519 signature over `message` with the test key.
  static std::string Sign(std::string_view message);

 private:
  struct Endpoint {
    std::deque<Reply> queued;
    std::optional<Reply> fixed;
    Handler handler;
  };

  void AcceptLoop(std::stop_token stop);
  void Serve(intptr_t conn);
  Reply Answer(const RecordedRequest& req);
  // Waits `d` unless the server stops first; false when it stopped.
  bool Delay(base::Duration d);

  base::Error start_error_;
  intptr_t listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Endpoint> endpoints_;  // Guarded by mu_.
  std::vector<RecordedRequest> requests_;                              // Guarded by mu_.
  std::vector<std::jthread> connections_;                              // Guarded by mu_.
  std::jthread acceptor_;
};

}  // namespace kestrom::testing
