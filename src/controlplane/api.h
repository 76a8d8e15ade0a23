// The control-plane calls the loop makes, as one small interface.
//
// The loop's production implementation wraps the signed request transport
// (transport::Client): every call carries the agent's identity headers,
// non-2xx answers come back as transport::StatusError (so
// transport::IsAuthRejected recognises a refusal through any wrapping),
// and, when the client verifies answers, a 2xx answer without a valid
// server signature fails before anything is decoded.
//
// Thread-safety: implementations are shared by the loop's tasks and must
// allow concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/policy.h"
#include "wire/feeds.h"

namespace kestrom::controlplane {

using wire::UpdateManifest;

class API {
 public:
  virtual ~API() = default;

  // True when answers are signature-checked (the credentials hold a valid
  // server key).
  virtual bool Verifies() const = 0;

  // POST of `in` as compact JSON (PostGzipJSON: gzip-compressed). A 2xx
  // answer with a body is decoded into *out; an empty body leaves it.
  virtual base::Error PostJSON(const base::Context& ctx, const std::string& path,
                               const base::Json& in, base::Json* out) = 0;
  virtual base::Error PostGzipJSON(const base::Context& ctx, const std::string& path,
                                   const base::Json& in, base::Json* out) = 0;

  virtual base::Result<engine::Policy> FetchPolicy(const base::Context& ctx) = 0;
  // "cidrs" followed by the "cidr" of every "reputation" entry, as received.
  virtual base::Result<std::vector<std::string>> FetchReputationFeed(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> FetchGlobalBlocklist(
      const base::Context& ctx) = 0;
  virtual base::Result<UpdateManifest> FetchUpdateManifest(const base::Context& ctx) = 0;
  // GET of an absolute URL without the agent's credentials.
  virtual base::Result<std::string> DownloadBinary(const base::Context& ctx,
                                                   const std::string& url) = 0;
};

// True when `err` (or anything it wraps) is a 401 or 403 answer.
bool IsAuthRejected(const base::Error& err);

}  // namespace kestrom::controlplane
