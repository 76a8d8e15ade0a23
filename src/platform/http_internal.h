// Helpers shared by http_posix.cpp and http_win.cpp; not part of the
// facility's interface.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/http.h"

namespace kestrom::platform::http_internal {

// "no error" for an absolute http(s) URL with a host and without spaces,
// control characters or user information; an error naming the problem
// otherwise.
base::Error CheckURL(std::string_view url);

// "Get \"url\": <cause>", keeping `cause` in the chain.
base::Error TransportError(const HttpRequest& req, const base::Error& cause);

// Redirects followed at most when a client follows them.
inline constexpr long kMaxRedirects = 10;

}  // namespace kestrom::platform::http_internal
