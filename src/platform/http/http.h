// A small HTTP(S) client: one request, one answer, bound to a Context.
//
// Each request is sent with its method, URL, headers (in the given order)
// and optional body; the answer's status, headers and body come back. The
// body is read up to a cap; what lies beyond is discarded and the
// connection dropped, so a hostile server cannot make the agent buffer
// more than the cap. TLS uses the system's trust store (WinHTTP's defaults
// on Windows, the system CA bundle with libcurl elsewhere); proxies follow
// the platform's default (WinHTTP's configured proxy; libcurl's proxy
// environment variables).
//
// Limits: the Context bounds the whole exchange (its deadline and its
// cancellation abort an in-flight request at once, also while connecting
// or reading); HttpOptions::timeout adds an overall limit per request.
// Redirects are not followed unless HttpOptions::follow_redirects is set.
//
// Errors read like "Get \"https://host/path\": <cause>" and wrap the cause:
// the Context's error when it ended the request (Canceled() or
// DeadlineExceeded(), recognisable with Error::Is), DeadlineExceeded() for
// the overall timeout as well, otherwise the transport's own message. A URL
// that is not an absolute http(s) URL fails before anything is sent. A
// status outside 2xx is not an error here.
//
// Thread-safety: an HttpClient is immutable after construction and may be
// used from many threads at once; copies share the underlying connection
// machinery.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrom::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  // An absolute "http://" or "https://" URL.
  std::string url;
  // Sent in this order, after the transport's own (Host, Content-Length).
  // A name given twice is sent twice; callers replace values themselves.
  std::vector<HttpHeader> headers;
  // Absent: the request has no body.
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  // The answer's headers in the order received (the final answer's only).
  std::vector<HttpHeader> headers;
  // At most HttpOptions::max_body bytes.
  std::string body;
  // True when the server sent more than max_body bytes.
  bool truncated = false;

  // The first value of the header `name` (compared case-insensitively), or
  // empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpOptions {
  // Overall limit of one request, from its start to the end of its body.
  // Zero: none; only the Context bounds the request.
  base::Duration timeout{0};
  // The most body bytes read.
  size_t max_body = 4 << 20;
  // Follow up to 10 redirects (http and https only). Off for API calls.
  bool follow_redirects = false;
  // For downloads on behalf of the logged-on user (the app window): the
  // user's own proxy settings. Windows: WinHTTP's automatic proxy (Windows
  // 8.1 on: WPAD, the user's script and named proxy), and where that mode
  // is missing the named proxy of the user's Internet settings. Elsewhere
  // the environment's proxy, as always.
  bool user_proxy = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  // A client with other options that shares this one's connection
  // machinery.
  HttpClient WithOptions(HttpOptions options) const;
  const HttpOptions& options() const { return options_; }

  // Sends `req` and reads the answer. Blocks until the answer's body is
  // read (or cut at the cap), the Context ends, the timeout passes or the
  // transport fails.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) const;

  struct Impl;

 private:
  HttpClient(std::shared_ptr<Impl> impl, HttpOptions options)
      : impl_(std::move(impl)), options_(options) {}
  std::shared_ptr<Impl> impl_;
  HttpOptions options_;
};

// "Get", "Post", ... : the method as it opens a transport error's text.
std::string HttpMethodLabel(std::string_view method);

}  // namespace kestrom::platform
