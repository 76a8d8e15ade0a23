// Parts of the HTTP client shared by both implementations.
#include "platform/http.h"

#include "base/format.h"
#include "base/util.h"
#include "platform/http_internal.h"

namespace kestrom::platform {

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

}  // namespace http_internal
}  // namespace kestrom::platform
