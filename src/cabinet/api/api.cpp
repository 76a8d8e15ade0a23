#include "cabinet/api/api.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/format.h"
#include "base/util.h"
#include "base/version.h"
#include "cabinet/http/gzip.h"
#include "cabinet/log/log.h"
#include "engine/ranges.h"
#include "platform/crypto/crypto.h"
#include "wire/binding.h"
#include "wire/enrollment.h"
#include "wire/events.h"
#include "wire/feeds.h"
#include "wire/heartbeat.h"

namespace kestrom::cabinet {

namespace {

constexpr int64_t kMaxCommandsPerAnswer = 100;
constexpr size_t kMaxFieldBytes = 256;
constexpr size_t kMaxBinaryBytes = 128u << 20;
// The one answer to an unknown agent id and to a wrong key.
constexpr char kBadCredentials[] = "unknown agent or wrong key";

// Equal texts, compared without stopping at the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool IsHexNonce(std::string_view s) {
  if (s.size() < 16 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

std::string Clip(std::string s) {
  if (s.size() > kMaxFieldBytes) s.resize(kMaxFieldBytes);
  return s;
}

base::Result<base::Json> ParseBody(std::string_view body, size_t max) {
  if (body.size() > max) return base::Error::New("request body too large");
  return base::ParseJson(body);
}

std::string KeyHash(const std::string& salt_hex, const std::string& key) {
  std::string salt = base::HexDecode(salt_hex).value_or("");
  return base::HexEncode(platform::Sha256(salt + key));
}

std::string PortsJson(const std::map<std::string, std::vector<int64_t>>& ports) {
  base::Json j = base::Json::object();
  for (const auto& [service, list] : ports) j[Clip(service)] = list;
  return base::DumpCompact(j);
}

// Reads a positive whole-number setting into `out`; unset, unreadable or
// not positive leaves it.
void ReadPositiveSetting(Store& store, const char* key, int64_t& out) {
  auto v = store.GetSetting(key);
  if (!v.ok() || !v.value()) return;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.value()->c_str(), &end, 10);
  if (end != v.value()->c_str() && *end == '\0' && errno == 0 && n > 0) out = n;
}

}  // namespace

ReputationRule LoadReputationRule(Store& store) {
  ReputationRule rule;
  ReadPositiveSetting(store, "reputation_min_agents", rule.MinAgents);
  ReadPositiveSetting(store, "reputation_days", rule.Days);
  return rule;
}

EventBudget LoadEventBudget(Store& store) {
  EventBudget b;
  ReadPositiveSetting(store, "events_per_hour", b.PerHour);
  ReadPositiveSetting(store, "events_per_day", b.PerDay);
  return b;
}

Response StoreUnavailable(std::string_view where, const base::Error& err) {
  log::Error("store unavailable", {{"during", std::string(where)}, {"error", err.message()}});
  return ErrorResponse(503, "store unavailable");
}

engine::Policy DefaultPolicyOf(Store& store) {
  auto text = store.GetSetting("policy");
  if (text.ok() && text.value()) {
    auto doc = base::ParseJson(*text.value());
    if (doc.ok()) {
      auto p = engine::PolicyFromJson(doc.value());
      if (p.ok()) return p.value();
    }
  }
  return engine::DefaultPolicy();
}

engine::Policy EffectivePolicy(Store& store, const AgentRecord& agent) {
  if (!agent.PolicyOverride.empty()) {
    auto doc = base::ParseJson(agent.PolicyOverride);
    if (doc.ok()) {
      auto p = engine::PolicyFromJson(doc.value());
      if (p.ok()) return p.value();
    }
  }
  return DefaultPolicyOf(store);
}

std::string ConfigHash(const engine::Policy& p) {
  return base::HexEncode(platform::Sha256(base::DumpCompact(engine::PolicyToJson(p))));
}

std::string NewSecret(const std::string& prefix) {
  return prefix + base::HexEncode(base::RandomBytes(24));
}

std::string HashSecret(const std::string& secret) {
  return base::HexEncode(platform::Sha256(secret));
}

AgentAPI::AgentAPI(std::shared_ptr<Store> store, std::shared_ptr<Signer> signer, ApiOptions opts)
    : store_(std::move(store)), signer_(std::move(signer)), opts_(std::move(opts)) {}

int64_t AgentAPI::Now() const { return opts_.now ? opts_.now() : base::NowUnix(); }

Outcome AgentAPI::Handle(const Request& req) {
  if (req.path == "/ip" && req.method == "GET") {
    Response r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = req.remote + "\n";
    return r;
  }
  if (req.path == "/healthz" && req.method == "GET") {
    Response r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "ok\n";
    return r;
  }
  if (req.path == "/enroll" || req.path == "/enroll/claim") {
    if (req.method != "POST") return ErrorResponse(405, "method not allowed");
    if (!AllowEnrollment(req.remote)) return ErrorResponse(429, "too many enrollment attempts");
    // The same limit across every node sharing the store: a guesser
    // spreading attempts over the nodes gains nothing.
    auto fleet_count = store_->CountAttempt("enroll " + LimitKey(req.remote), Now() / 60);
    if (!fleet_count.ok()) return StoreUnavailable("enrollment limit", fleet_count.error());
    if (fleet_count.value() > opts_.enroll_per_minute) {
      return ErrorResponse(429, "too many enrollment attempts");
    }
    return req.path == "/enroll" ? Enroll(req) : Claim(req);
  }
  if (req.path.starts_with("/v1/")) return V1(req);
  if (req.path.starts_with("/releases/") && req.method == "GET") return Release(req);
  return ErrorResponse(404, "not found");
}

size_t AgentAPI::BodyLimit(const Request& head) {
  if (head.method != "POST" || head.path != "/v1/events") return 0;
  const std::string id = head.Header("X-Agent-Id");
  const std::string key = head.Header("X-Agent-Key");
  if (id.empty() || key.empty()) return 0;
  auto found = store_->GetAgent(id);
  if (!found.ok() || !found.value()) return 0;
  const AgentRecord& agent = *found.value();
  if (!ConstantTimeEqual(KeyHash(agent.KeySalt, key), agent.KeyHash)) return 0;
  if (agent.Lifecycle == kLifecycleRevoked) return 0;
  return opts_.max_upload_bytes;
}

bool AgentAPI::AllowEnrollment(const std::string& remote) {
  const int64_t minute = Now() / 60;
  std::lock_guard<std::mutex> lock(mu_);
  if (minute != enroll_minute_) {
    enroll_counts_.clear();
    enroll_minute_ = minute;
  }
  // An IPv6 client holds a whole /64: counted per /64.
  return ++enroll_counts_[LimitKey(remote)] <= opts_.enroll_per_minute;
}

Response AgentAPI::Claim(const Request& req) {
  auto doc = ParseBody(req.body, opts_.max_json_bytes);
  if (!doc.ok()) return ErrorResponse(400, "bad request body");
  std::string claim_id;
  base::JsonReader r(doc.value());
  r.String("claim_id", claim_id);
  claim_id = std::string(base::TrimSpace(claim_id));
  if (!r.error().ok() || claim_id.empty()) return ErrorResponse(400, "claim_id required");
  const int64_t now = Now();
  const std::string token = NewSecret("bkt_");
  TokenRecord t{HashSecret(token), 1, now + 600, now, "from claim"};
  base::Error err = store_->RedeemClaim(HashSecret(claim_id), t, now);
  if (!err.ok()) {
    if (err.message().find("store:") == 0) return StoreUnavailable("claim", err);
    log::Warn("claim refused", {{"from", req.remote}, {"reason", err.message()}});
    return ErrorResponse(401, err.message());
  }
  base::Json j = base::Json::object();
  j["token"] = token;
  Response res;
  res.body = base::DumpCompact(j);
  return res;
}

Response AgentAPI::Enroll(const Request& req) {
  auto doc = ParseBody(req.body, opts_.max_json_bytes);
  if (!doc.ok()) return ErrorResponse(400, "bad request body");
  auto er = wire::EnrollRequestFromJson(doc.value());
  if (!er.ok()) return ErrorResponse(400, er.error().message());
  const std::string token(base::TrimSpace(er->Token));
  if (token.empty()) return ErrorResponse(401, "enrollment token required");
  const int64_t now = Now();
  AgentRecord a;
  a.ID = "ag-" + base::HexEncode(base::RandomBytes(8));
  const std::string key = base::HexEncode(base::RandomBytes(32));
  a.KeySalt = base::HexEncode(base::RandomBytes(16));
  a.KeyHash = KeyHash(a.KeySalt, key);
  a.Hostname = Clip(er->Hostname);
  a.OSVersion = Clip(er->OSVersion);
  a.AgentVersion = Clip(er->AgentVersion);
  a.MachineFP = Clip(er->MachineFP);
  a.ServicePorts = PortsJson(er->ServicePorts);
  a.AdminIP = Clip(er->AdminIP);
  a.LastAddr = req.remote;
  // The agent this host was, when the request proves it: its id and key,
  // unrevoked, with the same machine fingerprint.
  std::string replaces;
  if (!er->PreviousAgentID.empty() && !a.MachineFP.empty()) {
    auto old = store_->GetAgent(Clip(er->PreviousAgentID));
    if (!old.ok()) return StoreUnavailable("enrollment", old.error());
    const bool proven = old.value() && old.value()->Lifecycle != kLifecycleRevoked &&
                        old.value()->MachineFP == a.MachineFP &&
                        ConstantTimeEqual(KeyHash(old.value()->KeySalt, er->PreviousAgentKey),
                                          old.value()->KeyHash);
    if (proven) {
      replaces = old.value()->ID;
    } else {
      log::Warn("enrollment proof refused",
                {{"previous_agent", Clip(er->PreviousAgentID)}, {"from", req.remote}});
    }
  }
  auto outcome = store_->Enroll(HashSecret(token), a, now, replaces);
  if (!outcome.ok()) {
    const std::string& m = outcome.error().message();
    if (m.find("store:") == 0) return StoreUnavailable("enrollment", outcome.error());
    log::Warn("enrollment refused", {{"from", req.remote}, {"reason", m}});
    return ErrorResponse(401, m);
  }
  if (!replaces.empty()) {
    log::Info("agent re-enrolled",
              {{"agent", a.ID}, {"replaced", replaces}, {"host", a.Hostname}, {"from", req.remote}});
    log::Info("agent revoked", {{"agent", replaces}, {"reason", "replaced by " + a.ID}});
  } else {
    log::Info("agent enrolled", {{"agent", a.ID}, {"host", a.Hostname}, {"from", req.remote}});
  }
  std::vector<std::string> others;
  for (const std::string& id : outcome->SameMachine) {
    if (id != replaces) others.push_back(id);
  }
  if (!others.empty()) {
    // A cloned server, or a host enrolled again without its old key: both
    // stay, and the operator decides.
    std::string list;
    for (const std::string& id : others) list += (list.empty() ? "" : ", ") + id;
    log::Warn("machine enrolled twice",
              {{"agent", a.ID}, {"same_machine", list}, {"host", a.Hostname}, {"from", req.remote}});
    if (opts_.notice) {
      opts_.notice("enroll-same-machine",
                   a.ID + " (" + a.Hostname + ") reports the machine fingerprint of " + list +
                       "; none was revoked");
    }
  }
  wire::EnrollResponse res;
  res.AgentID = a.ID;
  res.AgentKey = key;
  res.Policy = EffectivePolicy(*store_, a);
  res.ServerPub = signer_->PublicKeyHex();
  res.RestoreBans = outcome->RestoreBans;
  Response out;
  out.body = base::DumpCompact(wire::EnrollResponseToJson(res));
  return out;
}

Response AgentAPI::Signed(base::Json body, const std::string& agent_id, const std::string& nonce) {
  wire::BindAnswer(body, agent_id, nonce, Now());
  Response r;
  r.body = base::DumpCompact(body);
  auto sig = signer_->Sign(r.body);
  if (!sig.ok()) return ErrorResponse(500, "cannot sign the answer");
  r.headers.emplace_back("X-Signature", base::Base64Encode(sig.value()));
  return r;
}

Outcome AgentAPI::V1(const Request& req) {
  const std::string version = req.Header("X-Protocol-Version");
  if (!version.empty() && version != "1") return ErrorResponse(400, "unsupported protocol version");
  const std::string id = req.Header("X-Agent-Id");
  const std::string key = req.Header("X-Agent-Key");
  if (id.empty() || key.empty()) return ErrorResponse(401, "agent credentials required");
  auto found = store_->GetAgent(id);
  if (!found.ok()) return StoreUnavailable("agent lookup", found.error());
  // An unknown id and a wrong key are answered alike (and cost a key hash
  // alike): the answer tells nobody which agent ids exist.
  const AgentRecord unknown{.KeySalt = "00", .KeyHash = ""};
  const AgentRecord& agent = found.value() ? *found.value() : unknown;
  const bool key_ok = ConstantTimeEqual(KeyHash(agent.KeySalt, key), agent.KeyHash);
  if (!found.value() || !key_ok) return ErrorResponse(401, kBadCredentials);
  if (agent.Lifecycle == kLifecycleRevoked) return ErrorResponse(401, "agent revoked");
  const int64_t now = Now();
  const std::string ts_text = req.Header("X-Timestamp");
  char* end = nullptr;
  long long ts = std::strtoll(ts_text.c_str(), &end, 10);
  if (ts_text.empty() || *end != '\0') return ErrorResponse(400, "X-Timestamp required");
  if (ts > now + opts_.max_skew_seconds || ts < now - opts_.max_skew_seconds) {
    return ErrorResponse(400, "request time outside the allowed window; check the agent's clock");
  }
  const std::string nonce = req.Header("X-Nonce");
  if (!IsHexNonce(nonce)) return ErrorResponse(400, "X-Nonce required");
  auto fresh = store_->RememberNonce(id, nonce, now, now - 2 * opts_.max_skew_seconds);
  if (!fresh.ok()) return StoreUnavailable("nonce", fresh.error());
  if (!fresh.value()) return ErrorResponse(401, "replayed request");

  if (req.path == "/v1/heartbeat" && req.method == "POST") return Heartbeat(req, agent, nonce);
  if (req.path == "/v1/events" && req.method == "POST") return Events(req, agent, nonce);
  if (req.method != "GET") return ErrorResponse(405, "method not allowed");
  if (req.path == "/v1/policy") {
    return Signed(engine::PolicyToJson(EffectivePolicy(*store_, agent)), id, nonce);
  }
  if (req.path == "/v1/reputation") {
    auto ranges = store_->Reputation(now, LoadReputationRule(*store_));
    if (!ranges.ok()) return StoreUnavailable("reputation", ranges.error());
    wire::ReputationFeed feed;
    for (const auto& r : ranges.value()) {
      feed.Reputation.push_back({r.CIDR, static_cast<double>(r.Agents)});
    }
    return Signed(wire::ReputationFeedToJson(feed), id, nonce);
  }
  if (req.path == "/v1/global-blocklist") {
    auto blocks = store_->ListBlocks();
    if (!blocks.ok()) return StoreUnavailable("global blocklist", blocks.error());
    std::vector<std::string> cidrs;
    for (const auto& b : blocks.value()) cidrs.push_back(b.CIDR);
    return Signed(wire::CIDRListToJson(cidrs), id, nonce);
  }
  if (req.path == "/v1/update-manifest") {
    auto releases = store_->ListReleases();
    if (!releases.ok()) return StoreUnavailable("update manifest", releases.error());
    wire::UpdateManifest m;
    const ReleaseRecord* best = nullptr;
    for (const auto& r : releases.value()) {
      if (best == nullptr || base::compareVersions(r.Version, best->Version) > 0) best = &r;
    }
    if (best != nullptr) {
      m.Version = best->Version;
      m.URL = opts_.public_url + "/releases/" + best->SHA256 + "/kestrom.exe";
      m.SHA256 = best->SHA256;
    }
    return Signed(wire::UpdateManifestToJson(m), id, nonce);
  }
  return ErrorResponse(404, "not found");
}

Outcome AgentAPI::Heartbeat(const Request& req, const AgentRecord& agent,
                            const std::string& nonce) {
  auto doc = ParseBody(req.body, opts_.max_json_bytes);
  if (!doc.ok()) return ErrorResponse(400, "bad request body");
  auto hb = wire::DecodeHeartbeatRequest(doc.value());
  if (!hb.ok()) return ErrorResponse(400, hb.error().message());
  if (!hb->AgentID.empty() && hb->AgentID != agent.ID) {
    return ErrorResponse(400, "agent_id does not match X-Agent-Id");
  }
  if (hb->Acked.size() > 1000) return ErrorResponse(413, "too many acknowledgements");
  HeartbeatFacts facts;
  facts.AgentVersion = Clip(hb->AgentVersion);
  facts.ServicePorts = PortsJson(hb->ServicePorts);
  facts.ConfigHash = Clip(hb->ConfigHash);
  facts.PolicyVersion = hb->PolicyVersion;
  facts.Paused = hb->Paused;
  facts.Acked = hb->Acked;
  facts.Addr = req.remote;
  // Bounded by the decoder (lines and their length), so a rogue agent
  // cannot grow its record.
  if (hb->ProtectionHealth) {
    facts.Protection = base::DumpCompact(wire::ProtectionToJson(*hb->ProtectionHealth));
  }
  if (base::Error err = store_->RecordHeartbeat(agent.ID, facts, Now()); !err.ok()) {
    return StoreUnavailable("heartbeat", err);
  }
  const std::string id = agent.ID;
  const std::string hash = hb->ConfigHash;
  const bool paused = hb->Paused;
  if (!hb->LongPoll) {
    return *HeartbeatAnswer(id, nonce, hash, paused, true);
  }
  if (auto now = HeartbeatAnswer(id, nonce, hash, paused, false)) return *now;
  Hold hold;
  hold.agent_id = id;
  hold.deadline = base::Clock::now() + opts_.hold_time;
  // An operator pause that ends while the request is held is told at its
  // end, not up to a hold later.
  if (agent.PausedUntil > Now()) {
    auto until = base::Clock::now() + std::chrono::seconds(agent.PausedUntil - Now() + 1);
    hold.deadline = std::min(hold.deadline, until);
  }
  hold.check = [this, id, nonce, hash, paused](bool final) {
    return HeartbeatAnswer(id, nonce, hash, paused, final);
  };
  return hold;
}

std::optional<Response> AgentAPI::HeartbeatAnswer(const std::string& agent_id,
                                                  const std::string& nonce,
                                                  const std::string& reported_hash,
                                                  bool reported_paused, bool final) {
  auto found = store_->GetAgent(agent_id);
  if (!found.ok()) return StoreUnavailable("heartbeat answer", found.error());
  if (!found.value()) return ErrorResponse(401, kBadCredentials);
  const AgentRecord& agent = *found.value();
  if (agent.Lifecycle == kLifecycleRevoked) return ErrorResponse(401, "agent revoked");
  auto pending = store_->Pending(agent_id, kMaxCommandsPerAnswer);
  if (!pending.ok()) return StoreUnavailable("heartbeat answer", pending.error());
  const int64_t now = Now();
  const engine::Policy policy = EffectivePolicy(*store_, agent);
  wire::HeartbeatResponse res;
  res.PolicyVersion = policy.Version;
  res.ConfigHash = ConfigHash(policy);
  for (const auto& c : pending.value()) res.Commands.push_back({c.ID, c.Type, c.Payload});
  res.Suspended = agent.Lifecycle == kLifecycleSuspended;
  // An operator pause rules while it lasts; after it (or without one) the
  // agent's own state stands, except that an ended operator pause says
  // active once so the agent comes back.
  if (agent.PausedUntil > now) {
    res.Paused = true;
  } else if (agent.PausedUntil == 0) {
    res.Paused = reported_paused;
  }
  res.Plan = agent.Plan;
  const bool due = !res.Commands.empty() || res.ConfigHash != reported_hash ||
                   res.IsActive() == reported_paused;
  if (!due && !final) return std::nullopt;
  return Signed(wire::HeartbeatResponseToJson(res), agent_id, nonce);
}

Response AgentAPI::Events(const Request& req, const AgentRecord& agent, const std::string& nonce) {
  auto refuse = [&](int status, const std::string& why) {
    log::Warn("upload refused", {{"agent", agent.ID}, {"from", req.remote}, {"reason", why}});
    return ErrorResponse(status, why);
  };
  std::string inflated;
  std::string_view text;
  if (base::ToLowerASCII(req.Header("Content-Encoding")) == "gzip") {
    // Refused before anything is decoded once it inflates past the
    // largest legal upload.
    auto out = Gunzip(req.body, opts_.max_inflated_bytes);
    if (!out.ok()) return refuse(413, out.error().message());
    inflated = std::move(out.value());
    text = inflated;
  } else {
    if (req.body.size() > opts_.max_json_bytes) return refuse(413, "request body too large");
    text = req.body;
  }
  bool too_many = false;
  auto batch = wire::DecodeEventBatchText(text, opts_.max_events_per_batch, &too_many);
  if (too_many) return refuse(413, "too many events in one upload");
  if (!batch.ok()) return refuse(400, batch.error().message());
  std::vector<wire::EventItem> items;
  items.reserve(batch->Events.size());
  size_t too_wide = 0;
  for (auto& e : batch->Events) {
    if (e.UUID.empty() || e.UUID.size() > 64) continue;
    e.IP = Clip(e.IP);
    // Only canonical ranges are kept: they feed other agents' firewalls.
    // No agent bans wider than /24 or /64: a wider report is refused.
    if (!e.CIDR.empty()) {
      std::optional<engine::Net> n = engine::parseNet(e.CIDR);
      if (!n) continue;
      if (!engine::ReportedRangeAllowed(*n)) {
        ++too_wide;
        continue;
      }
      e.CIDR = n->String();
    }
    e.Service = Clip(e.Service);
    e.Reason = Clip(e.Reason);
    items.push_back(std::move(e));
  }
  if (too_wide > 0) {
    log::Warn("reported ranges refused",
              {{"agent", agent.ID},
               {"from", req.remote},
               {"count", std::to_string(too_wide)},
               {"reason", "wider than an agent bans (/24, /64)"}});
  }
  const int64_t now = Now();
  if (!items.empty()) {
    auto within = store_->ChargeEvents(agent.ID, static_cast<int64_t>(items.size()), now,
                                       LoadEventBudget(*store_));
    if (!within.ok()) return StoreUnavailable("event budget", within.error());
    if (!within.value()) {
      // The hour's allowance comes back at the next hour.
      Response r = refuse(429, "over the agent's event budget; try again later");
      r.headers.emplace_back("Retry-After", std::to_string(3600 - ((now % 3600) + 3600) % 3600));
      return r;
    }
  }
  auto bans = store_->IngestEvents(agent.ID, items, now, LoadReputationRule(*store_));
  if (!bans.ok()) return StoreUnavailable("event upload", bans.error());
  wire::EventBatchResponse res;
  res.BanCIDRs = std::move(bans.value());
  return Signed(wire::EventBatchResponseToJson(res), agent.ID, nonce);
}

Response AgentAPI::Release(const Request& req) {
  std::vector<std::string> parts = base::Split(req.path, "/");
  // "", "releases", sha, name
  if (parts.size() != 4) return ErrorResponse(404, "not found");
  const std::string& sha = parts[2];
  const bool is_digest = sha.size() == 64 && std::all_of(sha.begin(), sha.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!is_digest) return ErrorResponse(404, "not found");
  auto cached = [&]() -> std::optional<Response> {
    std::lock_guard<std::mutex> lock(mu_);
    if (release_sha_ != sha || release_bytes_ == nullptr) return std::nullopt;
    Response res;
    res.content_type = "application/octet-stream";
    res.shared_body = release_bytes_;
    return res;
  };
  if (auto hit = cached()) return *hit;
  // One load at a time: when the fleet asks for a new build at once, the
  // first request reads and checks it and the others then find it kept,
  // instead of every worker holding a copy of its own.
  std::lock_guard<std::mutex> loading(release_load_mu_);
  if (auto hit = cached()) return *hit;
  auto releases = store_->ListReleases();
  if (!releases.ok()) return StoreUnavailable("release download", releases.error());
  const ReleaseRecord* rec = nullptr;
  for (const auto& r : releases.value()) {
    if (r.SHA256 == sha) rec = &r;
  }
  if (rec == nullptr) return ErrorResponse(404, "not found");
  // The bytes from the store (any node published them), or from the file
  // of a build recorded before the store kept bytes.
  auto stored = store_->ReleaseBytes(sha);
  if (!stored.ok()) {
    log::Error("store unavailable", {{"during", "release download"}, {"error", stored.error().message()}});
    return ErrorResponse(503, "release unavailable");
  }
  std::string bytes;
  if (stored->has_value()) {
    bytes = std::move(**stored);
  } else {
    if (rec->Path.empty()) return ErrorResponse(500, "release unavailable");
    std::ifstream f(rec->Path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    bytes = ss.str();
    if (!f) return ErrorResponse(500, "release unavailable");
  }
  // Never hand out bytes that are not the published build: a damaged or
  // cut-off copy is an error, whatever its source.
  if (bytes.size() > kMaxBinaryBytes || base::HexEncode(platform::Sha256(bytes)) != sha) {
    return ErrorResponse(500, "release damaged");
  }
  // The checked build is kept for the next download (the fleet fetches the
  // same one); a newer one takes its place. Every answer sends this one
  // copy.
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  {
    std::lock_guard<std::mutex> lock(mu_);
    release_sha_ = sha;
    release_bytes_ = kept;
  }
  Response res;
  res.content_type = "application/octet-stream";
  res.shared_body = std::move(kept);
  return res;
}

}  // namespace kestrom::cabinet
