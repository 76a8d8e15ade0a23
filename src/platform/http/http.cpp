// Parts of the HTTP client shared by both implementations.
#include "platform/http/http.h"

#include "base/format.h"
#include "base/util.h"
#include "build_settings.h"
#include "platform/http/http_internal.h"

namespace kestrom::platform {

HttpClient::HttpClient(HttpOptions options) : impl_(http_internal::NewImpl(options)), options_(options) {}

HttpClient HttpClient::WithOptions(HttpOptions options) const { return HttpClient(impl_, options); }

base::Result<HttpResponse> HttpClient::Do(const base::Context& parent,
                                          const HttpRequest& req) const {
  if (base::Error err = http_internal::CheckURL(req.url); !err.ok()) return err;
  base::Context ctx = parent;
  base::CancelFunc cancel_timeout = [] {};
  if (options_.timeout.count() > 0) std::tie(ctx, cancel_timeout) = base::WithTimeout(parent, options_.timeout);
  struct CallOnExit {
    base::CancelFunc& f;
    ~CallOnExit() { f(); }
  } release_timeout{cancel_timeout};
  if (ctx.Done()) return http_internal::TransportError(req, ctx.Err());
  return http_internal::Exchange(*impl_, ctx, req, options_);
}

std::string HttpResponse::Header(std::string_view name) const {
  std::string want = base::ToLowerASCII(name);
  for (const HttpHeader& h : headers) {
    if (base::ToLowerASCII(h.name) == want) return h.value;
  }
  return "";
}

std::string HttpMethodLabel(std::string_view method) {
  std::string label = base::ToLowerASCII(method);
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

namespace http_internal {

base::Error CheckURL(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return base::Errorf("parse %q: missing protocol scheme", url);
  }
  std::string scheme = base::ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("unsupported protocol scheme %q", scheme);
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in the URL are never sent; a host is required.
  if (authority.find('@') != std::string_view::npos) {
    return base::Errorf("parse %q: user information in URL is not supported", url);
  }
  if (authority.empty() || authority[0] == ':') return base::Errorf("parse %q: no host in URL", url);
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return base::Errorf("parse %q: invalid character in URL", url);
    }
  }
  return base::Error();
}

base::Error TransportError(const HttpRequest& req, const base::Error& cause) {
  return base::Errorf("%s %q: %w", HttpMethodLabel(req.method), req.url, cause);
}

std::string UserAgent() { return std::string("BrakmorKestrom/") + build::kVersion; }

bool AppendBody(HttpResponse& response, std::string_view data, size_t cap) {
  const size_t room = cap - response.body.size();
  if (data.size() > room) {
    response.body.append(data.substr(0, room));
    response.truncated = true;
    return false;
  }
  response.body.append(data);
  return true;
}

std::optional<HttpHeader> ParseHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HttpHeader{std::string(base::TrimSpace(line.substr(0, colon))),
                    std::string(base::TrimSpace(line.substr(colon + 1)))};
}

}  // namespace http_internal
}  // namespace kestrom::platform
