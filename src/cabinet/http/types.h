// What the HTTP layer hands the cabinet's handlers and takes back: plain
// records, so the endpoints are written and tested without the network.
//
// A handler answers a request at once (Response) or holds it (Hold): the
// server then calls `check` whenever the agent's waiter is woken and once
// the deadline has passed (`final` true, when it must answer); a held
// request costs a timer and a socket, no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"

namespace kestrom::cabinet {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", or empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as received (still compressed when so sent)
  std::string remote;  // the peer's address text

  // The first value of a header (name compared case-insensitively), or
  // empty.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // A large read-only body shared by every answer that sends it (a
  // published build): when set, it is sent instead of `body`, streamed
  // from this one copy, and counts toward the server's bound on
  // concurrent downloads.
  std::shared_ptr<const std::string> shared_body;

  // The bytes sent: the shared body when there is one, else `body`.
  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : body; }
};

struct Hold {
  std::string agent_id;
  base::Clock::time_point deadline;
  std::function<std::optional<Response>(bool final)> check;
};

using Outcome = std::variant<Response, Hold>;

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the server's worker threads, concurrently; may block on the
  // store (the network threads never call it).
  virtual Outcome Handle(const Request& req) = 0;
  // Called on a worker thread with a request's header (its body still
  // unread) when the body announced is larger than the server's cap for
  // its method and path: a larger cap for this request, or 0 for the
  // server's own. Lets an authenticated upload through without raising
  // the cap for anyone else.
  virtual size_t BodyLimit(const Request& head) {
    (void)head;
    return 0;
  }
};

// Passes requests to a handler set later (once the bound port is known);
// until then it answers 503.
class ForwardingHandler : public Handler {
 public:
  void Set(std::shared_ptr<Handler> h) {
    std::lock_guard<std::mutex> lock(mu_);
    h_ = std::move(h);
  }
  Outcome Handle(const Request& req) override;
  size_t BodyLimit(const Request& head) override;

 private:
  std::mutex mu_;
  std::shared_ptr<Handler> h_;  // Guarded by mu_.
};

// A JSON error answer {"error": text}.
Response ErrorResponse(int status, const std::string& text);

// A 503 answer asking the client to come back after `seconds`.
Response BusyResponse(const std::string& text, int seconds = 1);

// The key under which per-client limits (connections, enrollments,
// logins) count an address: an IPv4 address as itself (an IPv4-mapped
// IPv6 address as its IPv4 address), an IPv6 address as its /64 ("2001:db8:1:2::/64"),
// since one IPv6 client holds a whole /64. Text that is no address is
// returned as given.
std::string LimitKey(std::string_view address);

}  // namespace kestrom::cabinet
