// The signed-request transport: every exchange of an enrolled agent with
// the control plane except enrollment.
//
// A Client adds the agent's identity headers to each request, reads the
// answer up to 4 MiB, turns any non-2xx answer into a StatusError (so a
// refusal of this agent is recognisable through any wrapping with
// IsAuthRejected), and, when its Verify hook is set, refuses any 2xx answer
// whose body does not carry a valid server signature before anything in it
// is decoded. Downloads of new builds go to an absolute URL without any of
// the agent's credentials.
//
// Requests are authenticated by the agent key sent over HTTPS; answers are
// signed by the control plane with Ed25519 over the exact body bytes, the
// signature carried in "X-Signature" as standard Base64 with padding.
//
// Nothing here logs; every failure is returned to the caller.
//
// Thread-safety: a Client holds no mutable state once built (Verify is set
// by its owner before the Client is shared) and is used concurrently by
// the heartbeat, feed, upload and update tasks; each call carries its own
// Context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/policy.h"
#include "platform/http/http.h"

namespace kestrom::transport {

// The most answer bytes read; a longer answer is cut there silently.
inline constexpr size_t kMaxAnswerBytes = 4194304;
// The largest build DownloadBinary accepts.
inline constexpr size_t kMaxBinaryBytes = 134217728;
// Overall limit per request of the HTTP client made when none is given.
inline constexpr base::Duration kDefaultRequestTimeout = std::chrono::seconds(30);

// A non-2xx answer. Errors made by NewStatusError carry it as their detail
// (find it with err.Find<StatusError>()).
struct StatusError {
  int64_t Code = 0;
  // The answer body as received (at most kMaxAnswerBytes).
  std::string Body;

  // "server status %d: %s", or "server status %d" when Body is empty.
  std::string String() const;
};
base::Error NewStatusError(int64_t code, std::string body);

// True when `err`, or any error it wraps, is a StatusError with Code 401 or
// 403; false for every other error and for "no error".
bool IsAuthRejected(const base::Error& err);

// The answer check: (body bytes, "X-Signature" value as bytes) -> error.
using VerifyFunc = std::function<base::Error(std::string_view body, std::string_view signature)>;

// Checks `signature` (the "X-Signature" text) over `body` with the 32-byte
// Ed25519 public key `key`: empty -> "missing server signature"; not
// standard Base64 with padding -> the decoding error; not a valid
// signature -> "bad server signature".
base::Error verifySig(std::string_view key, std::string_view body, std::string_view signature);
// A VerifyFunc calling verifySig with `key`.
VerifyFunc Ed25519Verifier(std::string key);

// Reads a decoded answer into the caller's record. Keys missing from the
// answer must leave the record's fields as they were; unknown keys are
// ignored. Returns the decoding error, if any.
using Decoder = std::function<base::Error(const base::Json& answer)>;

// Extra request headers, set in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer of GET "/v1/update-manifest". The three texts are filled as
// far as they were read even when `error` is set; callers ignore them then.
struct FetchedManifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  base::Error error;
};

class Client {
 public:
  // `hc`: the HTTP client carrying every request; none gives one with a
  // 30 s overall limit per request. `baseURL` has no trailing "/"; a
  // request's URL is baseURL followed directly by the endpoint path.
  // `agentKey` is a secret: it is only ever sent as "X-Agent-Key".
  Client(std::optional<platform::HttpClient> hc, std::string baseURL, std::string agentID,
         std::string agentKey);

  // The answer check; unset: answers are accepted unchecked. Set once by
  // the owner before the Client is used.
  VerifyFunc Verify;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& agentID() const { return agentID_; }

  // The one request routine: sends `method` to baseURL + `path` with the
  // identity headers ("X-Protocol-Version", "X-Agent-Id", "X-Agent-Key"
  // when the key is set, "X-Timestamp", a fresh "X-Nonce"), then
  // "Content-Type" when `content_type` is not empty, then `extra` in order
  // (a header named again replaces the earlier value). Errors: a malformed
  // URL or a transport failure (connection, TLS, deadline, cancellation) as
  // the HTTP client reports it; a non-2xx answer as StatusError; a failed
  // check as "server signature verification failed: %w"; the JSON
  // decoder's error. `out` is not called when it is empty or when the body
  // is empty or white space only.
  base::Error Do(const base::Context& ctx, std::string_view method, std::string_view path,
                 std::string_view content_type, const Headers& extra,
                 const std::optional<std::string>& body, const Decoder& out) const;

  // POST of `in` as compact JSON ("application/json").
  base::Error postJSON(const base::Context& ctx, std::string_view path, const base::Json& in,
                       const Decoder& out) const;
  // POST of `in` as compact JSON plus a line feed, gzip-compressed at the
  // default level, with "Content-Encoding: gzip".
  base::Error postGzipJSON(const base::Context& ctx, std::string_view path, const base::Json& in,
                           const Decoder& out) const;

  // GET "/v1/policy", decoded into a zero Policy: keys the answer leaves
  // out stay zero, not the defaults.
  base::Result<engine::Policy> FetchPolicy(const base::Context& ctx) const;
  // GET "/v1/reputation": every "cidrs" entry, then each "reputation"
  // entry's "cidr", in order, as received (no trimming or checks).
  base::Result<std::vector<std::string>> FetchReputationFeed(const base::Context& ctx) const;
  // GET "/v1/global-blocklist": its "cidrs", as received.
  base::Result<std::vector<std::string>> FetchGlobalBlocklist(const base::Context& ctx) const;
  // GET "/v1/update-manifest".
  FetchedManifest FetchUpdateManifest(const base::Context& ctx) const;

  // GET of the absolute `url` exactly as given, with only
  // "X-Protocol-Version" (no agent id, key, timestamp or nonce, so the
  // credentials never reach the download host), through a client sharing
  // this one's connection machinery without its overall limit: only `ctx`
  // bounds it. Redirects are followed. Errors: transport failures as
  // reported; non-2xx -> "download %s: %w" wrapping a StatusError with the
  // code only; more than kMaxBinaryBytes -> "download %s: binary exceeds
  // %d bytes". No signature is checked (the caller checks the digest).
  base::Result<std::string> DownloadBinary(const base::Context& ctx, const std::string& url) const;

 private:
  platform::HttpClient hc_;
  std::string baseURL_;
  std::string agentID_;
  std::string agentKey_;
};

// Compact JSON of `in` plus a line feed, gzip-compressed at the default
// level. Exposed for tests.
base::Result<std::string> GzipJSON(const base::Json& in);

}  // namespace kestrom::transport
