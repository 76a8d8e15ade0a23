#include "cabinet/panel/panel.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/util.h"
#include "base/version.h"
#include "build_settings.h"
#include "cabinet/api/api.h"
#include "cabinet/http/tls.h"
#include "cabinet/log/log.h"
#include "cabinet/panel/assets.h"
#include "cabinet/panel/consensus_ops.h"
#include "engine/policy.h"
#include "engine/ranges.h"
#include "platform/crypto/crypto.h"
#include "wire/feeds.h"
#include "wire/heartbeat.h"

namespace kestrom::cabinet {

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr char kCookie[] = "kestrom_panel";
// An agent whose last heartbeat began within this many seconds is online
// (a held heartbeat lasts up to 25 s, then the next one starts).
constexpr int64_t kOnlineSeconds = 90;
constexpr size_t kKeptChanges = 256;
constexpr size_t kMaxNote = 200;
constexpr size_t kMaxLabel = 100;
constexpr int64_t kMaxPauseMinutes = 7 * 24 * 60;
constexpr int64_t kTenYears = 10LL * 366 * 86400;
constexpr size_t kMaxReleaseBytes = 128u << 20;

// The services an agent protects (the names its policy and events use).
const std::set<std::string>& KnownServices() {
  static const std::set<std::string> names = {"rdp", "ftp", "mssql", "smb", "winrm"};
  return names;
}

const char kCSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

void Harden(Response& r) {
  r.headers.emplace_back("Content-Security-Policy", kCSP);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
}

Response JsonOK(const Json& j, int status = 200) {
  Response r;
  r.status = status;
  r.body = base::DumpCompact(j);
  return r;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string QueryParam(const std::string& query, const std::string& name) {
  for (const auto& part : base::Split(query, "&")) {
    const size_t eq = part.find('=');
    const std::string key = PercentDecode(part.substr(0, eq));
    if (key == name) return eq == std::string::npos ? std::string() : PercentDecode(part.substr(eq + 1));
  }
  return "";
}

std::string CookieValue(const Request& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (base::ToLowerASCII(k) != "cookie") continue;
    for (const auto& part : base::Split(v, ";")) {
      std::string p(base::TrimSpace(part));
      if (p.size() > name.size() && p.compare(0, name.size(), name) == 0 && p[name.size()] == '=') {
        return p.substr(name.size() + 1);
      }
    }
  }
  return "";
}

bool IsChange(const std::string& method) { return method != "GET" && method != "HEAD"; }

// Operator names: letters, digits and ._@- (1-64), so they read the same
// everywhere they are shown.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '-';
  });
}

// Printable text of at most `max` bytes with no control characters.
bool ValidText(const std::string& s, size_t max) {
  if (s.size() > max) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The canonical form of a range the operator typed, or "" when it is not
// one. Only the canonical form is accepted for stored ranges, so one range
// is never listed twice under two spellings.
std::string CanonicalRange(const std::string& text, bool require_canonical, std::string* err) {
  const std::string cidr = engine::HostCIDR(base::TrimSpace(text));
  if (cidr.empty()) {
    *err = base::Sprintf("%q is not an IP address or range", text);
    return "";
  }
  if (require_canonical && text.find('/') != std::string::npos && cidr != text) {
    *err = base::Sprintf("%q is not canonical; did you mean %s?", text, cidr);
    return "";
  }
  return cidr;
}

std::string StateOf(const AgentRecord& a, int64_t now) {
  if (a.Lifecycle == kLifecycleRevoked) return "revoked";
  if (a.Lifecycle == kLifecycleSuspended) return "suspended";
  if (a.PausedUntil > now || a.ReportedPaused) return "paused";
  return "active";
}

Json AgentJson(const AgentRecord& a, int64_t now, const AgentDayCounts& today) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["hostname"] = a.Hostname;
  j["os_version"] = a.OSVersion;
  j["version"] = a.AgentVersion;
  j["online"] = a.LastSeen != 0 && now - a.LastSeen <= kOnlineSeconds;
  j["last_seen"] = a.LastSeen;
  j["last_addr"] = a.LastAddr;
  j["enrolled_at"] = a.EnrolledAt;
  j["lifecycle"] = a.Lifecycle;
  j["state"] = StateOf(a, now);
  j["paused_until"] = a.PausedUntil > now ? a.PausedUntil : 0;
  j["reported_paused"] = a.ReportedPaused;
  j["plan"] = a.Plan;
  j["bans_today"] = today.Bans;
  j["attempts_today"] = today.Attempts;
  j["has_override"] = !a.PolicyOverride.empty();
  // What the agent last said of its protection (read back through the
  // wire record's bounds); null when it never said.
  j["protection"] = nullptr;
  if (!a.Protection.empty()) {
    if (auto parsed = base::ParseJson(a.Protection); parsed.ok()) {
      if (auto p = wire::DecodeProtection(*parsed); p.ok()) j["protection"] = wire::ProtectionToJson(*p);
    }
  }
  return j;
}

Json CommandJson(const CommandRecord& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["type"] = c.Type;
  auto payload = base::ParseJson(c.Payload);
  j["payload"] = c.Payload.empty() || !payload.ok() ? Json(nullptr) : payload.value();
  j["created_at"] = c.CreatedAt;
  j["acked_at"] = c.AckedAt;
  return j;
}

Json EventJson(const EventRecord& e) {
  Json j = Json::object();
  j["uuid"] = e.Item.UUID;
  j["agent"] = e.AgentID;
  j["kind"] = e.Item.Repeat ? "repeat" : "ban";
  j["ip"] = e.Item.IP;
  j["cidr"] = e.Item.CIDR;
  j["service"] = e.Item.Service;
  j["reason"] = e.Item.Reason;
  j["ts"] = e.Item.TSUnix;
  j["attempts"] = e.Item.Attempts;
  j["received_at"] = e.ReceivedAt;
  return j;
}

// Checks a policy the way the agent reads it, and the limits that keep it
// sane. Empty when it is fine.
std::string CheckPolicy(const engine::Policy& p) {
  if (p.Mode != engine::kModeSoft && p.Mode != engine::kModeStrict) {
    return base::Sprintf("mode %q is neither soft nor strict", p.Mode);
  }
  auto threshold = [](const engine::Threshold& t, const std::string& what) -> std::string {
    if (t.Attempts < 0 || t.Attempts > 1000) return what + ": attempts are 1 to 1000 (0: the default)";
    if (t.WindowSeconds < 0 || t.WindowSeconds > 7 * 86400) {
      return what + ": the window is 1 s to 7 days (0: the default)";
    }
    return "";
  };
  if (auto e = threshold(p.Threshold, "threshold"); !e.empty()) return e;
  if (p.PerService) {
    if (p.PerService->size() > KnownServices().size()) return "per_service: too many entries";
    for (const auto& [service, t] : *p.PerService) {
      if (!KnownServices().contains(service)) return base::Sprintf("per_service: unknown service %q", service);
      if (auto e = threshold(t, "per_service " + service); !e.empty()) return e;
    }
  }
  if (p.Services) {
    if (p.Services->size() > KnownServices().size()) return "services: too many entries";
    for (const auto& s : *p.Services) {
      if (!KnownServices().contains(s)) return base::Sprintf("services: unknown service %q", s);
    }
  }
  if (p.Escalation.DurationsSeconds) {
    if (p.Escalation.DurationsSeconds->size() > 32) return "escalation: at most 32 steps";
    for (int64_t d : *p.Escalation.DurationsSeconds) {
      if (d < 0 || d > kTenYears) return "escalation: each step is 0 (for ever) to ten years in seconds";
    }
  }
  if (p.Whitelist) {
    if (p.Whitelist->size() > 1000) return "whitelist: at most 1000 ranges";
    for (const auto& w : *p.Whitelist) {
      const std::string cidr = engine::HostCIDR(w);
      if (cidr.empty()) return base::Sprintf("whitelist: %q is not an IP address or range", w);
      if (w.find('/') != std::string::npos && cidr != w) {
        return base::Sprintf("whitelist: %q is not canonical; did you mean %s?", w, cidr);
      }
    }
  }
  if (p.AlwaysOn.ProtectedAccounts) {
    if (p.AlwaysOn.ProtectedAccounts->size() > 200) return "always_on: at most 200 accounts";
    for (const auto& a : *p.AlwaysOn.ProtectedAccounts) {
      if (a.empty() || !ValidText(a, 256)) return "always_on: an account name is 1 to 256 printable characters";
    }
  }
  return "";
}

std::string Retry(int64_t seconds) {
  const int64_t minutes = std::max<int64_t>(1, (seconds + 59) / 60);
  return base::Sprintf("%d minute%s", minutes, minutes == 1 ? "" : "s");
}

}  // namespace

bool IsAgentPath(const std::string& path) {
  return path == "/ip" || path == "/healthz" || path == "/enroll" || path == "/enroll/claim" ||
         path.starts_with("/v1/") || path.starts_with("/releases/");
}

struct Panel::Caller {
  std::string name;
  std::string role;
  std::string csrf;
  std::string session_hash;  // empty when an API token is used
  bool admin() const { return role == kRoleAdmin; }
};

Panel::Panel(std::shared_ptr<Store> store, std::shared_ptr<PanelStore> panel, Hub* hub, PanelOptions opts)
    : store_(std::move(store)), panel_(std::move(panel)), hub_(hub), opts_(std::move(opts)) {}

int64_t Panel::Now() const { return opts_.now ? opts_.now() : base::NowUnix(); }

void Panel::Changed(const std::string& kind, const std::string& agent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    changes_.push_back({++seq_, kind, agent});
    while (changes_.size() > kKeptChanges) changes_.pop_front();
  }
  if (hub_ != nullptr) hub_->Notify(kPanelWaiter);
}

std::string Panel::SetupSecret() {
  auto n = panel_->CountOperators();
  if (!n.ok() || n.value() > 0) return "";
  std::lock_guard<std::mutex> lock(mu_);
  if (setup_made_) return "";
  const std::string secret = NewSecret("kps_");
  setup_hash_ = HashSecret(secret);
  setup_made_ = true;
  return secret;
}

Outcome Panel::Handle(const Request& req) {
  if (req.path == "/api/stream" && req.method == "GET") return Stream(req);
  Response r = Route(req);
  Harden(r);
  return r;
}

Response Panel::Route(const Request& req) {
  if (req.path.starts_with("/api/")) return Api(req, req.path.substr(4));
  return Page(req);
}

Response Panel::Page(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return ErrorResponse(405, "method not allowed");
  const Asset* a = nullptr;
  if (req.path.starts_with("/assets/")) {
    a = FindAsset(req.path);
  } else {
    // Every page of the panel is the one front end, which routes by path.
    static const std::vector<std::string> pages = {"/", "/login", "/setup", "/fleet", "/policy",
                                                   "/blocklist", "/enrollment", "/releases", "/audit",
                                                   "/account", "/upgrade"};
    const bool known = std::find(pages.begin(), pages.end(), req.path) != pages.end() ||
                       (req.path.starts_with("/agents/") && req.path.size() < 200);
    if (known) a = FindAsset("/index.html");
  }
  if (a == nullptr) return ErrorResponse(404, "not found");
  Response r;
  r.content_type = std::string(a->content_type);
  r.body = std::string(a->body);
  return r;
}

std::variant<Panel::Caller, Response> Panel::Authenticate(const Request& req) {
  const int64_t now = Now();
  Caller c;
  const std::string auth = req.Header("Authorization");
  if (auth.starts_with("Bearer ")) {
    const std::string token(base::TrimSpace(auth.substr(7)));
    auto t = panel_->GetApiToken(HashSecret(token));
    if (!t.ok()) return ErrorResponse(503, t.error().message());
    if (!t.value()) return ErrorResponse(401, "unknown API token");
    auto op = panel_->GetOperator(t.value()->Operator);
    if (!op.ok()) return ErrorResponse(503, op.error().message());
    if (!op.value()) return ErrorResponse(401, "unknown API token");
    c.name = op.value()->Name;
    c.role = op.value()->Role;
  } else {
    const std::string cookie = CookieValue(req, kCookie);
    if (cookie.empty()) return ErrorResponse(401, "log in first");
    auto s = panel_->GetSession(HashSecret(cookie), now);
    if (!s.ok()) return ErrorResponse(503, s.error().message());
    if (!s.value()) return ErrorResponse(401, "your session has ended; log in again");
    auto op = panel_->GetOperator(s.value()->Operator);
    if (!op.ok()) return ErrorResponse(503, op.error().message());
    if (!op.value()) return ErrorResponse(401, "your session has ended; log in again");
    c.name = op.value()->Name;
    c.role = op.value()->Role;
    c.csrf = s.value()->CSRF;
    c.session_hash = s.value()->Hash;
    // A change made with the session's cookie must also carry its CSRF
    // token, which only the panel's own pages can read.
    if (IsChange(req.method) && !SameSecret(req.Header("X-CSRF-Token"), c.csrf)) {
      return ErrorResponse(403, "missing or wrong CSRF token; reload the page");
    }
  }
  return c;
}

size_t Panel::BodyLimit(const Request& head) {
  // Only an administrator's upload of a build gets past the server's usual
  // cap, decided before a byte of the body is read.
  if (head.method != "POST" || head.path != "/api/releases") return 0;
  auto who = Authenticate(head);
  if (!std::holds_alternative<Caller>(who) || !std::get<Caller>(who).admin()) return 0;
  return kMaxReleaseBytes + 1024;
}

Response Panel::Api(const Request& req, const std::string& path) {
  // Calls open to anybody.
  if (path == "/state" && req.method == "GET") {
    auto n = panel_->CountOperators();
    if (!n.ok()) return ErrorResponse(503, n.error().message());
    return JsonOK(Json{{"setup_needed", n.value() == 0}});
  }
  if (path == "/login" && req.method == "POST") return Login(req);
  if (path == "/setup" && req.method == "POST") return Setup(req);

  // Everything else needs an operator.
  auto who = Authenticate(req);
  if (auto* bad = std::get_if<Response>(&who)) return *bad;
  const Caller c = std::get<Caller>(who);
  if (IsChange(req.method) && !c.admin() && path != "/logout" && path != "/logout-everywhere") {
    return ErrorResponse(403, "viewers cannot change anything");
  }

  if (path == "/me" && req.method == "GET") {
    return JsonOK(Json{{"name", c.name}, {"role", c.role}, {"csrf", c.csrf}});
  }
  if (path == "/logout" && req.method == "POST") {
    if (!c.session_hash.empty()) (void)panel_->DeleteSession(c.session_hash);
    Response r = JsonOK(Json{{"ok", true}});
    r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    return r;
  }
  if (path == "/logout-everywhere" && req.method == "POST") {
    if (base::Error e = panel_->DeleteSessionsOf(c.name); !e.ok()) return ErrorResponse(503, e.message());
    Audit(c, "logout-everywhere", "");
    Response r = JsonOK(Json{{"ok", true}});
    r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    return r;
  }
  if (path == "/fleet" && req.method == "GET") return Fleet(c, req);
  if (path == "/here" && req.method == "GET") {
    // The agents last heard from the caller's own address: the agent's app
    // window opens the cabinet in a browser on the protected server, so
    // the panel can land on that server's page.
    auto agents = store_->ListAgents(0);
    if (!agents.ok()) return ErrorResponse(503, agents.error().message());
    auto forgotten = panel_->ForgottenAgents();
    if (!forgotten.ok()) return ErrorResponse(503, forgotten.error().message());
    Json ids = Json::array();
    for (const auto& a : agents.value()) {
      if (a.LastAddr == req.remote && a.Lifecycle != kLifecycleRevoked &&
          std::find(forgotten->begin(), forgotten->end(), a.ID) == forgotten->end()) {
        ids.push_back(a.ID);
      }
    }
    return JsonOK(Json{{"address", req.remote}, {"agents", ids}});
  }
  if (path == "/fleet/chart" && req.method == "GET") return Chart(req);
  if (path.starts_with("/agents/")) {
    std::string rest = path.substr(8);
    const size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string sub = slash == std::string::npos ? "" : rest.substr(slash);
    if (id.empty() || id.size() > 128) return ErrorResponse(404, "unknown agent");
    if (sub.empty() && req.method == "GET") return AgentDetail(id);
    if (sub == "/actions" && req.method == "POST") return AgentAction(c, id, req);
    return ErrorResponse(404, "not found");
  }
  if (path == "/policy" && req.method == "GET") return PolicyGet(req);
  if (path == "/policy" && (req.method == "PUT" || req.method == "DELETE")) return PolicyPut(c, req);
  if (path == "/blocklist") return Blocklist(c, req);
  if (path == "/reputation") return Reputation(c, req);
  if (path == "/consensus" || path.starts_with("/consensus/")) return Consensus(c, req, path.substr(10));
  if (path == "/enrollment") return Enrollment(c, req);
  if (path == "/releases" || path.starts_with("/releases/")) return Releases(c, req, path.substr(9));
  if (path == "/tokens" || path.starts_with("/tokens/")) return Tokens(c, req, path.substr(7));
  if (path == "/operators") return Operators(c, req);
  if (path == "/audit" && req.method == "GET") {
    int64_t limit = std::strtoll(QueryParam(req.query, "limit").c_str(), nullptr, 10);
    if (limit <= 0 || limit > 1000) limit = 200;
    auto list = panel_->ListAudit(limit);
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    Json arr = Json::array();
    for (const auto& a : list.value()) {
      arr.push_back(Json{{"seq", a.Seq}, {"at", a.At}, {"operator", a.Operator}, {"action", a.Action},
                         {"detail", a.Detail}});
    }
    return JsonOK(Json{{"entries", arr}});
  }
  return ErrorResponse(404, "not found");
}

void Panel::Audit(const Caller& c, const std::string& action, const std::string& detail) {
  (void)panel_->AddAudit({0, Now(), c.name, action, detail});
}

// Parses a JSON object body within the size cap; an error answer otherwise.
static std::optional<Response> ParseBody(const Request& req, size_t cap, Json* out) {
  if (req.body.size() > cap) return ErrorResponse(413, "request body too large");
  auto doc = base::ParseJson(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  if (!doc.ok()) return ErrorResponse(400, "the body is not JSON: " + doc.error().message());
  if (!doc.value().is_object()) return ErrorResponse(400, "the body must be a JSON object");
  *out = std::move(doc.value());
  return std::nullopt;
}

static std::string StringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

static bool BoolField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

static std::optional<int64_t> IntField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

Response Panel::Login(const Request& req) {
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string name = StringField(body, "name");
  const std::string password = StringField(body, "password");
  const int64_t now = Now();
  const int64_t since = now - opts_.login_window_seconds;
  const std::string account_key = "account:" + base::ToLowerASCII(name.substr(0, 64));
  const std::string address_key = "address:" + req.remote;
  auto acc = panel_->LoginFailures(account_key, since);
  auto addr = panel_->LoginFailures(address_key, since);
  if (!acc.ok() || !addr.ok()) return ErrorResponse(503, "the store is unavailable");
  if (acc.value() >= opts_.max_account_failures || addr.value() >= opts_.max_address_failures) {
    Response r = ErrorResponse(
        429, base::Sprintf("Too many failed logins for this account or from this address. "
                           "Try again in %s.",
                           Retry(opts_.login_window_seconds)));
    r.headers.emplace_back("Retry-After", std::to_string(opts_.login_window_seconds));
    return r;
  }
  std::optional<OperatorRecord> op;
  if (ValidName(name)) {
    auto got = panel_->GetOperator(name);
    if (!got.ok()) return ErrorResponse(503, got.error().message());
    op = got.value();
  }
  if (!op || !VerifyPassword(op->PasswordHash, password)) {
    (void)panel_->AddLoginFailure(account_key, now, since);
    (void)panel_->AddLoginFailure(address_key, now, since);
    return ErrorResponse(401, "wrong name or password");
  }
  (void)panel_->ClearLoginFailures(account_key);
  const std::string token = NewSecret("kss_");
  SessionRecord s{HashSecret(token), op->Name, NewSecret("csrf_"), now, now + opts_.session_seconds};
  if (base::Error e = panel_->CreateSession(s); !e.ok()) return ErrorResponse(503, e.message());
  (void)panel_->AddAudit({0, now, op->Name, "login", "from " + req.remote});
  Response r = JsonOK(Json{{"name", op->Name}, {"role", op->Role}, {"csrf", s.CSRF}});
  r.headers.emplace_back("Set-Cookie", base::Sprintf("%s=%s; Path=/; Max-Age=%d; HttpOnly; Secure; SameSite=Strict",
                                                     kCookie, token, opts_.session_seconds));
  return r;
}

Response Panel::Setup(const Request& req) {
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string secret = StringField(body, "secret");
  const std::string name = StringField(body, "name");
  const std::string password = StringField(body, "password");
  std::string want;
  {
    std::lock_guard<std::mutex> lock(mu_);
    want = setup_hash_;
  }
  if (want.empty() || !SameSecret(HashSecret(secret), want)) {
    return ErrorResponse(403, "this setup link is not valid (it works once, while no operator exists)");
  }
  if (!ValidName(name)) return ErrorResponse(400, "a name is 1 to 64 letters, digits or . _ @ -");
  auto hash = HashPassword(password, opts_.password_cost);
  if (!hash.ok()) return ErrorResponse(400, hash.error().message());
  {
    // The link works once: the first operator made through it ends it.
    std::lock_guard<std::mutex> lock(mu_);
    if (setup_hash_ != want) return ErrorResponse(403, "this setup link was already used");
    auto n = panel_->CountOperators();
    if (!n.ok()) return ErrorResponse(503, n.error().message());
    if (n.value() > 0) {
      setup_hash_.clear();
      return ErrorResponse(403, "an operator exists already; log in");
    }
    if (base::Error e = panel_->CreateOperator({name, kRoleAdmin, hash.value(), Now()}); !e.ok()) {
      return ErrorResponse(503, e.message());
    }
    setup_hash_.clear();
  }
  (void)panel_->AddAudit({0, Now(), name, "operator-add", name + " (admin) through the setup link"});
  Request login = req;
  login.body = base::DumpCompact(Json{{"name", name}, {"password", password}});
  return Login(login);
}

Response Panel::Fleet(const Caller&, const Request&) {
  const int64_t now = Now();
  const int64_t day_start = now - now % 86400;
  auto agents = store_->ListAgents(day_start);
  if (!agents.ok()) return ErrorResponse(503, agents.error().message());
  auto counts = panel_->CountsSince(day_start);
  if (!counts.ok()) return ErrorResponse(503, counts.error().message());
  auto forgotten = panel_->ForgottenAgents();
  if (!forgotten.ok()) return ErrorResponse(503, forgotten.error().message());
  const std::set<std::string> hidden(forgotten->begin(), forgotten->end());
  Json arr = Json::array();
  for (const auto& a : agents.value()) {
    if (hidden.contains(a.ID)) continue;
    AgentDayCounts today;
    if (auto it = counts->find(a.ID); it != counts->end()) today = it->second;
    arr.push_back(AgentJson(a, now, today));
  }
  return JsonOK(Json{{"now", now}, {"agents", arr}});
}

Response Panel::Chart(const Request& req) {
  const std::string span = QueryParam(req.query, "span");
  const std::string agent = QueryParam(req.query, "agent");
  int64_t range = 86400, bucket = 3600;
  if (span == "hour") {
    range = 3600;
    bucket = 60;
  } else if (span == "week") {
    range = 7 * 86400;
    bucket = 6 * 3600;
  } else if (!span.empty() && span != "day") {
    return ErrorResponse(400, "span is hour, day or week");
  }
  if (agent.size() > 128) return ErrorResponse(400, "bad agent");
  const int64_t now = Now();
  auto points = panel_->Chart(agent, now - range, now, bucket);
  if (!points.ok()) return ErrorResponse(503, points.error().message());
  auto top = panel_->TopRanges(now - range, 10);
  if (!top.ok()) return ErrorResponse(503, top.error().message());
  Json t = Json::array(), at = Json::array(), bans = Json::array(), tops = Json::array();
  for (const auto& p : points.value()) {
    t.push_back(p.Start);
    at.push_back(p.Attempts);
    bans.push_back(p.Bans);
  }
  for (const auto& r : top.value()) {
    tops.push_back(Json{{"cidr", r.CIDR}, {"attempts", r.Attempts}, {"agents", r.Agents}});
  }
  return JsonOK(Json{{"span", span.empty() ? "day" : span}, {"bucket", bucket}, {"t", t}, {"attempts", at},
                     {"bans", bans}, {"top", tops}});
}

Response Panel::AgentDetail(const std::string& id) {
  auto a = store_->GetAgent(id);
  if (!a.ok()) return ErrorResponse(503, a.error().message());
  if (!a.value()) return ErrorResponse(404, "unknown agent");
  const int64_t now = Now();
  auto counts = panel_->CountsSince(now - now % 86400);
  if (!counts.ok()) return ErrorResponse(503, counts.error().message());
  AgentDayCounts today;
  if (auto it = counts->find(id); it != counts->end()) today = it->second;
  Json j = AgentJson(*a.value(), now, today);
  j["machine_fp"] = a.value()->MachineFP;
  j["admin_ip"] = a.value()->AdminIP;
  auto ports = base::ParseJson(a.value()->ServicePorts);
  j["service_ports"] = ports.ok() && ports.value().is_object() ? ports.value() : Json::object();
  const engine::Policy p = EffectivePolicy(*store_, *a.value());
  j["config_hash"] = ConfigHash(p);
  j["reported_config_hash"] = a.value()->ReportedConfigHash;
  j["policy_version"] = p.Version;
  j["reported_policy_version"] = a.value()->ReportedPolicyVersion;
  auto forgotten = panel_->ForgottenAgents();
  j["forgotten"] = forgotten.ok() &&
                   std::find(forgotten->begin(), forgotten->end(), id) != forgotten->end();
  auto cmds = store_->Commands(id, 100);
  if (!cmds.ok()) return ErrorResponse(503, cmds.error().message());
  Json carr = Json::array();
  for (const auto& c : cmds.value()) carr.push_back(CommandJson(c));
  auto events = store_->ListEvents(id, 200);
  if (!events.ok()) return ErrorResponse(503, events.error().message());
  Json earr = Json::array();
  for (const auto& e : events.value()) earr.push_back(EventJson(e));
  return JsonOK(Json{{"agent", j}, {"commands", carr}, {"events", earr}});
}

Response Panel::AgentAction(const Caller& c, const std::string& id, const Request& req) {
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  auto a = store_->GetAgent(id);
  if (!a.ok()) return ErrorResponse(503, a.error().message());
  if (!a.value()) return ErrorResponse(404, "unknown agent");
  const std::string action = StringField(body, "action");
  const int64_t now = Now();
  std::string type, payload, detail;
  std::optional<int64_t> paused_until;
  auto range = [&](std::string* out) -> std::optional<Response> {
    std::string err;
    *out = CanonicalRange(StringField(body, "cidr"), false, &err);
    if (out->empty()) return ErrorResponse(400, err);
    return std::nullopt;
  };
  if (action == "pause") {
    auto minutes = IntField(body, "minutes");
    if (!minutes || *minutes < 1 || *minutes > kMaxPauseMinutes) {
      return ErrorResponse(400, base::Sprintf("minutes: a whole number from 1 to %d", kMaxPauseMinutes));
    }
    type = wire::kCommandPause;
    paused_until = now + *minutes * 60;
    detail = base::Sprintf("pause %d minutes", *minutes);
  } else if (action == "resume") {
    type = wire::kCommandResume;
    paused_until = 0;
    detail = "resume";
  } else if (action == "unban" || action == "revoke") {
    std::string cidr;
    if (auto bad = range(&cidr)) return *bad;
    type = action == "unban" ? wire::kCommandUnban : wire::kCommandRevoke;
    payload = action == "unban" ? wire::UnbanPayload(cidr, "") : wire::RevokePayload(cidr);
    detail = action + " " + cidr;
  } else if (action == "grant") {
    std::string cidr;
    if (auto bad = range(&cidr)) return *bad;
    int64_t until = IntField(body, "until").value_or(0);
    if (until != 0 && (until <= now || until > now + kTenYears)) {
      return ErrorResponse(400, "until: a time in the future (within ten years), or 0 for no end");
    }
    type = wire::kCommandGrant;
    payload = wire::GrantPayload(cidr, until);
    detail = base::Sprintf("grant %s until %d", cidr, until);
  } else if (action == "apply-policy") {
    type = wire::kCommandApplyPolicy;
    detail = "apply-policy";
  } else if (action == "rotate-key") {
    type = wire::kCommandRotateKey;
    detail = "rotate-key";
  } else if (action == "update") {
    auto releases = store_->ListReleases();
    if (!releases.ok()) return ErrorResponse(503, releases.error().message());
    const std::string want = StringField(body, "version");
    const ReleaseRecord* best = nullptr;
    for (const auto& r : releases.value()) {
      if (!want.empty() ? r.Version == want : (best == nullptr || base::compareVersions(r.Version, best->Version) > 0)) {
        best = &r;
      }
    }
    if (best == nullptr) return ErrorResponse(400, want.empty() ? "no release published" : "unknown release");
    wire::UpdateManifest m{best->Version, opts_.public_url + "/releases/" + best->SHA256 + "/kestrom.exe",
                           best->SHA256};
    type = wire::kCommandUpdate;
    payload = wire::UpdatePayload(m, BoolField(body, "force"));
    detail = "update to " + best->Version;
  } else if (action == "deactivate" || action == "reactivate") {
    const std::string state = action == "deactivate" ? kLifecycleSuspended : kLifecycleActive;
    if (a.value()->Lifecycle == kLifecycleRevoked) return ErrorResponse(409, "the agent is revoked");
    if (base::Error e = store_->SetLifecycle(id, state); !e.ok()) return ErrorResponse(503, e.message());
    Audit(c, action, id);
    Changed("agent", id);
    return JsonOK(Json{{"ok", true}, {"lifecycle", state}});
  } else if (action == "forget") {
    // The agent is revoked (its key no longer works) and hidden from the
    // lists; its history stays for the audit.
    if (base::Error e = store_->SetLifecycle(id, kLifecycleRevoked); !e.ok()) return ErrorResponse(503, e.message());
    log::Info("agent revoked", {{"agent", id}, {"by", c.name}, {"reason", "forgotten"}});
    if (base::Error e = panel_->ForgetAgent(id, now); !e.ok()) return ErrorResponse(503, e.message());
    Audit(c, "forget", id);
    Changed("fleet", id);
    return JsonOK(Json{{"ok", true}});
  } else {
    return ErrorResponse(400, base::Sprintf("unknown action %q", action.substr(0, 40)));
  }
  if (a.value()->Lifecycle == kLifecycleRevoked) return ErrorResponse(409, "the agent is revoked");
  auto ids = store_->Enqueue({id}, type, payload, paused_until, now);
  if (!ids.ok()) return ErrorResponse(503, ids.error().message());
  Audit(c, "command", id + ": " + detail);
  Changed("agent", id);
  return JsonOK(Json{{"ok", true}, {"command", ids.value().empty() ? "" : ids.value()[0]}});
}

Response Panel::PolicyGet(const Request& req) {
  const std::string agent = QueryParam(req.query, "agent");
  engine::Policy p;
  bool override_set = false;
  if (!agent.empty()) {
    auto a = store_->GetAgent(agent);
    if (!a.ok()) return ErrorResponse(503, a.error().message());
    if (!a.value()) return ErrorResponse(404, "unknown agent");
    p = EffectivePolicy(*store_, *a.value());
    override_set = !a.value()->PolicyOverride.empty();
  } else {
    p = DefaultPolicyOf(*store_);
  }
  return JsonOK(Json{{"agent", agent}, {"override", override_set}, {"policy", engine::PolicyToJson(p)},
                     {"version", p.Version}, {"config_hash", ConfigHash(p)},
                     {"services", Json(std::vector<std::string>(KnownServices().begin(), KnownServices().end()))}});
}

Response Panel::PolicyPut(const Caller& c, const Request& req) {
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string agent = QueryParam(req.query, "agent");
  auto base_version = IntField(body, "base_version");
  if (!base_version) return ErrorResponse(400, "base_version: the version the edit started from");
  std::lock_guard<std::mutex> lock(policy_mu_);
  std::optional<AgentRecord> rec;
  if (!agent.empty()) {
    auto a = store_->GetAgent(agent);
    if (!a.ok()) return ErrorResponse(503, a.error().message());
    if (!a.value()) return ErrorResponse(404, "unknown agent");
    rec = *a.value();
  }
  const engine::Policy current = rec ? EffectivePolicy(*store_, *rec) : DefaultPolicyOf(*store_);
  if (*base_version != current.Version) {
    // Somebody saved since this edit began: refuse, and show their policy.
    Json j = Json{{"error", base::Sprintf("the policy was changed meanwhile (now version %d); "
                                          "your edit started from version %d and was not saved",
                                          current.Version, *base_version)},
                  {"current", engine::PolicyToJson(current)},
                  {"version", current.Version},
                  {"config_hash", ConfigHash(current)}};
    return JsonOK(j, 409);
  }
  if (req.method == "DELETE") {
    if (!rec) return ErrorResponse(400, "only an agent's own policy can be removed");
    // Back to the default policy, whose version must still move on for the
    // agent to take it: the default's version is raised past this one.
    engine::Policy def = DefaultPolicyOf(*store_);
    if (def.Version <= current.Version) {
      def.Version = current.Version + 1;
      if (base::Error e = store_->SetSetting("policy", base::DumpCompact(engine::PolicyToJson(def)), true); !e.ok()) {
        return ErrorResponse(503, e.message());
      }
    }
    if (base::Error e = store_->SetAgentPolicy(rec->ID, ""); !e.ok()) return ErrorResponse(503, e.message());
    Audit(c, "policy-clear", rec->ID);
    Changed("agent", rec->ID);
    return PolicyGet(req);
  }
  auto it = body.find("policy");
  if (it == body.end() || !it->is_object()) return ErrorResponse(400, "policy: an object");
  auto p = engine::PolicyFromJson(*it);
  if (!p.ok()) return ErrorResponse(400, "policy: " + p.error().message());
  engine::Policy policy = p.value();
  if (std::string err = CheckPolicy(policy); !err.empty()) return ErrorResponse(400, "policy: " + err);
  policy.Version = current.Version + 1;
  const std::string json = base::DumpCompact(engine::PolicyToJson(policy));
  base::Error err = rec ? store_->SetAgentPolicy(rec->ID, json) : store_->SetSetting("policy", json, true);
  if (!err.ok()) return ErrorResponse(503, err.message());
  Audit(c, "policy-set", base::Sprintf("%s version %d, config hash %s", rec ? rec->ID : "default",
                                       policy.Version, ConfigHash(policy)));
  Changed(rec ? "agent" : "fleet", rec ? rec->ID : "");
  return JsonOK(Json{{"agent", agent}, {"override", rec.has_value()}, {"policy", engine::PolicyToJson(policy)},
                     {"version", policy.Version}, {"config_hash", ConfigHash(policy)}});
}

Response Panel::Blocklist(const Caller& c, const Request& req) {
  if (req.method == "GET") {
    auto list = store_->ListBlocks();
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    Json arr = Json::array();
    for (const auto& e : list.value()) arr.push_back(Json{{"cidr", e.CIDR}, {"note", e.Note}, {"added_at", e.AddedAt}});
    return JsonOK(Json{{"ranges", arr}});
  }
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  std::string err;
  const std::string cidr = CanonicalRange(StringField(body, "cidr"), true, &err);
  if (cidr.empty()) return ErrorResponse(400, err);
  if (req.method == "POST") {
    const std::string note = StringField(body, "note");
    if (!ValidText(note, kMaxNote)) return ErrorResponse(400, base::Sprintf("note: at most %d printable characters", kMaxNote));
    if (std::string why = engine::FleetRangeRefusal(cidr); !why.empty()) return ErrorResponse(400, why);
    auto list = store_->ListBlocks();
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    if (list->size() >= 100000) return ErrorResponse(400, "the blocklist is full (100000 ranges)");
    if (base::Error e = store_->AddBlock({cidr, "", note, Now()}); !e.ok()) return ErrorResponse(503, e.message());
    Audit(c, "blocklist-add", cidr + (note.empty() ? "" : " (" + note + ")"));
    Changed("fleet", "");
    return JsonOK(Json{{"ok", true}, {"cidr", cidr}});
  }
  if (req.method == "DELETE") {
    auto removed = store_->RemoveBlock(cidr);
    if (!removed.ok()) return ErrorResponse(503, removed.error().message());
    if (!removed.value()) return ErrorResponse(404, cidr + " is not listed");
    Audit(c, "blocklist-remove", cidr);
    Changed("fleet", "");
    return JsonOK(Json{{"ok", true}});
  }
  return ErrorResponse(405, "method not allowed");
}

Response Panel::Reputation(const Caller& c, const Request& req) {
  if (req.method == "GET") {
    const ReputationRule rule = LoadReputationRule(*store_);
    auto ranges = store_->Reputation(Now(), rule);
    if (!ranges.ok()) return ErrorResponse(503, ranges.error().message());
    Json arr = Json::array();
    for (const auto& r : ranges.value()) arr.push_back(Json{{"cidr", r.CIDR}, {"agents", r.Agents}});
    return JsonOK(Json{{"min_agents", rule.MinAgents}, {"days", rule.Days}, {"ranges", arr}});
  }
  if (req.method != "PUT") return ErrorResponse(405, "method not allowed");
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  auto n = IntField(body, "min_agents");
  auto d = IntField(body, "days");
  if (!n || *n < 1 || *n > 10000) return ErrorResponse(400, "min_agents: a whole number from 1 to 10000");
  if (!d || *d < 1 || *d > 365) return ErrorResponse(400, "days: a whole number from 1 to 365");
  if (base::Error e = store_->SetSetting("reputation_min_agents", std::to_string(*n), false); !e.ok()) {
    return ErrorResponse(503, e.message());
  }
  if (base::Error e = store_->SetSetting("reputation_days", std::to_string(*d), false); !e.ok()) {
    return ErrorResponse(503, e.message());
  }
  Audit(c, "reputation-set", base::Sprintf("N=%d D=%d", *n, *d));
  Changed("fleet", "");
  return Reputation(c, Request{"GET", req.path, "", {}, "", req.remote});
}

Response Panel::Consensus(const Caller& c, const Request& req, const std::string& sub) {
  // Store failures 503 (the router keeps their text off the wire),
  // nothing to act on 404, bad input 400.
  auto failed = [](const base::Error& e) {
    if (e.message().starts_with("store:")) return ErrorResponse(503, e.message());
    const bool missing = e.message().ends_with("is not in the consensus") ||
                         e.message().ends_with("is not blocked");
    return ErrorResponse(missing ? 404 : 400, e.message());
  };
  if (sub.empty() && req.method == "GET") {
    auto v = ConsensusList(*store_, Now());
    if (!v.ok()) return failed(v.error());
    Json ranges = Json::array();
    for (const auto& r : v->Ranges) ranges.push_back(Json{{"cidr", r.CIDR}, {"agents", r.Agents}});
    Json blocked = Json::array();
    for (const auto& b : v->Blocked) {
      blocked.push_back(Json{{"cidr", b.CIDR}, {"note", b.Note}, {"added_at", b.AddedAt}});
    }
    return JsonOK(Json{{"min_agents", v->Rule.MinAgents}, {"days", v->Rule.Days}, {"ranges", ranges},
                       {"blocked", blocked}});
  }
  const bool drop = sub.empty() && req.method == "DELETE";
  const bool block = sub == "/blocks" && req.method == "POST";
  const bool unblock = sub == "/blocks" && req.method == "DELETE";
  if (!drop && !block && !unblock) {
    return sub.empty() || sub == "/blocks" ? ErrorResponse(405, "method not allowed")
                                           : ErrorResponse(404, "not found");
  }
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string cidr = StringField(body, "cidr");
  auto done = drop    ? ConsensusDrop(*store_, *panel_, c.name, cidr, Now())
              : block ? ConsensusBlock(*store_, *panel_, c.name, cidr, StringField(body, "note"), Now())
                      : ConsensusUnblock(*store_, *panel_, c.name, cidr, Now());
  if (!done.ok()) return failed(done.error());
  Changed("fleet", "");
  return JsonOK(Json{{"ok", true}, {"cidr", done.value()}});
}

Response Panel::Enrollment(const Caller& c, const Request& req) {
  if (req.method == "GET") return JsonOK(Json{{"server", opts_.public_url}});
  if (req.method != "POST") return ErrorResponse(405, "method not allowed");
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string kind = StringField(body, "kind");
  if (kind != "token" && kind != "claim") return ErrorResponse(400, "kind: token or claim");
  const int64_t uses = IntField(body, "uses").value_or(1);
  const int64_t hours = IntField(body, "expires_hours").value_or(24 * 7);
  const std::string label = StringField(body, "label");
  if (uses < 0 || uses > 100000) return ErrorResponse(400, "uses: 0 (unlimited) to 100000");
  if (hours < 0 || hours > 24 * 366) return ErrorResponse(400, "expires_hours: 0 (never) to 8784");
  if (!ValidText(label, kMaxLabel)) return ErrorResponse(400, base::Sprintf("label: at most %d printable characters", kMaxLabel));
  const int64_t now = Now();
  const std::string secret = NewSecret(kind == "claim" ? "bkc_" : "bkt_");
  TokenRecord t{HashSecret(secret), uses == 0 ? -1 : uses, hours == 0 ? 0 : now + hours * 3600, now, label};
  base::Error err = kind == "claim" ? store_->CreateClaim(t) : store_->CreateToken(t);
  if (!err.ok()) return ErrorResponse(503, err.message());
  Audit(c, kind == "claim" ? "claim-create" : "token-create",
        base::Sprintf("%s..., %s uses, expires %d%s", secret.substr(0, 8), uses == 0 ? "unlimited" : std::to_string(uses),
                      t.ExpiresAt, label.empty() ? "" : ", " + label));
  Json cmds = Json::object();
  const std::string& server = opts_.public_url;
  if (kind == "token") {
    cmds["install"] = base::Sprintf("kestrom.exe install --token %s --server %s", secret, server);
    cmds["msi"] = base::Sprintf("msiexec /i %s /qn TOKEN=%s SERVER=%s", MsiFileName(), secret, server);
  } else {
    cmds["install"] = base::Sprintf("kestrom.exe install --claim %s --server %s", secret, server);
  }
  return JsonOK(Json{{"kind", kind}, {"secret", secret}, {"uses", uses}, {"expires_at", t.ExpiresAt},
                     {"server", server}, {"commands", cmds}});
}

// The package's file name as scripts/package names it: the newest published
// release's version, else this cabinet's own (both are built from one tree).
std::string Panel::MsiFileName() const {
  std::string version = build::kVersion;
  if (auto list = store_->ListReleases(); list.ok()) {
    bool first = true;
    for (const auto& r : list.value()) {
      if (first || base::compareVersions(r.Version, version) > 0) version = r.Version;
      first = false;
    }
  }
  return "Brakmor-Kestrom-" + version + "-x64.msi";
}

Response Panel::Releases(const Caller& c, const Request& req, const std::string& rest) {
  const int64_t now = Now();
  if (rest.empty() && req.method == "GET") {
    auto list = store_->ListReleases();
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    auto agents = store_->ListAgents(now - now % 86400);
    if (!agents.ok()) return ErrorResponse(503, agents.error().message());
    std::map<std::string, int64_t> running;
    for (const auto& a : agents.value()) {
      if (a.Lifecycle != kLifecycleRevoked) running[a.AgentVersion.empty() ? "?" : a.AgentVersion]++;
    }
    Json arr = Json::array();
    for (const auto& r : list.value()) {
      arr.push_back(Json{{"version", r.Version}, {"sha256", r.SHA256}, {"size", r.Size}, {"created_at", r.CreatedAt},
                         {"url", opts_.public_url + "/releases/" + r.SHA256 + "/kestrom.exe"}});
    }
    Json run = Json::object();
    for (const auto& [v, n] : running) run[v] = n;
    return JsonOK(Json{{"releases", arr}, {"running", run}});
  }
  if (rest.empty() && req.method == "POST") {
    // The body is the build itself; the version comes in the query.
    const std::string version = QueryParam(req.query, "version");
    if (version.empty() || version.size() > 32 || version.find_first_not_of("0123456789.") != std::string::npos ||
        version.front() == '.' || version.back() == '.' || version.find("..") != std::string::npos) {
      return ErrorResponse(400, "version: dotted numbers such as 1.2.4");
    }
    if (req.body.empty() || req.body.size() > kMaxReleaseBytes) return ErrorResponse(400, "a build is 1 byte to 128 MiB");
    const std::string sha = base::HexEncode(platform::Sha256(req.body));
    // Kept in the store, so every node serves the build.
    ReleaseRecord r{version, sha, static_cast<int64_t>(req.body.size()), "", now};
    if (base::Error e = store_->PublishRelease(r, req.body); !e.ok()) return ErrorResponse(503, e.message());
    Audit(c, "release-publish", base::Sprintf("%s sha256 %s (%d bytes)", version, sha, req.body.size()));
    Changed("fleet", "");
    return JsonOK(Json{{"version", version}, {"sha256", sha}, {"size", r.Size}});
  }
  if (rest == "/rollout" && req.method == "POST") {
    Json body;
    if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
    const std::string version = StringField(body, "version");
    auto list = store_->ListReleases();
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    const ReleaseRecord* rel = nullptr;
    for (const auto& r : list.value()) {
      if (r.Version == version) rel = &r;
    }
    if (rel == nullptr) return ErrorResponse(400, "version: not a published release");
    std::vector<std::string> targets;
    auto agents = store_->ListAgents(0);
    if (!agents.ok()) return ErrorResponse(503, agents.error().message());
    auto forgotten = panel_->ForgottenAgents();
    if (!forgotten.ok()) return ErrorResponse(503, forgotten.error().message());
    const std::set<std::string> hidden(forgotten->begin(), forgotten->end());
    std::set<std::string> enrolled;
    for (const auto& a : agents.value()) {
      if (a.Lifecycle != kLifecycleRevoked && !hidden.contains(a.ID)) enrolled.insert(a.ID);
    }
    if (BoolField(body, "all")) {
      targets.assign(enrolled.begin(), enrolled.end());
    } else {
      auto it = body.find("agents");
      if (it == body.end() || !it->is_array() || it->empty() || it->size() > 100000) {
        return ErrorResponse(400, "agents: a list of agent ids (or all: true)");
      }
      std::set<std::string> seen;
      for (const auto& v : *it) {
        if (!v.is_string() || !enrolled.contains(v.get<std::string>())) {
          return ErrorResponse(400, "agents: unknown or revoked agent " + (v.is_string() ? v.get<std::string>().substr(0, 64) : std::string("?")));
        }
        if (seen.insert(v.get<std::string>()).second) targets.push_back(v.get<std::string>());
      }
    }
    if (targets.empty()) return ErrorResponse(400, "no agents to update");
    wire::UpdateManifest m{rel->Version, opts_.public_url + "/releases/" + rel->SHA256 + "/kestrom.exe", rel->SHA256};
    auto ids = store_->Enqueue(targets, wire::kCommandUpdate, wire::UpdatePayload(m, BoolField(body, "force")),
                               std::nullopt, now);
    if (!ids.ok()) return ErrorResponse(503, ids.error().message());
    Audit(c, "release-rollout", base::Sprintf("%s to %d agent(s): %v", rel->Version, targets.size(), targets));
    for (const auto& t : targets) Changed("agent", t);
    return JsonOK(Json{{"ok", true}, {"agents", targets.size()}});
  }
  return ErrorResponse(404, "not found");
}

Response Panel::Tokens(const Caller& c, const Request& req, const std::string& rest) {
  if (rest.empty() && req.method == "GET") {
    auto list = panel_->ListApiTokens(c.name);
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    Json arr = Json::array();
    for (const auto& t : list.value()) arr.push_back(Json{{"id", t.ID}, {"label", t.Label}, {"created_at", t.CreatedAt}});
    return JsonOK(Json{{"tokens", arr}});
  }
  if (rest.empty() && req.method == "POST") {
    Json body;
    if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
    const std::string label = StringField(body, "label");
    if (!ValidText(label, kMaxLabel)) return ErrorResponse(400, "label: at most 100 printable characters");
    const std::string secret = NewSecret("kpt_");
    ApiTokenRecord t{base::RandomID().substr(0, 12), HashSecret(secret), c.name, label, Now()};
    if (base::Error e = panel_->CreateApiToken(t); !e.ok()) return ErrorResponse(503, e.message());
    Audit(c, "api-token-create", t.ID + (label.empty() ? "" : " (" + label + ")"));
    return JsonOK(Json{{"id", t.ID}, {"token", secret}, {"label", label}});
  }
  if (rest.starts_with("/") && req.method == "DELETE") {
    auto removed = panel_->DeleteApiToken(c.name, rest.substr(1));
    if (!removed.ok()) return ErrorResponse(503, removed.error().message());
    if (!removed.value()) return ErrorResponse(404, "unknown token");
    Audit(c, "api-token-delete", rest.substr(1));
    return JsonOK(Json{{"ok", true}});
  }
  return ErrorResponse(404, "not found");
}

Response Panel::Operators(const Caller& c, const Request& req) {
  if (req.method == "GET") {
    auto list = panel_->ListOperators();
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    Json arr = Json::array();
    for (const auto& o : list.value()) arr.push_back(Json{{"name", o.Name}, {"role", o.Role}, {"created_at", o.CreatedAt}});
    return JsonOK(Json{{"operators", arr}});
  }
  if (req.method != "POST") return ErrorResponse(405, "method not allowed");
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string name = StringField(body, "name");
  const std::string role = StringField(body, "role");
  if (!ValidName(name)) return ErrorResponse(400, "name: 1 to 64 letters, digits or . _ @ -");
  if (role != kRoleAdmin && role != kRoleViewer) return ErrorResponse(400, "role: admin or viewer");
  auto hash = HashPassword(StringField(body, "password"), opts_.password_cost);
  if (!hash.ok()) return ErrorResponse(400, "password: " + hash.error().message());
  base::Error e = panel_->CreateOperator({name, role, hash.value(), Now()});
  if (!e.ok()) return ErrorResponse(e.message() == "operator exists" ? 409 : 503, e.message());
  Audit(c, "operator-add", name + " (" + role + ")");
  return JsonOK(Json{{"ok", true}});
}

Outcome Panel::Stream(const Request& req) {
  // Authenticate like any read.
  Request probe = req;
  probe.path = "/api/me";
  Response me = Api(probe, "/me");
  if (me.status != 200) {
    Harden(me);
    return me;
  }
  std::string last = req.Header("Last-Event-ID");
  if (last.empty()) last = QueryParam(req.query, "after");
  int64_t after = -1;
  if (!last.empty() && last.size() < 19 && last.find_first_not_of("0123456789") == std::string::npos) {
    after = std::strtoll(last.c_str(), nullptr, 10);
  }
  auto answer = [this, after](bool final) -> std::optional<Response> {
    Response r;
    r.content_type = "text/event-stream";
    std::lock_guard<std::mutex> lock(mu_);
    if (after < 0 || after > seq_ || (!changes_.empty() && after < changes_.front().seq - 1)) {
      // A fresh page (or one that missed too much): tell it where we are and
      // that it should reload what it shows.
      r.body = base::Sprintf("retry: 500\nid: %d\nevent: reset\ndata: {}\n\n", seq_);
    } else if (after < seq_) {
      r.body = "retry: 500\n";
      for (const auto& c : changes_) {
        if (c.seq <= after) continue;
        r.body += base::Sprintf("id: %d\nevent: %s\ndata: %s\n\n", c.seq, c.kind,
                                base::DumpCompact(Json{{"agent", c.agent}}));
      }
    } else if (final) {
      r.body = base::Sprintf("retry: 500\nid: %d\n: idle\n\n", seq_);
    } else {
      return std::nullopt;
    }
    Harden(r);
    return r;
  };
  if (auto now = answer(false)) return *now;
  return Hold{kPanelWaiter, base::Clock::now() + opts_.stream_hold, answer};
}

size_t CabinetRouter::BodyLimit(const Request& head) {
  return IsAgentPath(head.path) ? agents_->BodyLimit(head) : panel_->BodyLimit(head);
}

Outcome CabinetRouter::Handle(const Request& req) {
  if (!IsAgentPath(req.path)) {
    Outcome out = panel_->Handle(req);
    // A 503 of the panel comes from a failing store: its text (which may
    // name tables, hosts or the database's own words) goes to the log, the
    // answer says only that the store is unavailable.
    if (auto* r = std::get_if<Response>(&out); r != nullptr && r->status == 503) {
      auto doc = base::ParseJson(r->body);
      const std::string text = doc.ok() && doc->is_object() && doc->contains("error") &&
                                       (*doc)["error"].is_string()
                                   ? (*doc)["error"].get<std::string>()
                                   : r->body;
      if (text != "the store is unavailable") {
        log::Error("store unavailable", {{"during", req.method + " " + req.path}, {"error", text}});
        Response generic = ErrorResponse(503, "the store is unavailable");
        generic.headers = r->headers;
        *r = std::move(generic);
      }
    }
    return out;
  }
  Outcome out = agents_->Handle(req);
  // The heartbeat, an upload or an enrollment changed what the panel shows
  // (the facts and acknowledgements are stored before the answer is held).
  if (req.method == "POST" && (req.path == "/v1/heartbeat" || req.path == "/v1/events" || req.path == "/enroll")) {
    bool ok = true;
    if (auto* r = std::get_if<Response>(&out)) ok = r->status < 300;
    if (ok) panel_->Changed(req.path == "/enroll" ? "fleet" : "agent", req.Header("X-Agent-Id"));
  }
  return out;
}

}  // namespace kestrom::cabinet
