#include "transport/transport.h"

#include <zlib.h>

#include "base/format.h"
#include "base/util.h"
#include "platform/crypto/crypto.h"
#include "wire/binding.h"

namespace kestrom::transport {

namespace {

// Sets a header, replacing the value of an earlier one with the same name
// (compared case-insensitively) in place.
void SetHeader(std::vector<platform::HttpHeader>& headers, std::string_view name,
               std::string_view value) {
  std::string key = base::ToLowerASCII(name);
  for (platform::HttpHeader& h : headers) {
    if (base::ToLowerASCII(h.name) == key) {
      h.value = std::string(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::string(value)});
}

// Runs a decoder, containing anything it throws.
base::Error RunDecoder(const Decoder& out, const base::Json& answer) {
  try {
    return out(answer);
  } catch (const std::exception& e) {
    return base::Errorf("decode answer: %s", e.what());
  }
}

base::Error ReadCIDRList(base::JsonReader& r, std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  r.StringList(key, list);
  if (list) out.insert(out.end(), list->begin(), list->end());
  return r.error();
}

}  // namespace

std::string StatusError::String() const {
  if (Body.empty()) return base::Sprintf("server status %d", Code);
  return base::Sprintf("server status %d: %s", Code, Body);
}

base::Error NewStatusError(int64_t code, std::string body) {
  StatusError se{code, std::move(body)};
  std::string text = se.String();
  return base::Error::WithDetail(std::move(text), std::move(se));
}

bool IsAuthRejected(const base::Error& err) {
  // Every StatusError in the chain counts, not only the outermost: Find
  // from each node on reaches the next one inwards.
  for (base::Error e = err; !e.ok(); e = e.cause()) {
    const StatusError* se = e.Find<StatusError>();
    if (se == nullptr) return false;
    if (se->Code == 401 || se->Code == 403) return true;
  }
  return false;
}

base::Error verifySig(std::string_view key, std::string_view body, std::string_view signature) {
  if (signature.empty()) return base::Error::New("missing server signature");
  std::optional<std::string> sig = base::Base64Decode(signature);
  if (!sig) return base::Error::New("illegal base64 data in server signature");
  if (!platform::Ed25519Verify(key, body, *sig).ok()) return base::Error::New("bad server signature");
  return base::Error();
}

VerifyFunc Ed25519Verifier(std::string key) {
  return [key = std::move(key)](std::string_view body, std::string_view signature) {
    return verifySig(key, body, signature);
  };
}

base::Result<std::string> GzipJSON(const base::Json& in) {
  std::string text = base::DumpCompact(in) + "\n";
  z_stream zs = {};
  // 16 + 15 window bits: a gzip wrapper around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error::New("gzip: cannot start the compressor");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(text.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Errorf("gzip: compression failed (%d)", rc);
  out.resize(written);
  return out;
}

Client::Client(std::optional<platform::HttpClient> hc, std::string baseURL, std::string agentID,
               std::string agentKey)
    : hc_(hc ? *hc : platform::HttpClient(platform::HttpOptions{kDefaultRequestTimeout})),
      baseURL_(std::move(baseURL)),
      agentID_(std::move(agentID)),
      agentKey_(std::move(agentKey)) {}

base::Error Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                       std::string_view content_type, const Headers& extra,
                       const std::optional<std::string>& body, const Decoder& out) const {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.body = body;
  SetHeader(req.headers, "X-Protocol-Version", "1");
  SetHeader(req.headers, "X-Agent-Id", agentID_);
  if (!agentKey_.empty()) SetHeader(req.headers, "X-Agent-Key", agentKey_);
  SetHeader(req.headers, "X-Timestamp", std::to_string(base::NowUnix()));
  const std::string nonce = base::RandomID();
  SetHeader(req.headers, "X-Nonce", nonce);
  if (!content_type.empty()) SetHeader(req.headers, "Content-Type", content_type);
  for (const auto& [name, value] : extra) SetHeader(req.headers, name, value);

  platform::HttpOptions opts = hc_.options();
  opts.max_body = kMaxAnswerBytes;
  opts.follow_redirects = false;
  base::Result<platform::HttpResponse> res = hc_.WithOptions(opts).Do(ctx, req);
  if (!res.ok()) return res.error();
  const platform::HttpResponse& answer = res.value();

  if (answer.status < 200 || answer.status > 299) return NewStatusError(answer.status, answer.body);
  // The signature is checked before anything of the body is looked at,
  // also when the body is empty.
  if (Verify) {
    base::Error err = Verify(answer.body, answer.Header("X-Signature"));
    // A signed answer that names its request (our cabinet's do) must name
    // this one: a recorded answer played back later is refused like a
    // forged one.
    if (err.ok()) err = wire::CheckAnswerBinding(answer.body, agentID_, nonce, base::NowUnix());
    if (!err.ok()) return base::Errorf("server signature verification failed: %w", err);
  }
  if (!out || base::TrimSpace(answer.body).empty()) return base::Error();
  base::Result<base::Json> doc = base::ParseJson(answer.body);
  if (!doc.ok()) return doc.error();
  return RunDecoder(out, doc.value());
}

base::Error Client::postJSON(const base::Context& ctx, std::string_view path, const base::Json& in,
                             const Decoder& out) const {
  return Do(ctx, "POST", path, "application/json", {}, base::DumpCompact(in), out);
}

base::Error Client::postGzipJSON(const base::Context& ctx, std::string_view path,
                                 const base::Json& in, const Decoder& out) const {
  base::Result<std::string> gz = GzipJSON(in);
  if (!gz.ok()) return gz.error();
  return Do(ctx, "POST", path, "application/json", {{"Content-Encoding", "gzip"}}, gz.value(), out);
}

base::Result<engine::Policy> Client::FetchPolicy(const base::Context& ctx) const {
  engine::Policy policy;
  base::Error err = Do(ctx, "GET", "/v1/policy", "", {}, std::nullopt, [&](const base::Json& j) {
    return engine::PolicyFromJson(j, &policy).error();
  });
  if (!err.ok()) return err;
  return policy;
}

base::Result<std::vector<std::string>> Client::FetchReputationFeed(const base::Context& ctx) const {
  std::vector<std::string> cidrs;
  base::Error err = Do(ctx, "GET", "/v1/reputation", "", {}, std::nullopt, [&](const base::Json& j) {
    base::JsonReader r(j);
    if (base::Error e = ReadCIDRList(r, "cidrs", cidrs); !e.ok()) return e;
    const base::Json* rep = r.Raw("reputation");
    if (rep == nullptr || rep->is_null()) return base::Error();
    if (!rep->is_array()) return base::Error::New("reputation: want a list");
    for (const base::Json& entry : *rep) {
      std::string cidr;
      base::JsonReader er(entry);
      er.String("cidr", cidr);
      double score = 0;  // read and not used
      er.Double("score", score);
      if (!er.error().ok()) return er.error();
      cidrs.push_back(std::move(cidr));
    }
    return base::Error();
  });
  if (!err.ok()) return err;
  return cidrs;
}

base::Result<std::vector<std::string>> Client::FetchGlobalBlocklist(const base::Context& ctx) const {
  std::vector<std::string> cidrs;
  base::Error err = Do(ctx, "GET", "/v1/global-blocklist", "", {}, std::nullopt,
                       [&](const base::Json& j) {
                         base::JsonReader r(j);
                         return ReadCIDRList(r, "cidrs", cidrs);
                       });
  if (!err.ok()) return err;
  return cidrs;
}

FetchedManifest Client::FetchUpdateManifest(const base::Context& ctx) const {
  FetchedManifest m;
  m.error = Do(ctx, "GET", "/v1/update-manifest", "", {}, std::nullopt, [&](const base::Json& j) {
    base::JsonReader r(j);
    r.String("version", m.Version);
    r.String("url", m.URL);
    r.String("sha256", m.SHA256);
    return r.error();
  });
  return m;
}

base::Result<std::string> Client::DownloadBinary(const base::Context& ctx,
                                                 const std::string& url) const {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"X-Protocol-Version", "1"}};
  platform::HttpOptions opts;
  opts.timeout = base::Duration(0);
  opts.max_body = kMaxBinaryBytes + 1;
  opts.follow_redirects = true;
  base::Result<platform::HttpResponse> res = hc_.WithOptions(opts).Do(ctx, req);
  if (!res.ok()) return res.error();
  platform::HttpResponse& answer = res.value();
  if (answer.status < 200 || answer.status > 299) {
    return base::Errorf("download %s: %w", url, NewStatusError(answer.status, ""));
  }
  if (answer.body.size() > kMaxBinaryBytes) {
    return base::Errorf("download %s: binary exceeds %d bytes", url, kMaxBinaryBytes);
  }
  return std::move(answer.body);
}

}  // namespace kestrom::transport
