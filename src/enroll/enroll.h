// Enrollment: a one-time token (or a claim id exchanged for one) becomes
// lasting credentials.
//
// The agent sends the token with a description of the machine to the
// control plane ("/enroll"), receives an agent id, an agent key, the
// control plane's signing key, a policy and bans to restore; it checks the
// signing key against the key pinned at build time, seals the credentials
// into "creds.dat" and writes the policy and restored bans into
// "state.json". Nothing is written before the credentials are accepted and
// the key passes the pin.
//
// Enrollment has its own small HTTP client: its requests carry no agent
// headers and its answers are not signature-checked (no key is known yet).
//
// This module also chooses the control-plane base URL and looks up the
// machine's public address (also used by the tray's protect-my-address).
//
// Thread-safety: every function may be called from any thread; concurrent
// enrollments into the same data directory are not serialised against
// each other (the last save wins, no file is ever torn).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "engine/policy.h"
#include "platform/http/http.h"
#include "state/state.h"
#include "wire/enrollment.h"

namespace kestrom::enroll {

inline constexpr char kServerEnvVar[] = "BRAKMOR_SERVER";
// The deadline of one enrollment exchange and the HTTP client's limit.
inline constexpr base::Duration kEnrollTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kPublicIPTimeout = std::chrono::seconds(5);
inline constexpr size_t kPublicIPMaxBytes = 64;
// The most answer bytes an enrollment answer may have. It holds a policy
// and a list of ranges; the cap only keeps a broken or hostile server from
// exhausting memory.
inline constexpr size_t kMaxEnrollAnswerBytes = 64 << 20;

inline constexpr char kPinMismatch[] =
    "server signing key does not match the build-time pin (possible MITM or wrong control plane)";

// The enrollment records are the wire module's.
using wire::ClaimRequest;
using wire::ClaimResponse;
using wire::EnrollRequest;
using wire::EnrollRequestToJson;
using wire::EnrollResponse;
using wire::EnrollResponseFromJson;

// The enrollment client.
class EnrollClient {
 public:
  EnrollClient(platform::HttpClient hc, std::string base_url);

  // Exchanges a claim id for a token: "empty enrollment token" when the
  // answer has none.
  base::Result<std::string> Claim(const base::Context& ctx, const std::string& claim_id) const;
  // "enrollment token required" for an empty token, without any request.
  base::Result<EnrollResponse> Enroll(const base::Context& ctx, const EnrollRequest& req) const;
  // POSTs `in` as compact JSON with "Content-Type: application/json" and
  // "X-Protocol-Version: 1". Errors: build and transport failures as the
  // HTTP client reports them; a non-2xx answer as "enroll status %d"; the
  // decoder's error for the first JSON value of the body (an empty body is
  // a decoding failure).
  base::Error post(const base::Context& ctx, std::string_view path, const base::Json& in,
                   const std::function<base::Error(const base::Json&)>& out) const;

 private:
  platform::HttpClient hc_;
  std::string base_url_;
};

// The control-plane base URL: a non-empty `override`, else the environment
// variable "BRAKMOR_SERVER" when non-empty, each without trailing "/";
// else the build-time default. Nothing else is normalised.
std::string controlPlaneURL(std::string_view override_url);

// Refuses a control-plane address an enrollment must not use: without a
// server key pin (`pin` empty) the key the server sends is taken on trust,
// so the address must be "https://". With a pin every address is allowed.
// The error reads
// "control-plane address %q is not https and no server key is pinned".
//
// Plain "http://" to a loopback address is accepted only by builds made for
// tests (the CMake setting KESTROM_TEST_BUILD, on in the test trees, off in
// release builds and in the package): in the shipped executable a local
// program listening on loopback could otherwise answer an enrollment with a
// key of its own and so command the service.
base::Error checkControlPlaneURL(std::string_view url, std::string_view pin);
// The same with the loopback exception given. Exposed for tests.
base::Error checkControlPlaneURLWith(std::string_view url, std::string_view pin,
                                     bool loopback_http);
// True in builds made for tests (KESTROM_TEST_BUILD).
extern const bool kLoopbackHTTPAllowed;

// Leading and trailing white space removed, letters in lower case.
std::string normalizeHexKey(std::string_view text);

// The server key to store. With no build-time pin: `server_key` exactly as
// received. With a pin: the pin's normalised form when the normalised key
// equals it (compared in constant time), else the error kPinMismatch.
base::Result<std::string> pinnedServerPub(std::string_view server_key);
// The same against a given pin. Exposed for tests.
base::Result<std::string> pinnedServerPubWith(std::string_view pin, std::string_view server_key);

// This machine's public address from the build-time echo service (5 s,
// at most 64 bytes, trimmed, must parse as an IPv4 or IPv6 address), or
// empty on any failure.
std::string currentPublicIP();
// The same from a given echo URL. Exposed for tests.
std::string currentPublicIPFrom(const std::string& url);

// What an enrollment depends on besides the control plane; the defaults
// are the real machine's. Tests replace parts.
struct Env {
  std::string data_dir;  // where "creds.dat" and "state.json" live
  std::function<std::map<std::string, std::vector<int64_t>>()> service_ports;
  std::function<std::string()> hostname;
  std::function<std::string()> fingerprint;
  std::function<std::string()> public_ip;
  std::function<int64_t()> now;
  std::string pin;
  std::string agent_version;
  // Carries the enrollment requests; none: a client with a 30 s limit.
  std::optional<platform::HttpClient> http;
};
// The data directory (the executable's directory, "." when unknown), the
// detected service ports, the host name, the fingerprint, the public
// address, the wall clock, the build-time pin and version.
Env DefaultEnv();

// What a successful enrollment wrote.
struct Outcome {
  std::string AgentID;
  int64_t PolicyVersion = 0;
  // The ban entries appended to "state.json", in order (for a running
  // service that hands them to its engine at once).
  std::vector<state::BanEntry> Restored;
};

// Enrolls with `token` and writes the results. Errors: "enroll: %w" for
// a refused control-plane address (checkControlPlaneURL, nothing is sent)
// and for the exchange, "enroll: server returned no credential", "enroll: %w" for
// the pin, "seal credentials: %w", "persist policy/state: %w". Logs
// "enrolled as %s (policy v%d, %d restored bans)" on success.
base::Error runEnrollment(const std::string& token, const std::string& override_url,
                          const base::Logf& logf);
base::Result<Outcome> runEnrollmentWith(const Env& env, const std::string& token,
                                        const std::string& override_url, const base::Logf& logf);

// Exchanges `claim_id` (trimmed) for a token ("resolve claim: %w" on
// failure), then enrolls with it.
base::Error runClaimEnrollment(const std::string& claim_id, const std::string& override_url,
                               const base::Logf& logf);
base::Result<Outcome> runClaimEnrollmentWith(const Env& env, const std::string& claim_id,
                                             const std::string& override_url,
                                             const base::Logf& logf);

}  // namespace kestrom::enroll
