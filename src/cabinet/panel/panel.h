// The operator panel: its pages (one embedded single-page front end) and
// the JSON API under "/api/" the pages and scripts use.
//
// Who may call: an operator's session (a cookie that is HttpOnly, Secure
// and SameSite=Strict, its token kept in the store only as a SHA-256
// digest) or an operator API token ("Authorization: Bearer kpt_...").
// Every change made with a session must carry the session's CSRF token in
// "X-CSRF-Token"; tokens sent by a script in a header need none, since a
// browser never sends them by itself. Viewers may read; every change needs
// an administrator (403 otherwise), checked here for every call.
//
// Logins are limited per account and address and per address (a window
// of failures, then a growing delay); while an attempt must wait the
// answer is 429 with the wait in "Retry-After". Every change goes through
// the operations layer (cabinet/ops), which checks, audits and queues it.
//
// Live: GET /api/stream is an event stream (text/event-stream). It holds
// the request until something changes (an agent's heartbeat, enrollment or
// upload, or an operator's change), answers the changes after the
// "Last-Event-ID" it was given and ends; the browser's EventSource asks
// again at once, so a change reaches open pages within a moment.
//
// Every answer carries a strict Content-Security-Policy (scripts and styles
// from the cabinet only, nothing inline), so text from agents that reaches
// a page can never run there; the pages also render it as text only.
//
// Thread-safety: Handle is called concurrently from the server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/context.h"
#include "cabinet/http/types.h"
#include "cabinet/hub/hub.h"
#include "cabinet/ops/ops.h"
#include "cabinet/panel/passwords.h"
#include "cabinet/store/panel_store.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {

struct PanelOptions {
  // The address agents use ("--server" of the install command lines).
  std::string public_url;
  int64_t session_seconds = 12 * 3600;
  // Login limits: failures within the window are counted per account and
  // address, and per address (an IPv6 address by its /64). Past the free
  // ones each attempt waits: the base delay, doubled for each further
  // failure, at most the window.
  int64_t login_window_seconds = 900;
  int64_t max_account_failures = 5;
  int64_t max_address_failures = 20;
  int64_t login_base_delay_seconds = 15;
  PasswordCost password_cost;
  base::Duration stream_hold = std::chrono::seconds(20);
  size_t max_json_bytes = 256 * 1024;
  std::function<int64_t()> now;  // absent: the wall clock
};

// The hub key the event stream's held requests wait on.
inline constexpr char kPanelWaiter[] = "\x01panel";

// The agents' API paths; everything else is the panel's.
bool IsAgentPath(const std::string& path);

class Panel : public Handler {
 public:
  Panel(std::shared_ptr<Store> store, std::shared_ptr<PanelStore> panel, Hub* hub, PanelOptions opts);
  Outcome Handle(const Request& req) override;
  // An administrator's upload of a build may be up to 128 MiB.
  size_t BodyLimit(const Request& head) override;

  // Something open pages should hear of: kind "agent" (with its id) or
  // "fleet". Wakes the held event streams.
  void Changed(const std::string& kind, const std::string& agent);

  // When no operator exists: a one-time secret for the setup link (made
  // once; empty when operators exist).
  std::string SetupSecret();

 private:
  struct Caller;
  int64_t Now() const;
  // The operator behind a request (session or API token; a change with a
  // session must carry its CSRF token), or the error answer.
  std::variant<Caller, Response> Authenticate(const Request& req);
  Response Route(const Request& req);
  Response Api(const Request& req, const std::string& path);
  Outcome Stream(const Request& req);
  Response Page(const Request& req);

  Response Login(const Request& req);
  Response Setup(const Request& req);
  Response Fleet(const Caller& c, const Request& req);
  Response Chart(const Request& req);
  Response AgentDetail(const std::string& id);
  Response AgentAction(const Caller& c, const std::string& id, const Request& req);
  Response PolicyGet(const Request& req);
  Response PolicyPut(const Caller& c, const Request& req);
  Response Blocklist(const Caller& c, const Request& req);
  Response Reputation(const Caller& c, const Request& req);
  // "/api/consensus": GET the ranges and the blocks; DELETE {"cidr"} drops
  // a range. "/api/consensus/blocks": POST {"cidr", "note"} blocks a range,
  // DELETE {"cidr"} lifts the block.
  Response Consensus(const Caller& c, const Request& req, const std::string& sub);
  Response Enrollment(const Caller& c, const Request& req);
  Response Releases(const Caller& c, const Request& req, const std::string& rest);
  std::string MsiFileName() const;
  Response Tokens(const Caller& c, const Request& req, const std::string& rest);
  Response Operators(const Caller& c, const Request& req, const std::string& rest);
  Response Password(const Caller& c, const Request& req);
  Response FleetBans(const Caller& c, const Request& req);
  Response EnrollmentTokens(const Caller& c, const Request& req, const std::string& rest);
  int64_t LoginDelay(int64_t over) const;
  const std::string& DummyHash();

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<PanelStore> panel_;
  Hub* const hub_;
  const PanelOptions opts_;

  Operations ops_;
  std::once_flag dummy_once_;
  std::string dummy_hash_;  // written once under dummy_once_

  std::mutex mu_;
  struct Change {
    int64_t seq;
    std::string kind;
    std::string agent;
  };
  std::deque<Change> changes_;   // Guarded by mu_; the newest few hundred.
  int64_t seq_ = 0;              // Guarded by mu_.
  std::string setup_hash_;       // Guarded by mu_; SHA-256 of the setup secret.
  bool setup_made_ = false;      // Guarded by mu_.
};

// Routes the agents' paths to `agents` and the rest to `panel`, and tells
// the panel when an agent reported (heartbeat, upload, enrollment).
class CabinetRouter : public Handler {
 public:
  CabinetRouter(std::shared_ptr<Handler> agents, std::shared_ptr<Panel> panel)
      : agents_(std::move(agents)), panel_(std::move(panel)) {}
  Outcome Handle(const Request& req) override;
  size_t BodyLimit(const Request& head) override;

 private:
  const std::shared_ptr<Handler> agents_;
  const std::shared_ptr<Panel> panel_;
};

}  // namespace kestrom::cabinet
