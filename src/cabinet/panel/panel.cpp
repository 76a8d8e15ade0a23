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
#include "cabinet/ops/consensus_ops.h"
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

// The services an agent protects (the names its policy and events use).
const std::vector<std::string>& ServiceNames() {
  static const std::vector<std::string> names = {"ftp", "mssql", "rdp", "smb", "winrm"};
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

// The HTTP status of an operation's refusal.
int StatusOf(OpCode code) {
  switch (code) {
    case OpCode::kOk: return 200;
    case OpCode::kInvalid: return 400;
    case OpCode::kForbidden: return 403;
    case OpCode::kNotFound: return 404;
    case OpCode::kConflict: return 409;
    case OpCode::kUnavailable: return 503;
  }
  return 500;
}

Response Refused(const OpStatus& s) { return ErrorResponse(StatusOf(s.code), s.message); }

std::string Retry(int64_t seconds) {
  if (seconds < 60) return base::Sprintf("%d second%s", seconds, seconds == 1 ? "" : "s");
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
  Actor actor() const { return {name, role}; }
};

Panel::Panel(std::shared_ptr<Store> store, std::shared_ptr<PanelStore> panel, Hub* hub, PanelOptions opts)
    : store_(std::move(store)),
      panel_(std::move(panel)),
      hub_(hub),
      opts_(std::move(opts)),
      ops_(store_, panel_,
           OpsOptions{[url = opts_.public_url] { return url; }, opts_.password_cost, opts_.now,
                      [this](const std::string& kind, const std::string& agent) { Changed(kind, agent); }}) {}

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
    if (t.value()->ExpiresAt != 0 && t.value()->ExpiresAt <= now) return ErrorResponse(401, "this API token has expired");
    auto op = panel_->GetOperator(t.value()->Operator);
    if (!op.ok()) return ErrorResponse(503, op.error().message());
    if (!op.value() || op.value()->Disabled) return ErrorResponse(401, "unknown API token");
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
    if (!op.value() || op.value()->Disabled) return ErrorResponse(401, "your session has ended; log in again");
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
  if (IsChange(req.method) && !c.admin() && path != "/logout" && path != "/logout-everywhere" &&
      path != "/password") {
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
    if (OpStatus st = ops_.EndSessions(c.actor(), c.name, true); !st.ok()) return Refused(st);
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
  if (path == "/operators" || path.starts_with("/operators/")) return Operators(c, req, path.substr(10));
  if (path == "/password" && req.method == "POST") return Password(c, req);
  if (path == "/bans") return FleetBans(c, req);
  if (path.starts_with("/settings/") && req.method == "PUT") {
    Json body;
    if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
    auto it = body.find("value");
    std::string value;
    if (it != body.end() && it->is_string()) value = it->get<std::string>();
    if (it != body.end() && it->is_number_integer()) value = std::to_string(it->get<int64_t>());
    if (OpStatus st = ops_.SetSetting(c.actor(), path.substr(10), value); !st.ok()) return Refused(st);
    return JsonOK(Json{{"ok", true}});
  }
  if (path == "/enrollment/tokens" || path.starts_with("/enrollment/tokens/")) {
    return EnrollmentTokens(c, req, path.substr(18));
  }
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

int64_t Panel::LoginDelay(int64_t over) const {
  // Each failure past the free ones doubles the wait, up to the window:
  // a delay, never a lockout, so the right password gets through once it
  // has passed.
  int64_t wait = std::max<int64_t>(1, opts_.login_base_delay_seconds);
  for (int64_t i = 0; i < over && wait < opts_.login_window_seconds; ++i) wait *= 2;
  return std::min(wait, opts_.login_window_seconds);
}

const std::string& Panel::DummyHash() {
  // Unknown names are checked against this, so they take as long as known
  // ones and the answer's time tells nothing.
  std::call_once(dummy_once_, [this] {
    auto h = HashPassword(NewSecret("dummy_"), opts_.password_cost);
    dummy_hash_ = h.ok() ? h.value() : "";
  });
  return dummy_hash_;
}

Response Panel::Login(const Request& req) {
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string name = StringField(body, "name");
  const std::string password = StringField(body, "password");
  const int64_t now = Now();
  const int64_t since = now - opts_.login_window_seconds;
  const std::string where = LimitKey(req.remote);
  // Failures count per account and address, so guesses from elsewhere
  // never keep an operator out of their own place, and per address (of
  // every name), so one place cannot try the whole list of names.
  const std::string pair_key = "login:" + base::ToLowerASCII(name.substr(0, 64)) + "@" + where;
  const std::string address_key = "address:" + where;
  const std::vector<LoginRule> rules = {{pair_key, opts_.max_account_failures},
                                        {address_key, opts_.max_address_failures}};
  // Checked and counted in one step: of many guesses at once only the
  // free ones get to the password check.
  auto wait = panel_->BeginLogin(rules, now, since, [this](int64_t over) { return LoginDelay(over); });
  if (!wait.ok()) return ErrorResponse(503, "the store is unavailable");
  if (wait.value() > 0) {
    log::Warn("login limited", {{"account", name.substr(0, 64)}, {"address", req.remote},
                                {"wait_seconds", std::to_string(wait.value())}});
    Response r = ErrorResponse(
        429, base::Sprintf("Too many failed logins for this account or from this address. "
                           "Try again in %s.",
                           Retry(wait.value())));
    r.headers.emplace_back("Retry-After", std::to_string(wait.value()));
    return r;
  }
  std::optional<OperatorRecord> op;
  if (ValidOperatorName(name)) {
    auto got = panel_->GetOperator(name);
    if (!got.ok()) return ErrorResponse(503, "the store is unavailable");
    op = got.value();
  }
  bool right = false;
  if (op) {
    right = VerifyPassword(op->PasswordHash, password);
  } else {
    (void)VerifyPassword(DummyHash(), password);
  }
  if (!right || op->Disabled) {
    log::Warn("login failed", {{"account", name.substr(0, 64)}, {"address", req.remote},
                               {"reason", !op ? "unknown account" : (right ? "account disabled" : "wrong password")}});
    return ErrorResponse(401, "wrong name or password");
  }
  // The failure counted in advance is forgiven.
  (void)panel_->ClearLoginFailures(pair_key);
  (void)panel_->ForgiveLoginFailure(address_key, now);
  const std::string token = NewSecret("kss_");
  SessionRecord s{HashSecret(token), op->Name, NewSecret("csrf_"), now, now + opts_.session_seconds};
  if (base::Error e = panel_->CreateSession(s); !e.ok()) return ErrorResponse(503, e.message());
  ops_.Audit(op->Name, "login", "from " + req.remote);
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
  if (!ValidOperatorName(name)) return ErrorResponse(400, "a name is 1 to 64 letters, digits or . _ @ -");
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
  ops_.Audit(name, "operator-add", name + " (admin) through the setup link");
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
  const std::string action = StringField(body, "action");
  if (action == "deactivate" || action == "reactivate" || action == "forget") {
    auto done = ops_.Lifecycle(c.actor(), id, action);
    if (!done.ok()) return Refused(done.status);
    if (action == "forget") return JsonOK(Json{{"ok", true}});
    return JsonOK(Json{{"ok", true}, {"lifecycle", done.value}});
  }
  CommandRequest request;
  request.verb = action;
  if (action == "pause") {
    // Only a whole number counts; anything else is refused as out of range.
    request.minutes = IntField(body, "minutes").value_or(0);
  }
  request.cidr = StringField(body, "cidr");
  request.until = IntField(body, "until").value_or(0);
  request.version = StringField(body, "version");
  request.force = BoolField(body, "force");
  if (action.empty()) request.verb = "?";
  auto done = ops_.Command(c.actor(), {id}, false, request);
  if (!done.ok()) {
    if (done.status.message.starts_with("unknown command ")) {
      return ErrorResponse(400, base::Sprintf("unknown action %q", action.substr(0, 40)));
    }
    return Refused(done.status);
  }
  return JsonOK(Json{{"ok", true}, {"command", done.value.empty() ? "" : done.value[0].id}});
}

static Json PolicyJson(const PolicyView& v) {
  return Json{{"agent", v.agent}, {"override", v.override_set}, {"policy", engine::PolicyToJson(v.policy)},
              {"version", v.policy.Version}, {"config_hash", v.config_hash}, {"services", Json(ServiceNames())}};
}

Response Panel::PolicyGet(const Request& req) {
  auto v = ops_.GetPolicy(QueryParam(req.query, "agent"));
  if (!v.ok()) return Refused(v.status);
  return JsonOK(PolicyJson(v.value));
}

Response Panel::PolicyPut(const Caller& c, const Request& req) {
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string agent = QueryParam(req.query, "agent");
  auto base_version = IntField(body, "base_version");
  if (!base_version) return ErrorResponse(400, "base_version: the version the edit started from");
  OpResult<PolicyView> done;
  if (req.method == "DELETE") {
    done = ops_.ClearPolicy(c.actor(), agent, base_version);
  } else {
    auto it = body.find("policy");
    if (it == body.end() || !it->is_object()) return ErrorResponse(400, "policy: an object");
    done = ops_.SetPolicy(c.actor(), agent, base_version, *it);
  }
  if (done.status.code == OpCode::kConflict && done.status.message.starts_with("the policy was changed")) {
    // Somebody saved since this edit began: refuse, and show their policy.
    const engine::Policy current = ops_.CurrentPolicy(agent);
    return JsonOK(Json{{"error", done.status.message},
                       {"current", engine::PolicyToJson(current)},
                       {"version", current.Version},
                       {"config_hash", ConfigHash(current)}},
                  409);
  }
  if (!done.ok()) return Refused(done.status);
  return JsonOK(PolicyJson(done.value));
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
  const std::string cidr = StringField(body, "cidr");
  if (req.method == "POST") {
    if (OpStatus st = ops_.AddBlock(c.actor(), cidr, StringField(body, "note")); !st.ok()) return Refused(st);
    return JsonOK(Json{{"ok", true}, {"cidr", engine::HostCIDR(cidr)}});
  }
  if (req.method == "DELETE") {
    if (OpStatus st = ops_.RemoveBlock(c.actor(), cidr); !st.ok()) return Refused(st);
    return JsonOK(Json{{"ok", true}});
  }
  return ErrorResponse(405, "method not allowed");
}

Response Panel::FleetBans(const Caller& c, const Request& req) {
  if (req.method == "GET") {
    auto list = store_->ListFleetBans();
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    Json arr = Json::array();
    for (const auto& e : list.value()) {
      arr.push_back(Json{{"cidr", e.CIDR}, {"service", e.Service}, {"note", e.Note}, {"added_at", e.AddedAt}});
    }
    return JsonOK(Json{{"bans", arr}});
  }
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  const std::string cidr = StringField(body, "cidr");
  if (req.method == "POST") {
    std::string service = StringField(body, "service");
    if (service.empty()) service = "rdp";
    if (OpStatus st = ops_.AddFleetBan(c.actor(), cidr, service, StringField(body, "note")); !st.ok()) {
      return Refused(st);
    }
    return JsonOK(Json{{"ok", true}, {"cidr", engine::HostCIDR(cidr)}});
  }
  if (req.method == "DELETE") {
    if (OpStatus st = ops_.RemoveFleetBan(c.actor(), cidr); !st.ok()) return Refused(st);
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
  // A missing or non-integer field is out of range.
  const int64_t n = IntField(body, "min_agents").value_or(0);
  const int64_t d = IntField(body, "days").value_or(0);
  if (OpStatus st = ops_.SetReputation(c.actor(), n, d); !st.ok()) return Refused(st);
  return Reputation(c, Request{"GET", req.path, "", {}, "", req.remote});
}

Response Panel::Consensus(const Caller& c, const Request& req, const std::string& sub) {
  if (sub.empty() && req.method == "GET") {
    auto v = ops_.ListConsensus(c.actor());
    if (!v.ok()) return Refused(v.status);
    Json ranges = Json::array();
    for (const auto& r : v.value.Ranges) ranges.push_back(Json{{"cidr", r.CIDR}, {"agents", r.Agents}});
    Json blocked = Json::array();
    for (const auto& b : v.value.Blocked) {
      blocked.push_back(Json{{"cidr", b.CIDR}, {"note", b.Note}, {"added_at", b.AddedAt}});
    }
    return JsonOK(Json{{"min_agents", v.value.Rule.MinAgents}, {"days", v.value.Rule.Days},
                       {"ranges", ranges}, {"blocked", blocked}});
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
  auto done = ops_.ConsensusAction(c.actor(), drop ? "drop" : block ? "block" : "unblock",
                                   StringField(body, "cidr"), StringField(body, "note"));
  if (!done.ok()) return Refused(done.status);
  return JsonOK(Json{{"ok", true}, {"cidr", done.value}});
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
  if (hours < 0 || hours > kMaxTokenHours) return ErrorResponse(400, "expires_hours: 0 (never) to 8784");
  auto made = ops_.CreateEnrollment(c.actor(), kind == "claim", uses, hours * 3600, StringField(body, "label"));
  if (!made.ok()) return Refused(made.status);
  const std::string& secret = made.value.secret;
  Json cmds = Json::object();
  const std::string& server = opts_.public_url;
  if (kind == "token") {
    cmds["install"] = base::Sprintf("kestrom.exe install --token %s --server %s", secret, server);
    cmds["msi"] = base::Sprintf("msiexec /i %s /qn TOKEN=%s SERVER=%s", MsiFileName(), secret, server);
  } else {
    cmds["install"] = base::Sprintf("kestrom.exe install --claim %s --server %s", secret, server);
  }
  return JsonOK(Json{{"kind", kind}, {"secret", secret}, {"uses", uses}, {"expires_at", made.value.record.ExpiresAt},
                     {"server", server}, {"commands", cmds}});
}

static Json TokenJson(const TokenRecord& t, int64_t now) {
  return Json{{"id", t.Hash.substr(0, kTokenIdLength)},
              {"kind", t.Claim ? "claim" : "token"},
              {"label", t.Label},
              {"uses_left", t.UsesLeft},
              {"expires_at", t.ExpiresAt},
              {"created_at", t.CreatedAt},
              {"usable", t.UsesLeft != 0 && (t.ExpiresAt == 0 || t.ExpiresAt > now)}};
}

Response Panel::EnrollmentTokens(const Caller& c, const Request& req, const std::string& rest) {
  if (rest.empty() && req.method == "GET") {
    auto list = ops_.ListEnrollment(c.actor());
    if (!list.ok()) return Refused(list.status);
    Json arr = Json::array();
    for (const auto& t : list.value) arr.push_back(TokenJson(t, Now()));
    return JsonOK(Json{{"tokens", arr}});
  }
  if (rest.starts_with("/") && req.method == "DELETE") {
    if (OpStatus st = ops_.RevokeEnrollment(c.actor(), rest.substr(1)); !st.ok()) return Refused(st);
    return JsonOK(Json{{"ok", true}});
  }
  return ErrorResponse(404, "not found");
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
    auto done = ops_.PublishRelease(c.actor(), QueryParam(req.query, "version"), req.body);
    if (!done.ok()) return Refused(done.status);
    return JsonOK(Json{{"version", done.value.Version}, {"sha256", done.value.SHA256}, {"size", done.value.Size}});
  }
  if (rest == "/rollout" && req.method == "POST") {
    Json body;
    if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
    std::vector<std::string> ids;
    const bool all = BoolField(body, "all");
    if (auto it = body.find("agents"); !all && it != body.end() && it->is_array() && it->size() <= 100000) {
      // Anything but a text is no agent id (the layer refuses it by name).
      for (const auto& v : *it) ids.push_back(v.is_string() ? v.get<std::string>() : std::string("?"));
    }
    auto done = ops_.Rollout(c.actor(), StringField(body, "version"), ids, all, BoolField(body, "force"));
    if (!done.ok()) return Refused(done.status);
    return JsonOK(Json{{"ok", true}, {"agents", done.value.size()}});
  }
  if (rest.starts_with("/") && rest != "/rollout" && req.method == "DELETE") {
    if (OpStatus st = ops_.WithdrawRelease(c.actor(), rest.substr(1)); !st.ok()) return Refused(st);
    return JsonOK(Json{{"ok", true}});
  }
  return ErrorResponse(404, "not found");
}

Response Panel::Tokens(const Caller& c, const Request& req, const std::string& rest) {
  const int64_t now = Now();
  if (rest.empty() && req.method == "GET") {
    const bool everyone = QueryParam(req.query, "all") == "1";
    auto list = ops_.ListApiTokens(c.actor(), everyone);
    if (!list.ok()) return Refused(list.status);
    Json arr = Json::array();
    for (const auto& t : list.value) {
      arr.push_back(Json{{"id", t.ID}, {"operator", t.Operator}, {"label", t.Label}, {"created_at", t.CreatedAt},
                         {"expires_at", t.ExpiresAt}, {"expired", t.ExpiresAt != 0 && t.ExpiresAt <= now}});
    }
    return JsonOK(Json{{"tokens", arr}});
  }
  if (rest.empty() && req.method == "POST") {
    Json body;
    if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
    auto made = ops_.CreateApiToken(c.actor(), StringField(body, "label"), IntField(body, "expires_days").value_or(0));
    if (!made.ok()) return Refused(made.status);
    return JsonOK(Json{{"id", made.value.record.ID}, {"token", made.value.token}, {"label", made.value.record.Label},
                       {"expires_at", made.value.record.ExpiresAt}});
  }
  if (rest.starts_with("/") && req.method == "DELETE") {
    if (OpStatus st = ops_.RevokeApiToken(c.actor(), rest.substr(1)); !st.ok()) return Refused(st);
    return JsonOK(Json{{"ok", true}});
  }
  return ErrorResponse(404, "not found");
}

Response Panel::Operators(const Caller& c, const Request& req, const std::string& rest) {
  if (rest.empty() && req.method == "GET") {
    auto list = panel_->ListOperators();
    if (!list.ok()) return ErrorResponse(503, list.error().message());
    Json arr = Json::array();
    for (const auto& o : list.value()) {
      arr.push_back(Json{{"name", o.Name}, {"role", o.Role}, {"created_at", o.CreatedAt}, {"disabled", o.Disabled}});
    }
    return JsonOK(Json{{"operators", arr}});
  }
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  if (rest.empty() && req.method == "POST") {
    const std::string name = StringField(body, "name");
    OpStatus st = ops_.AddOperator(c.actor(), name, StringField(body, "role"), StringField(body, "password"));
    if (!st.ok()) return Refused(st);
    return JsonOK(Json{{"ok", true}});
  }
  if (!rest.starts_with("/") || rest.size() > 65) return ErrorResponse(404, "not found");
  const std::string name = rest.substr(1);
  OpStatus st;
  if (req.method == "DELETE") {
    st = ops_.DeleteOperator(c.actor(), name);
  } else if (req.method == "POST") {
    // One change per call: {action: role|disable|enable|password|end-sessions}.
    const std::string action = StringField(body, "action");
    if (action == "role") {
      st = ops_.SetOperatorRole(c.actor(), name, StringField(body, "role"));
    } else if (action == "disable" || action == "enable") {
      st = ops_.SetOperatorDisabled(c.actor(), name, action == "disable");
    } else if (action == "password") {
      st = ops_.ResetPassword(c.actor(), name, StringField(body, "password"));
    } else if (action == "end-sessions") {
      st = ops_.EndSessions(c.actor(), name, BoolField(body, "tokens"));
    } else {
      return ErrorResponse(400, base::Sprintf("unknown action %q", action.substr(0, 40)));
    }
  } else {
    return ErrorResponse(405, "method not allowed");
  }
  if (!st.ok()) return Refused(st);
  return JsonOK(Json{{"ok", true}});
}

Response Panel::Password(const Caller& c, const Request& req) {
  Json body;
  if (auto bad = ParseBody(req, opts_.max_json_bytes, &body)) return *bad;
  OpStatus st = ops_.ChangeOwnPassword(c.actor(), StringField(body, "current"), StringField(body, "password"),
                                       c.session_hash);
  if (!st.ok()) return Refused(st);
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
