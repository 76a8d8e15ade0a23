#include "cabinet/http/types.h"

#include "base/json.h"
#include "base/netip.h"
#include "base/util.h"

namespace kestrom::cabinet {

std::string Request::Header(std::string_view name) const {
  const std::string want = base::ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (base::ToLowerASCII(k) == want) return v;
  }
  return "";
}

Response ErrorResponse(int status, const std::string& text) {
  base::Json j = base::Json::object();
  j["error"] = text;
  Response r;
  r.status = status;
  r.body = base::DumpCompact(j);
  return r;
}

Response BusyResponse(const std::string& text, int seconds) {
  Response r = ErrorResponse(503, text);
  r.headers.emplace_back("Retry-After", std::to_string(seconds));
  return r;
}

std::string LimitKey(std::string_view address) {
  // A link-local peer's zone ("%eth0") names the interface, not the
  // client.
  auto a = base::IPAddr::Parse(address.substr(0, address.find('%')));
  if (!a) return std::string(address);
  const base::IPAddr ip = a->Unmap();
  if (ip.is4()) return ip.String();
  return ip.Masked(64).String() + "/64";
}

Outcome ForwardingHandler::Handle(const Request& req) {
  std::shared_ptr<Handler> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = h_;
  }
  if (!h) return ErrorResponse(503, "starting");
  return h->Handle(req);
}

size_t ForwardingHandler::BodyLimit(const Request& head) {
  std::shared_ptr<Handler> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = h_;
  }
  return h ? h->BodyLimit(head) : 0;
}

}  // namespace kestrom::cabinet
