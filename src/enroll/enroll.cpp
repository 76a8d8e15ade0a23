#include "enroll/enroll.h"


#include "base/netip.h"
#include "base/util.h"
#include "build_settings.h"
#include "engine/ranges.h"
#include "machineid/machineid.h"
#include "platform/files/paths.h"
#include "platform/system/env_vars.h"
#include "platform/system/host.h"
#include "ports/ports.h"
#include "secret/secret.h"

namespace kestrom::enroll {

namespace {

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

platform::HttpClient EnrollHTTPClient(const Env& env) {
  if (env.http) return *env.http;
  platform::HttpOptions opts;
  opts.timeout = kEnrollTimeout;
  return platform::HttpClient(opts);
}

// Reads the first JSON value of `text`; what follows it is not looked at.
base::Result<base::Json> ParseFirstValue(const std::string& text) {
  base::Result<base::Json> value = base::ParseFirstJson(text);
  if (!value.ok()) return base::Errorf("decode answer: %w", value.error());
  return value;
}

}  // namespace

EnrollClient::EnrollClient(platform::HttpClient hc, std::string base_url)
    : hc_(std::move(hc)), base_url_(std::move(base_url)) {
  platform::HttpOptions opts = hc_.options();
  opts.max_body = kMaxEnrollAnswerBytes;
  opts.follow_redirects = false;
  hc_ = hc_.WithOptions(opts);
}

base::Error EnrollClient::post(const base::Context& ctx, std::string_view path,
                               const base::Json& in,
                               const std::function<base::Error(const base::Json&)>& out) const {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"X-Protocol-Version", "1"}};
  req.body = base::DumpCompact(in);
  base::Result<platform::HttpResponse> res = hc_.Do(ctx, req);
  if (!res.ok()) return res.error();
  if (res->status < 200 || res->status > 299) return base::Errorf("enroll status %d", res->status);
  base::Result<base::Json> value = ParseFirstValue(res->body);
  if (!value.ok()) return value.error();
  return out(value.value());
}

base::Result<std::string> EnrollClient::Claim(const base::Context& ctx,
                                              const std::string& claim_id) const {
  ClaimResponse answer;
  base::Error err = post(ctx, "/enroll/claim", base::Json{{"claim_id", claim_id}},
                         [&](const base::Json& j) {
                           base::JsonReader r(j);
                           r.String("token", answer.Token);
                           return r.error();
                         });
  if (!err.ok()) return err;
  if (answer.Token.empty()) return base::Error::New("empty enrollment token");
  return answer.Token;
}

base::Result<EnrollResponse> EnrollClient::Enroll(const base::Context& ctx,
                                                  const EnrollRequest& req) const {
  if (req.Token.empty()) return base::Error::New("enrollment token required");
  EnrollResponse answer;
  base::Error err = post(ctx, "/enroll", EnrollRequestToJson(req), [&](const base::Json& j) {
    base::Result<EnrollResponse> r = EnrollResponseFromJson(j);
    if (!r.ok()) return r.error();
    answer = std::move(r.value());
    return base::Error();
  });
  if (!err.ok()) return err;
  return answer;
}

std::string controlPlaneURL(std::string_view override_url) {
  if (!override_url.empty()) return TrimTrailingSlashes(override_url);
  std::optional<std::string> env = platform::GetEnv(kServerEnvVar);
  if (env && !env->empty()) return TrimTrailingSlashes(*env);
  return build::kControlPlaneURL;
}

namespace {

// The host of an "http://" URL is a loopback address or "localhost".
bool IsLoopbackHTTP(std::string_view url) {
  static constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      base::ToLowerASCII(url.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information would hide the real host ("http://127.0.0.1@host").
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (base::HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (base::ToLowerASCII(host) == "localhost") return true;
  std::optional<base::IPAddr> ip = base::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace

#if defined(KESTROM_TEST_BUILD) && KESTROM_TEST_BUILD
const bool kLoopbackHTTPAllowed = true;
#else
const bool kLoopbackHTTPAllowed = false;
#endif

base::Error checkControlPlaneURL(std::string_view url, std::string_view pin) {
  return checkControlPlaneURLWith(url, pin, kLoopbackHTTPAllowed);
}

base::Error checkControlPlaneURLWith(std::string_view url, std::string_view pin,
                                     bool loopback_http) {
  if (!normalizeHexKey(pin).empty()) return {};
  static constexpr std::string_view kHTTPS = "https://";
  if (url.size() > kHTTPS.size() && base::ToLowerASCII(url.substr(0, kHTTPS.size())) == kHTTPS) {
    return {};
  }
  if (loopback_http && IsLoopbackHTTP(url)) return {};
  return base::Errorf("control-plane address %q is not https and no server key is pinned", url);
}

std::string normalizeHexKey(std::string_view text) {
  return base::ToLowerASCII(base::TrimSpace(text));
}

base::Result<std::string> pinnedServerPubWith(std::string_view pin_text,
                                              std::string_view server_key) {
  std::string pin = normalizeHexKey(pin_text);
  std::string got = normalizeHexKey(server_key);
  if (pin.empty()) return std::string(server_key);
  // Constant time: the lengths first, then every byte without stopping at
  // the first difference.
  bool equal = pin.size() == got.size();
  if (equal) {
    unsigned char diff = 0;
    for (size_t i = 0; i < pin.size(); ++i) {
      diff |= static_cast<unsigned char>(pin[i] ^ got[i]);
    }
    equal = diff == 0;
  }
  if (!equal) return base::Error::New(kPinMismatch);
  return pin;
}

base::Result<std::string> pinnedServerPub(std::string_view server_key) {
  return pinnedServerPubWith(build::kServerPubPin, server_key);
}

std::string currentPublicIPFrom(const std::string& url) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kPublicIPTimeout);
  platform::HttpOptions opts;
  opts.max_body = kPublicIPMaxBytes;
  opts.follow_redirects = true;
  platform::HttpRequest req;
  req.url = url;
  base::Result<platform::HttpResponse> res = platform::HttpClient(opts).Do(ctx, req);
  cancel();
  if (!res.ok()) return "";
  std::string text(base::TrimSpace(res->body));
  return base::IPAddr::Parse(text).has_value() ? text : "";
}

std::string currentPublicIP() { return currentPublicIPFrom(build::kPublicIPURL); }

Env DefaultEnv() {
  Env env;
  env.data_dir = platform::ExecutableDir();
  if (env.data_dir.empty()) env.data_dir = ".";
  env.service_ports = [] { return ports::servicePortsMap(); };
  env.hostname = [] { return platform::HostName(); };
  env.fingerprint = [] { return machineid::Fingerprint(); };
  env.public_ip = [] { return currentPublicIP(); };
  env.now = [] { return base::NowUnix(); };
  env.pin = build::kServerPubPin;
  env.agent_version = build::kVersion;
  return env;
}

base::Result<Outcome> runEnrollmentWith(const Env& env, const std::string& token,
                                        const std::string& override_url, const base::Logf& logf) {
  std::string base_url = controlPlaneURL(override_url);
  if (base::Error err = checkControlPlaneURL(base_url, env.pin); !err.ok()) {
    return base::Errorf("enroll: %w", err);
  }
  std::string trimmed(base::TrimSpace(token));
  // An empty token needs no machine facts (and no public-address lookup):
  // it fails the same way the enrollment client would fail it.
  if (trimmed.empty()) {
    return base::Errorf("enroll: %w", base::Error::New("enrollment token required"));
  }

  EnrollRequest req;
  req.Token = trimmed;
  req.Hostname = env.hostname ? env.hostname() : "";
  req.OSVersion = "windows";
  req.Arch = "amd64";
  req.AgentVersion = env.agent_version;
  req.MachineFP = env.fingerprint ? env.fingerprint() : "";
  if (env.service_ports) req.ServicePorts = env.service_ports();
  if (req.ServicePorts.empty()) req.ServicePorts = {{"rdp", {3389}}};
  req.AdminIP = env.public_ip ? env.public_ip() : "";
  // Enrolled before with this control plane on this machine: the old
  // credentials prove which agent this host was, so the control plane
  // replaces it instead of keeping both. They go only to the control plane
  // they belong to, which knows the key already.
  {
    secret::Store old_store(platform::JoinPath(env.data_dir, secret::kCredsFileName));
    auto old = old_store.Load();
    if (old.ok() && !old->AgentID.empty() && !old->AgentKey.empty() && old->BaseURL == base_url &&
        !req.MachineFP.empty() && old->MachineFP == req.MachineFP) {
      req.PreviousAgentID = old->AgentID;
      req.PreviousAgentKey = old->AgentKey;
    }
  }

  auto [ctx, cancel] = base::WithTimeout(base::Context(), kEnrollTimeout);
  EnrollClient client(EnrollHTTPClient(env), base_url);
  base::Result<EnrollResponse> answer = client.Enroll(ctx, req);
  cancel();
  if (!answer.ok()) return base::Errorf("enroll: %w", answer.error());
  const EnrollResponse& resp = answer.value();
  if (resp.AgentID.empty() || resp.AgentKey.empty()) {
    return base::Error::New("enroll: server returned no credential");
  }
  base::Result<std::string> key = pinnedServerPubWith(env.pin, resp.ServerPub);
  if (!key.ok()) return base::Errorf("enroll: %w", key.error());

  secret::Creds creds;
  creds.AgentID = resp.AgentID;
  creds.AgentKey = resp.AgentKey;
  creds.BaseURL = base_url;
  creds.ServerPubHex = key.value();
  creds.MachineFP = req.MachineFP;
  secret::Store creds_store(platform::JoinPath(env.data_dir, secret::kCredsFileName));
  if (base::Error err = creds_store.Save(creds); !err.ok()) {
    return base::Errorf("seal credentials: %w", err);
  }

  Outcome outcome;
  outcome.AgentID = resp.AgentID;
  outcome.PolicyVersion = resp.Policy.Version;
  const int64_t now = env.now ? env.now() : base::NowUnix();
  // One load-modify-save, so a periodic write of the running service
  // cannot slip in between and drop the policy or the restored bans.
  state::Store state_store(platform::JoinPath(env.data_dir, state::kFileName));
  base::Error saved = state_store.Update(
      state::IfDamaged::kReplace,
      [&](state::Snapshot& snap) {
        snap.Policy = resp.Policy;
        snap.PolicyVersion = resp.Policy.Version;
        std::vector<state::BanEntry> bans = snap.Bans.value_or(std::vector<state::BanEntry>{});
        auto known = [&bans](const std::string& cidr) {
          for (const state::BanEntry& b : bans) {
            if (b.CIDR == cidr) return true;
          }
          return false;
        };
        outcome.Restored.clear();
        for (const std::string& cidr : resp.RestoreBans.value_or(std::vector<std::string>{})) {
          // Also skips a range named twice in the answer, so it is not
          // banned (and escalated) twice at the next start.
          if (cidr.empty() || known(cidr)) continue;
          // Nothing from the control plane may close a port to whole
          // blocks of the internet.
          if (auto n = engine::parseNet(cidr); n && !engine::ServerRangeAllowed(*n)) {
            logf("enrollment: refused restored range %s: wider than /%d (IPv4) or /%d (IPv6)",
                 cidr, engine::kWidestServerPrefix4, engine::kWidestServerPrefix6);
            continue;
          }
          state::BanEntry entry{cidr, "rdp", now, 0};
          bans.push_back(entry);
          outcome.Restored.push_back(std::move(entry));
        }
        snap.Bans = std::move(bans);
        return true;
      },
      logf);
  if (!saved.ok()) return base::Errorf("persist policy/state: %w", saved);

  size_t received = resp.RestoreBans ? resp.RestoreBans->size() : 0;
  logf("enrolled as %s (policy v%d, %d restored bans)", resp.AgentID, resp.Policy.Version, received);
  return outcome;
}

base::Error runEnrollment(const std::string& token, const std::string& override_url,
                          const base::Logf& logf) {
  base::Result<Outcome> r = runEnrollmentWith(DefaultEnv(), token, override_url, logf);
  return r.ok() ? base::Error() : r.error();
}

base::Result<Outcome> runClaimEnrollmentWith(const Env& env, const std::string& claim_id,
                                             const std::string& override_url,
                                             const base::Logf& logf) {
  std::string base_url = controlPlaneURL(override_url);
  if (base::Error err = checkControlPlaneURL(base_url, env.pin); !err.ok()) {
    return base::Errorf("resolve claim: %w", err);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kEnrollTimeout);
  EnrollClient client(EnrollHTTPClient(env), base_url);
  base::Result<std::string> token = client.Claim(ctx, std::string(base::TrimSpace(claim_id)));
  cancel();
  if (!token.ok()) return base::Errorf("resolve claim: %w", token.error());
  return runEnrollmentWith(env, token.value(), override_url, logf);
}

base::Error runClaimEnrollment(const std::string& claim_id, const std::string& override_url,
                               const base::Logf& logf) {
  base::Result<Outcome> r = runClaimEnrollmentWith(DefaultEnv(), claim_id, override_url, logf);
  return r.ok() ? base::Error() : r.error();
}

}  // namespace kestrom::enroll
