// The split between the shared HTTP client (http.cpp: checks, the overall
// timeout, body cap and header parsing) and each build's transport
// (http_posix.cpp over libcurl, http_win.cpp over WinHTTP); not part of the
// facility's interface.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/http.h"

namespace kestrom::platform::http_internal {

// "no error" for an absolute http(s) URL with a host and without spaces,
// control characters or user information; an error naming the problem
// otherwise.
base::Error CheckURL(std::string_view url);

// "Get \"url\": <cause>", keeping `cause` in the chain.
base::Error TransportError(const HttpRequest& req, const base::Error& cause);

// Redirects followed at most when a client follows them.
inline constexpr long kMaxRedirects = 10;

// "BrakmorKestrom/<version>", the User-Agent of every request.
std::string UserAgent();

// Appends `data` to the response's body up to `cap` bytes in all. False
// when it did not fit: the body then holds the first `cap` bytes, is
// marked truncated, and the transport drops the rest of the answer.
bool AppendBody(HttpResponse& response, std::string_view data, size_t cap);

// The header of one "Name: value" line, both parts trimmed; nothing for a
// line without a colon.
std::optional<HttpHeader> ParseHeaderLine(std::string_view line);

// Implemented by each build's transport:

// The transport state a client and its copies share.
std::shared_ptr<HttpClient::Impl> NewImpl(const HttpOptions& options);

// Sends `req` (its URL already checked) and reads the answer. `ctx` already
// carries the client's overall timeout; its end aborts the exchange at once.
base::Result<HttpResponse> Exchange(HttpClient::Impl& impl, const base::Context& ctx,
                                    const HttpRequest& req, const HttpOptions& options);

}  // namespace kestrom::platform::http_internal
