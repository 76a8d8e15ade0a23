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
  // Called on the server's threads, concurrently.
  virtual Outcome Handle(const Request& req) = 0;
  // Called with a request's header (its body still unread): a larger body
  // cap for this request, or 0 for the server's own. Lets an authenticated
  // upload through without raising the cap for anyone else.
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

}  // namespace kestrom::cabinet
