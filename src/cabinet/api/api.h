// The agents' API: every endpoint an agent calls, as the cabinet answers
// it.
//
//   POST /enroll/claim        claim id -> a fresh one-time token
//   POST /enroll              token + machine facts -> agent id, key, server key, policy
//   POST /v1/heartbeat        long poll: held until a command, a lifecycle or
//                             configuration change is due, or HoldTime passed
//   GET  /v1/policy           the agent's effective policy
//   GET  /v1/reputation       ranges banned by enough agents of the fleet lately
//   GET  /v1/global-blocklist the operator's blocklist
//   POST /v1/events           gzip JSON events; fleet range bans in the answer
//   GET  /v1/update-manifest  the newest published build
//   GET  /releases/<sha256>/kestrom.exe   a published build (no credentials)
//   GET  /ip                  the caller's address as plain text
//
// Every "/v1/" request must carry a known, unrevoked agent id and its key
// (401 otherwise; an unknown id and a wrong key get the same answer, so
// nobody learns which ids exist), a timestamp within MaxSkewSeconds of the server's clock
// (400) and a nonce not seen from that agent within the window (401, a
// replay). Every 2xx "/v1/" answer is a JSON object that also names the
// agent, the request's nonce and the server's time (wire/binding.h), and
// is signed over its exact bytes ("X-Signature", standard Base64).
//
// Operator pause: a "pause" command also pauses the agent at the cabinet
// until its end, so every answer meanwhile says paused; when it ends the
// answer says active again. A suspension ends the same way: reactivation
// says active once, so the pause the suspension caused on the agent does
// not outlive it. Otherwise the answer mirrors the pause state the agent
// reports, so a local pause on the server is never undone by the cabinet.
//
// Uploads: a gzip body may inflate to max_inflated_bytes (about what
// max_events_per_batch events of the largest legal size take); it is
// decoded as it is read and refused at the first event past the cap. Each
// agent has an event budget (per hour and per day, the settings
// "events_per_hour" and "events_per_day"); an upload past it is answered
// 429 and stores nothing. Reported ranges wider than an agent bans (/24,
// /64) are refused and never reach the consensus.
//
// Enrollment: a machine fingerprint the cabinet knows never revokes the
// agent that has it. An enrollment that proves the old agent's key
// replaces it (revoked, its ranges restored); one that does not gets a new
// agent beside it, and the operator is told (log line and notice).
//
// Store failures are answered 503 with a fixed text; the details go to
// the cabinet's log only.
//
// Thread-safety: Handle is called concurrently from the server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cabinet/api/signer.h"
#include "cabinet/http/types.h"
#include "cabinet/store/store.h"
#include "engine/policy.h"

namespace kestrom::cabinet {

struct ApiOptions {
  // Where agents download published builds: "https://host:port".
  std::string public_url;
  base::Duration hold_time = std::chrono::seconds(25);
  int64_t max_skew_seconds = 300;
  size_t max_json_bytes = 1 << 20;
  // The compressed body of an event upload, allowed (AgentAPI::BodyLimit)
  // only once the request's agent id and key check out.
  size_t max_upload_bytes = 8 << 20;
  size_t max_inflated_bytes = 12 << 20;
  size_t max_events_per_batch = 20000;
  // Enrollment requests per address and minute, on this node (held in
  // memory, so a flood costs the store nothing) and across all nodes
  // (counted in the store).
  int64_t enroll_per_minute = 20;
  std::function<int64_t()> now;  // absent: the wall clock
  // Tells the operator of a happening the panel shows (such as a second
  // agent enrolled for a known machine): an action name and its detail.
  // Absent: the log line only.
  std::function<void(const std::string& action, const std::string& detail)> notice;
};

// Reads the reputation rule from the store's settings (defaults when
// unset).
ReputationRule LoadReputationRule(Store& store);

// Reads the per-agent event budget from the store's settings (defaults
// when unset or not a positive number).
EventBudget LoadEventBudget(Store& store);

// The 503 answer for a failure of the store: a fixed text, the error
// logged on the server with `where` (what was being done).
Response StoreUnavailable(std::string_view where, const base::Error& err);

// The default policy from the store's "policy" setting, or the built-in
// default.
engine::Policy DefaultPolicyOf(Store& store);
// The policy an agent runs: its override, else the default.
engine::Policy EffectivePolicy(Store& store, const AgentRecord& agent);
// The configuration hash of a policy: SHA-256 of its compact JSON, in hex.
std::string ConfigHash(const engine::Policy& p);

// A fresh secret (agent key, token, claim id): `prefix` and 48 hex digits.
std::string NewSecret(const std::string& prefix);
// SHA-256 of text, hexadecimal: how tokens and claim ids are stored.
std::string HashSecret(const std::string& secret);

class AgentAPI : public Handler {
 public:
  AgentAPI(std::shared_ptr<Store> store, std::shared_ptr<Signer> signer, ApiOptions opts);
  Outcome Handle(const Request& req) override;
  // An event upload of a known, unrevoked agent whose key matches may be
  // up to ApiOptions.max_upload_bytes; nothing else is widened.
  size_t BodyLimit(const Request& head) override;

 private:
  int64_t Now() const;
  Response Enroll(const Request& req);
  Response Claim(const Request& req);
  Outcome V1(const Request& req);
  Outcome Heartbeat(const Request& req, const AgentRecord& agent, const std::string& nonce);
  Response Events(const Request& req, const AgentRecord& agent, const std::string& nonce);
  Response Release(const Request& req);
  // The answer of a held or quick heartbeat, or none when nothing is due
  // and `final` is false.
  std::optional<Response> HeartbeatAnswer(const std::string& agent_id, const std::string& nonce,
                                          const std::string& reported_hash, bool reported_paused,
                                          bool final);
  // Signs a 2xx "/v1/" answer bound to the request.
  Response Signed(base::Json body, const std::string& agent_id, const std::string& nonce);
  bool AllowEnrollment(const std::string& remote);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Signer> signer_;
  const ApiOptions opts_;

  std::mutex mu_;
  // Enrollment attempts per address in the current minute.
  std::map<std::string, int64_t> enroll_counts_;  // Guarded by mu_.
  int64_t enroll_minute_ = 0;                     // Guarded by mu_.
  // The build last downloaded, checked against its digest when read.
  std::string release_sha_;                              // Guarded by mu_.
  std::shared_ptr<const std::string> release_bytes_;    // Guarded by mu_.
  // Held while a build is read from the store and checked.
  std::mutex release_load_mu_;
};

}  // namespace kestrom::cabinet
