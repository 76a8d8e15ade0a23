#include "cabinet/cli/cli.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/util.h"
#include "base/version.h"
#include "cabinet/api/api.h"
#include "cabinet/api/signer.h"
#include "cabinet/http/server.h"
#include "cabinet/http/tls.h"
#include "cabinet/hub/hub.h"
#include "cabinet/log/log.h"
#include "cabinet/ops/consensus_ops.h"
#include "cabinet/ops/ops.h"
#include "cabinet/panel/panel.h"
#include "cabinet/panel/passwords.h"
#include "cabinet/store/panel_store.h"
#include "cabinet/store/store.h"
#include "engine/policy.h"
#include "engine/ranges.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/service/service.h"
#include "platform/system/env_vars.h"
#include "wire/feeds.h"

namespace kestrom::cabinet {

namespace {

namespace fs = std::filesystem;

constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr char kDefaultDataDir[] = "/var/lib/brakmor-cabinet";
// An agent whose last heartbeat began within this many seconds is online
// (a held heartbeat takes up to 25 s, then the next one starts).
constexpr int64_t kOnlineSeconds = 90;

constexpr char kUsageText[] =
    "usage: cabinet [--data DIR] [--database URL] <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  serve [--listen HOST:PORT] [--public-url URL] [--cert FILE --key FILE]\n"
    "        [--hostname NAMES] [--insecure-loopback] [--threads N]\n"
    "        [--per-address N]\n"
    "  token create [--uses N] [--expires DURATION] [--label TEXT] [--claim] | list\n"
    "        | revoke ID            (enrollment tokens and claims)\n"
    "  agents\n"
    "  events [--agent ID] [--limit N]\n"
    "  command <agent|all> pause MINUTES | resume | unban CIDR | grant CIDR [--until T]\n"
    "                      | revoke CIDR | update [--version X] [--force] | apply-policy\n"
    "                      | rotate-key\n"
    "  lifecycle <agent> active|suspended|revoked\n"
    "  policy show [--agent ID] | policy set FILE|- [--agent ID]   (show prints what set\n"
    "                      takes: cabinet policy show > p.json; edit; cabinet policy set p.json)\n"
    "  blocklist add CIDR [--note TEXT] | remove CIDR | list\n"
    "  ban add CIDR [--service NAME] [--note TEXT] | remove CIDR | list   (fleet-wide bans)\n"
    "  consensus list | drop CIDR | block CIDR [--note TEXT] | unblock CIDR\n"
    "                      (the ranges enough agents banned, which every agent is handed)\n"
    "  release add FILE --version X | withdraw VERSION | list\n"
    "  setting get KEY | set KEY VALUE\n"
    "  operator add NAME [--role admin|viewer] | list | role NAME admin|viewer\n"
    "        | disable NAME | enable NAME | delete NAME | reset-password NAME\n"
    "        | end-sessions NAME [--tokens] | tokens [NAME] | revoke-token ID\n"
    "                      (the web panel's accounts; a password is read from the\n"
    "                      terminal without echo, or from stdin)\n"
    "  migrate                     bring the store's schema up to this cabinet's version\n"
    "  check [--cert FILE --key FILE]   store reachable, schema version, key files readable\n"
    "\n"
    "The data folder (default $CABINET_DATA, else /var/lib/brakmor-cabinet) holds the\n"
    "signing key (server.key), the TLS files and the embedded store (cabinet.db)\n"
    "unless --database (default $CABINET_DATABASE) names a PostgreSQL database:\n"
    "postgres://USER:PASSWORD@HOST:PORT/DB?sslmode=verify-full. Published builds are\n"
    "kept in the store, so every node serves them. Changes made here are checked as\n"
    "the panel checks them and are in its audit log as local:<unix user>.\n";

struct Env {
  const CliIO& io;
  std::string data;
  std::string database;  // a PostgreSQL URL; empty: the embedded store
  void Out(const std::string& s) const { io.out(s); }
  int Fail(const std::string& s) const {
    io.err("cabinet: " + s + "\n");
    return kFailed;
  }
  int Usage(const std::string& s) const {
    io.err("cabinet: " + s + "\n" + kUsageText);
    return kUsage;
  }
};

// "90", "90s", "30m", "2h", "7d" -> seconds; nullopt when malformed.
std::optional<int64_t> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t unit = 1;
  switch (s.back()) {
    case 's': unit = 1; s.remove_suffix(1); break;
    case 'm': unit = 60; s.remove_suffix(1); break;
    case 'h': unit = 3600; s.remove_suffix(1); break;
    case 'd': unit = 86400; s.remove_suffix(1); break;
    default: break;
  }
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n * unit;
}

// A point in time: Unix seconds, "+DURATION" from now, or
// "YYYY-MM-DDTHH:MM:SSZ".
std::optional<int64_t> ParseTime(const std::string& s, int64_t now) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '+') {
    auto d = ParseDuration(std::string_view(s).substr(1));
    if (!d) return std::nullopt;
    return now + *d;
  }
  if (s.find_first_not_of("0123456789") == std::string::npos && s.size() <= 12) {
    return std::strtoll(s.c_str(), nullptr, 10);
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  char z = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &z) != 7 ||
      z != 'Z') {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + se;
}

std::string FormatTime(int64_t t) {
  if (t == 0) return "-";
  using namespace std::chrono;
  const sys_seconds tp{seconds(t)};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Left-aligned columns.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// Opens the store the settings name; with `migrate`, its schema is brought
// up to date first.
base::Result<std::shared_ptr<Store>> OpenStore(const Env& env, bool migrate = true) {
  std::error_code ec;
  fs::create_directories(env.data, ec);
  if (ec) return base::Errorf("data folder %s: %s", env.data, ec.message());
  fs::permissions(env.data, fs::perms::owner_all, fs::perm_options::replace, ec);
  return OpenStoreAt(env.database, (fs::path(env.data) / "cabinet.db").string(), migrate);
}

// The store's name for messages: never its password.
std::string StoreName(const Env& env) {
  return env.database.empty() ? (fs::path(env.data) / "cabinet.db").string()
                              : RedactDatabaseURL(env.database);
}

// The panel's tables, where the store is: its SQLite file or its
// PostgreSQL database (opened after the store, which makes the file or
// checks the database and makes its own tables).
base::Result<std::shared_ptr<PanelStore>> OpenPanelStore(const Env& env, bool migrate = true) {
  if (IsPostgresURL(env.database)) return OpenPostgresPanelStore(env.database, migrate);
  return OpenSqlitePanelStore((fs::path(env.data) / "cabinet.db").string(), migrate);
}

// Parses flags of a sub-command; on failure the usage error is reported.
struct Flags {
  base::FlagSet fs;
  std::string error_text;
  explicit Flags(const std::string& name)
      : fs(name, [this](const std::string& s) { error_text += s; }) {}
  bool Parse(const std::vector<std::string>& args, const Env& env, int* code) {
    base::Error err = fs.Parse(args);
    if (err.ok()) return true;
    env.io.err(error_text);
    *code = kUsage;
    return false;
  }
};

// ---- serve ----

// The public half of the signing key the store's agents pinned: recorded
// by the first node that serves the store; a node with another key is
// refused.
base::Error CheckSigningKey(Store& store, const Signer& signer) {
  auto recorded = store.GetSetting("signing_public_key");
  if (!recorded.ok()) return recorded.error();
  const std::string mine = signer.PublicKeyHex();
  if (!recorded.value()) return store.SetSetting("signing_public_key", mine, false);
  if (*recorded.value() == mine) return base::Error();
  return base::Errorf(
      "this node's signing key (public %s) is not the one this store's agents trust (public %s): "
      "copy server.key from a node of this store into the data folder",
      mine, *recorded.value());
}

class ServeBody : public platform::ServiceBody {
 public:
  explicit ServeBody(std::function<void(const std::function<void()>&)> run) : run_(std::move(run)) {}
  void Execute(const platform::ServiceReporter& report) override {
    report({platform::kServiceRunning, 0});
    run_([this] {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_; });
    });
    report({platform::kServiceStopped, 0});
  }
  void Control(const platform::ServiceRequest& r) override {
    if (r.command != platform::ServiceControl::kStop &&
        r.command != platform::ServiceControl::kShutdown) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::function<void(const std::function<void()>&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

int Serve(const Env& env, const std::vector<std::string>& args) {
  Flags f("serve");
  std::string listen, public_url, cert, key, hostnames;
  bool insecure = false;
  int64_t threads = 2;
  int64_t per_address = static_cast<int64_t>(Limits{}.per_address);
  f.fs.String(&listen, "listen", "", "address and port to listen on (default 0.0.0.0:8443, "
                                      "127.0.0.1:8080 with --insecure-loopback)");
  f.fs.String(&public_url, "public-url", "", "the address agents reach this server at");
  f.fs.String(&cert, "cert", "", "TLS certificate chain (PEM)");
  f.fs.String(&key, "key", "", "TLS private key (PEM)");
  f.fs.String(&hostnames, "hostname", "", "names for the self-signed certificate, comma-separated");
  f.fs.Bool(&insecure, "insecure-loopback", false, "plain HTTP on a loopback address (trials)");
  f.fs.Int(&threads, "threads", 2, "network threads");
  f.fs.Int(&per_address, "per-address", per_address,
           "connections one address (an IPv6 /64) may hold at once (behind a NAT or a proxy many "
           "agents share one)");
  std::string log_format = "text", log_level = "info";
  f.fs.String(&log_format, "log-format", "text", "the log's lines: text or json (for log shippers)");
  f.fs.String(&log_level, "log-level", "info", "the least level logged: debug, info, warn or error");
  int code = 0;
  if (!f.Parse(args, env, &code)) return code;
  if (!f.fs.Args().empty()) return env.Usage("serve takes no arguments");
  auto level = log::ParseLevel(log_level);
  if (!level.ok()) return env.Usage(level.error().message());
  auto format = log::ParseFormat(log_format);
  if (!format.ok()) return env.Usage(format.error().message());
  log::Configure(level.value(), format.value());
  if (cert.empty() != key.empty()) return env.Usage("--cert and --key go together");
  if (insecure && !cert.empty()) return env.Usage("--insecure-loopback serves no certificate");
  if (listen.empty()) listen = insecure ? "127.0.0.1:8080" : "0.0.0.0:8443";
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return env.Usage("--listen wants HOST:PORT");
  ServerOptions opts;
  opts.listen_host = listen.substr(0, colon);
  if (opts.listen_host.size() > 2 && opts.listen_host.front() == '[') {
    opts.listen_host = opts.listen_host.substr(1, opts.listen_host.size() - 2);
  }
  auto port = ParseDuration(listen.substr(colon + 1));
  if (!port || *port > 65535 || listen.back() < '0' || listen.back() > '9') {
    return env.Usage("--listen wants HOST:PORT");
  }
  opts.listen_port = static_cast<uint16_t>(*port);
  opts.threads = static_cast<int>(std::clamp<int64_t>(threads, 1, 64));
  if (per_address < 1) return env.Usage("--per-address wants a count of at least 1");
  opts.limits.per_address = static_cast<size_t>(per_address);

  auto store = OpenStore(env);
  if (!store.ok()) return env.Fail(store.error().message());
  auto signer = Signer::LoadOrCreate((fs::path(env.data) / "server.key").string());
  if (!signer.ok()) return env.Fail(signer.error().message());
  auto panel_store = OpenPanelStore(env);
  if (!panel_store.ok()) return env.Fail(panel_store.error().message());

  std::vector<std::string> names;
  for (const auto& n : base::Split(hostnames, ",")) {
    if (!base::TrimSpace(n).empty()) names.emplace_back(base::TrimSpace(n));
  }
  // A node whose signing key is not the one the store's agents pinned
  // would answer every agent with signatures they refuse.
  if (base::Error e = CheckSigningKey(**store, **signer); !e.ok()) return env.Fail(e.message());
  if (!insecure) {
    if (cert.empty()) {
      cert = (fs::path(env.data) / "tls.crt").string();
      key = (fs::path(env.data) / "tls.key").string();
      if (fs::exists(cert) != fs::exists(key)) {
        return env.Fail(base::Sprintf("%s without %s: put both files of the certificate there (or "
                                      "remove the one left)",
                                      fs::exists(cert) ? cert : key, fs::exists(cert) ? key : cert));
      }
      if (!fs::exists(cert)) {
        // Nodes sharing one database must serve one certificate (agents
        // trust one): the first node makes it, the others are given it.
        auto made = (*store)->GetSetting("tls_self_signed_fingerprint");
        if (!made.ok()) return env.Fail(made.error().message());
        if (made.value()) {
          return env.Fail(base::Sprintf(
              "another node of this store made its own TLS certificate (SHA-256 %s); agents trust "
              "that one. Copy its tls.crt and tls.key into %s (or give every node the same files "
              "with --cert and --key)",
              *made.value(), env.data));
        }
        std::vector<std::string> san = names;
        if (san.empty()) {
          san = {platform::GetEnv("HOSTNAME").value_or("localhost"), "localhost", "127.0.0.1"};
          if (san[0].empty() || san[0] == "localhost") san.erase(san.begin());
        }
        auto pair = IssueCertificate(san, false, nullptr);
        if (!pair.ok()) return env.Fail(pair.error().message());
        if (base::Error e = WriteFileWhole(key, pair->key_pem, true); !e.ok()) return env.Fail(e.message());
        if (base::Error e = WriteFileWhole(cert, pair->cert_pem, false); !e.ok()) return env.Fail(e.message());
        auto fp = CertificateFingerprint(pair->cert_pem);
        if (fp.ok() && IsPostgresURL(env.database)) {
          if (base::Error e = (*store)->SetSetting("tls_self_signed_fingerprint", fp.value(), false);
              !e.ok()) {
            return env.Fail(e.message());
          }
        }
        env.Out(base::Sprintf(
            "made a self-signed TLS certificate %s for %v\n"
            "  SHA-256 fingerprint: %s\n"
            "  Agents must trust it: install it (or your own CA's certificate, with --cert and\n"
            "  --key) in the trusted root store of every server that runs the agent, or serve\n"
            "  a certificate from a CA they already trust.\n",
            cert, san, fp.ok() ? fp.value() : "?"));
      }
    }
    opts.cert_file = cert;
    opts.key_file = key;
    opts.reload_on_hangup = true;
  }
  // Ready while the store answers and its schema is the one this cabinet
  // writes (a migration by a newer or older node leaves it unready).
  opts.ready = [store = *store, panel_store = *panel_store]() -> base::Error {
    auto v = store->SchemaVersion();
    if (!v.ok()) return base::Errorf("store unavailable: %s", v.error().message());
    if (v.value() != kStoreSchemaVersion) {
      return base::Errorf("store schema version %d, this cabinet needs %d", v.value(), kStoreSchemaVersion);
    }
    auto pv = panel_store->PanelSchemaVersion();
    if (!pv.ok()) return base::Errorf("store unavailable: %s", pv.error().message());
    if (pv.value() != kPanelSchemaVersion) {
      return base::Errorf("panel schema version %d, this cabinet needs %d", pv.value(), kPanelSchemaVersion);
    }
    return base::Error();
  };
  // Everything that starts threads runs inside the service body: the
  // dispatcher blocks SIGTERM and SIGINT first, so every thread inherits
  // that and the signals become a clean stop.
  int rc = kOK;
  ServeBody body([&](const std::function<void()>& wait) {
    auto forward = std::make_shared<ForwardingHandler>();
    Hub hub;
    auto server = Server::Start(opts, forward, &hub);
    if (!server.ok()) {
      rc = env.Fail(server.error().message());
      return;
    }
    const uint16_t bound = (*server)->port();
    const std::string shown_host = opts.listen_host.find(':') != std::string::npos
                                       ? "[" + opts.listen_host + "]"
                                       : opts.listen_host;
    const std::string base_url =
        base::Sprintf("%s://%s:%d", insecure ? "http" : "https", shown_host, bound);
    if (public_url.empty()) {
      std::string host = names.empty() ? opts.listen_host : names[0];
      if (host == "0.0.0.0" || host == "::") host = "localhost";
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      public_url = base::Sprintf("%s://%s:%d", insecure ? "http" : "https", host, bound);
    }
    while (!public_url.empty() && public_url.back() == '/') public_url.pop_back();
    ApiOptions api_opts;
    api_opts.public_url = public_url;
    // What the agents' API tells the operator lands in the panel's audit
    // log, under the cabinet's own name.
    std::shared_ptr<PanelStore> audit_to = *panel_store;
    api_opts.notice = [audit_to](const std::string& action, const std::string& detail) {
      (void)audit_to->AddAudit({0, base::NowUnix(), "(cabinet)", action, detail});
    };
    PanelOptions panel_opts;
    panel_opts.public_url = public_url;
    auto panel = std::make_shared<Panel>(*store, *panel_store, &hub, panel_opts);
    forward->Set(std::make_shared<CabinetRouter>(std::make_shared<AgentAPI>(*store, *signer, api_opts), panel));
    if (base::Error e = (*store)->SetSetting("public_url", public_url, false); !e.ok()) {
      rc = env.Fail(e.message());
      return;
    }
    env.Out(base::Sprintf("cabinet serving on %s (agents use %s)\n", base_url, public_url));
    env.Out(base::Sprintf("server signing key: %s\n", (*signer)->PublicKeyHex()));
    // The panel is reached where the agents reach the server (behind a
    // proxy or a load balancer the listen address is no address a browser
    // can open).
    env.Out(base::Sprintf("operator panel: %s/\n", public_url));
    if (const std::string secret = panel->SetupSecret(); !secret.empty()) {
      // The secret rides in the fragment, which browsers never send on, so it
      // stays out of logs and proxies; the page posts it once. It goes to
      // the standard output only (under systemd: the journal), never to the
      // operational log.
      env.Out(base::Sprintf(
          "no operator account yet: open %s/setup#%s to create the first administrator\n"
          "  (the link works once, until this server stops; or run: cabinet operator add NAME)\n",
          public_url, secret));
    }
    env.Out(base::Sprintf("store: %s\n", StoreName(env)));
    // A store that announces its wake-ups is read at once on each; the
    // slow poll then only covers announcements lost to a reconnection.
    // The embedded store announces nothing: a command queued by another
    // process waits for this poll, and at 20 ms it reaches a held agent
    // well inside 0.1 s, for one indexed query of the wake-up records.
    const bool announces = IsPostgresURL(env.database);
    StoreWatcher watcher(*store, &hub,
                         announces ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(20));
    // Old events go at start and once an hour.
    std::jthread pruner([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        int64_t days = 90;
        if (auto v = (*store)->GetSetting("event_retention_days"); v.ok() && v.value()) {
          days = std::max<int64_t>(1, std::strtoll(v.value()->c_str(), nullptr, 10));
        }
        (void)(*store)->PruneEvents(base::NowUnix() - days * 86400);
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, stop, std::chrono::hours(1), [] { return false; });
      }
    });
    wait();
    (*server)->Stop();
  });
  if (base::Error e = platform::RunServiceDispatcher("cabinet", body); !e.ok()) {
    rc = env.Fail(e.message());
  }
  env.Out("cabinet stopped\n");
  return rc;
}

// ---- operator commands ----
//
// Each opens the store and the panel's tables and calls the operations
// layer as the local operator ("local:<unix user>"), so its checks, its
// refusals and its audit entries are those of the panel's API.

struct Opened {
  std::shared_ptr<Store> store;
  std::shared_ptr<PanelStore> panel;
  std::unique_ptr<Operations> ops;
};

std::optional<Opened> OpenOps(const Env& env, int* code) {
  auto store = OpenStore(env);
  if (!store.ok()) {
    *code = env.Fail(store.error().message());
    return std::nullopt;
  }
  auto panel = OpenPanelStore(env);
  if (!panel.ok()) {
    *code = env.Fail(panel.error().message());
    return std::nullopt;
  }
  Opened o{store.value(), panel.value(), nullptr};
  o.ops = std::make_unique<Operations>(o.store, o.panel, OpsOptions{});
  return o;
}

// A refusal of the operations layer: bad arguments exit 2, the rest 1.
int Refuse(const Env& env, const OpStatus& s) {
  env.io.err("cabinet: " + s.message + "\n");
  return s.code == OpCode::kInvalid ? kUsage : kFailed;
}

// Text an agent or an operator chose, made safe for a terminal: control
// characters (ESC and the C1 controls included), backslashes and bytes
// that are not UTF-8 are written as escapes, so a host name or an event
// reason cannot move the cursor, retitle the window or fake a line.
std::string Shown(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // One UTF-8 sequence, whole and shortest, or its bytes escaped.
      const size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      bool good = n != 0 && i + n <= s.size();
      for (size_t k = 1; good && k < n; ++k) good = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (good && n == 3) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        good = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
      }
      if (good && n == 4) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        good = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
      }
      // U+0080..U+009F are the C1 controls (0x9b is a CSI).
      if (good && n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        out += "\\u00";
        out += kHex[c1 >> 4];
        out += kHex[c1 & 15];
        i += 2;
        continue;
      }
      if (!good) {
        hex(c);
        ++i;
        continue;
      }
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

int Token(const Env& env, const std::vector<std::string>& all) {
  if (all.empty()) return env.Usage("token wants create, list or revoke");
  const std::vector<std::string> args(all.begin() + 1, all.end());
  if (all[0] == "list") {
    if (!args.empty()) return env.Usage("token list takes no arguments");
    int code = 0;
    auto o = OpenOps(env, &code);
    if (!o) return code;
    auto list = o->ops->ListEnrollment(LocalActor());
    if (!list.ok()) return Refuse(env, list.status);
    const int64_t now = base::NowUnix();
    std::vector<std::vector<std::string>> rows = {{"ID", "KIND", "USES LEFT", "EXPIRES", "CREATED", "STATE", "LABEL"}};
    for (const auto& t : list.value) {
      const bool expired = t.ExpiresAt != 0 && t.ExpiresAt <= now;
      rows.push_back({t.Hash.substr(0, kTokenIdLength), t.Claim ? "claim" : "token",
                      t.UsesLeft < 0 ? "unlimited" : std::to_string(t.UsesLeft), FormatTime(t.ExpiresAt),
                      FormatTime(t.CreatedAt), expired ? "expired" : t.UsesLeft == 0 ? "used up" : "usable",
                      Shown(t.Label)});
    }
    env.Out(Table(rows));
    return kOK;
  }
  if (all[0] == "revoke") {
    if (args.size() != 1) return env.Usage("token revoke wants the id token list shows");
    int code = 0;
    auto o = OpenOps(env, &code);
    if (!o) return code;
    if (OpStatus st = o->ops->RevokeEnrollment(LocalActor(), args[0]); !st.ok()) return Refuse(env, st);
    env.Out(base::Sprintf("revoked %s\n", args[0]));
    return kOK;
  }
  if (all[0] != "create") return env.Usage("token wants create, list or revoke");
  Flags f("token create");
  int64_t uses = 1;
  std::string expires = "7d", label;
  bool claim = false;
  f.fs.Int(&uses, "uses", 1, "how many enrollments (0: unlimited)");
  f.fs.String(&expires, "expires", "7d", "validity: 90s, 30m, 2h, 7d, or 0 for none");
  f.fs.String(&label, "label", "", "a note for the operator");
  f.fs.Bool(&claim, "claim", false, "make a claim id for a personalized installer instead");
  int code = 0;
  if (!f.Parse(args, env, &code)) return code;
  auto ttl = ParseDuration(expires);
  if (!ttl) return env.Usage(base::Sprintf("--expires %q is not a duration", expires));
  auto o = OpenOps(env, &code);
  if (!o) return code;
  auto made = o->ops->CreateEnrollment(LocalActor(), claim, uses, *ttl, label);
  if (!made.ok()) return Refuse(env, made.status);
  env.Out(made.value.secret + "\n");
  return kOK;
}

int Agents(const Env& env, const std::vector<std::string>& args) {
  if (!args.empty()) return env.Usage("agents takes no arguments");
  auto store = OpenStore(env);
  if (!store.ok()) return env.Fail(store.error().message());
  const int64_t now = base::NowUnix();
  auto agents = (*store)->ListAgents(now - now % 86400);
  if (!agents.ok()) return env.Fail(agents.error().message());
  std::vector<std::vector<std::string>> rows = {
      {"ID", "HOST", "VERSION", "ONLINE", "PAUSED", "BANS TODAY", "STATE", "LAST SEEN"}};
  for (const auto& a : agents.value()) {
    std::string paused = a.ReportedPaused ? "yes" : "no";
    if (a.PausedUntil > now) paused = "until " + FormatTime(a.PausedUntil);
    rows.push_back({Shown(a.ID), a.Hostname.empty() ? "-" : Shown(a.Hostname),
                    a.AgentVersion.empty() ? "-" : Shown(a.AgentVersion),
                    a.LastSeen != 0 && now - a.LastSeen <= kOnlineSeconds ? "yes" : "no", paused,
                    std::to_string(a.BansToday), Shown(a.Lifecycle), FormatTime(a.LastSeen)});
  }
  env.Out(Table(rows));
  return kOK;
}

int Events(const Env& env, const std::vector<std::string>& args) {
  Flags f("events");
  std::string agent;
  int64_t limit = 50;
  f.fs.String(&agent, "agent", "", "only this agent's events");
  f.fs.Int(&limit, "limit", 50, "how many, newest first (1 to 100000)");
  int code = 0;
  if (!f.Parse(args, env, &code)) return code;
  if (limit < 1 || limit > 100000) return env.Usage("--limit is 1 to 100000");
  auto store = OpenStore(env);
  if (!store.ok()) return env.Fail(store.error().message());
  auto events = (*store)->ListEvents(agent, limit);
  if (!events.ok()) return env.Fail(events.error().message());
  std::vector<std::vector<std::string>> rows = {
      {"RECEIVED", "AGENT", "KIND", "IP", "RANGE", "SERVICE", "ATTEMPTS", "REASON"}};
  for (const auto& e : events.value()) {
    rows.push_back({FormatTime(e.ReceivedAt), Shown(e.AgentID), e.Item.Repeat ? "repeat" : "ban",
                    e.Item.IP.empty() ? "-" : Shown(e.Item.IP), e.Item.CIDR.empty() ? "-" : Shown(e.Item.CIDR),
                    Shown(e.Item.Service), std::to_string(e.Item.Attempts), Shown(e.Item.Reason)});
  }
  env.Out(Table(rows));
  return kOK;
}

int Command(const Env& env, const std::vector<std::string>& args) {
  if (args.size() < 2) return env.Usage("command wants an agent (or all) and a command");
  const std::string target = args[0];
  const std::string verb = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  const int64_t now = base::NowUnix();
  CommandRequest request;
  request.verb = verb;
  std::string done;
  if (verb == "pause") {
    if (rest.size() != 1) return env.Usage("pause wants a number of minutes");
    if (rest[0].empty() || rest[0].size() > 12 || rest[0].find_first_not_of("0123456789") != std::string::npos) {
      return env.Usage(base::Sprintf("pause %q: want a whole number of minutes", rest[0]));
    }
    request.minutes = std::strtoll(rest[0].c_str(), nullptr, 10);
    done = base::Sprintf("pause for %d minutes (until %s UTC)", *request.minutes,
                         FormatTime(now + std::min<int64_t>(*request.minutes, kMaxPauseMinutes) *
                                              60));
  } else if (verb == "resume" || verb == "apply-policy" || verb == "rotate-key") {
    if (!rest.empty()) return env.Usage(verb + " takes no arguments");
    done = verb;
  } else if (verb == "unban" || verb == "revoke") {
    if (rest.size() != 1) return env.Usage(verb + " wants one address or range");
    request.cidr = rest[0];
    done = verb + " " + engine::HostCIDR(rest[0]);
  } else if (verb == "grant") {
    // The range may come before or after "--until T".
    std::string until;
    std::vector<std::string> words;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--until" && i + 1 < rest.size()) {
        until = rest[++i];
      } else if (rest[i].starts_with("--until=")) {
        until = rest[i].substr(8);
      } else {
        words.push_back(rest[i]);
      }
    }
    if (words.size() != 1) return env.Usage("grant wants one address or range");
    request.cidr = words[0];
    if (!until.empty()) {
      auto t = ParseTime(until, now);
      if (!t) return env.Usage(base::Sprintf("--until %q is not a time", until));
      request.until = *t;
    }
    done = base::Sprintf("grant %s until %s", engine::HostCIDR(words[0]),
                         request.until == 0 ? "revoked" : FormatTime(request.until) + " UTC");
  } else if (verb == "update") {
    Flags f("update");
    f.fs.Bool(&request.force, "force", false,
              "install even when the agent runs that version or newer");
    f.fs.String(&request.version, "version", "", "the release to install (default: the newest)");
    int code = 0;
    if (!f.Parse(rest, env, &code)) return code;
    done = "update";
  } else {
    return env.Usage(base::Sprintf("unknown command %q", verb));
  }
  int code = 0;
  auto o = OpenOps(env, &code);
  if (!o) return code;
  auto queued = target == "all" ? o->ops->Command(LocalActor(), {}, true, request)
                                : o->ops->Command(LocalActor(), {target}, false, request);
  if (!queued.ok()) return Refuse(env, queued.status);
  for (const auto& q : queued.value) env.Out(base::Sprintf("queued %s for %s (%s)\n", done, q.agent, q.id));
  return kOK;
}

int Lifecycle(const Env& env, const std::vector<std::string>& args) {
  if (args.size() != 2) return env.Usage("lifecycle wants an agent and a state");
  const std::string& state = args[1];
  std::string action;
  if (state == kLifecycleActive) {
    action = "reactivate";
  } else if (state == kLifecycleSuspended) {
    action = "deactivate";
  } else if (state == kLifecycleRevoked) {
    action = "revoke";
  } else {
    return env.Usage("lifecycle: the state is active, suspended or revoked");
  }
  int code = 0;
  auto o = OpenOps(env, &code);
  if (!o) return code;
  auto done = o->ops->Lifecycle(LocalActor(), args[0], action);
  if (!done.ok()) return Refuse(env, done.status);
  env.Out(base::Sprintf("%s is now %s\n", args[0], done.value));
  return kOK;
}

int Policy(const Env& env, const std::vector<std::string>& args) {
  if (args.empty()) return env.Usage("policy wants show or set");
  std::string agent;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Flags may follow the file name.
  std::vector<std::string> words;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--agent" && i + 1 < rest.size()) {
      agent = rest[++i];
    } else if (rest[i].starts_with("--agent=")) {
      agent = rest[i].substr(8);
    } else {
      words.push_back(rest[i]);
    }
  }
  if (args[0] != "show" && args[0] != "set") return env.Usage(base::Sprintf("unknown policy command %q", args[0]));
  if (args[0] == "show" && !words.empty()) return env.Usage("policy show takes no file");
  if (args[0] == "set" && words.size() != 1) return env.Usage("policy set wants a file (or - for standard input)");
  int code = 0;
  auto o = OpenOps(env, &code);
  if (!o) return code;
  if (args[0] == "show") {
    auto v = o->ops->GetPolicy(agent);
    if (!v.ok()) return Refuse(env, v.status);
    // Standard output is the policy alone, so it can be edited and given
    // back to policy set; the hash goes to standard error.
    env.Out(base::Dump(engine::PolicyToJson(v.value.policy)) + "\n");
    env.io.err("config hash: " + v.value.config_hash + "\n");
    return kOK;
  }
  std::string text;
  if (words[0] == "-") {
    text = env.io.read_stdin ? env.io.read_stdin() : "";
  } else {
    std::ifstream in(words[0], std::ios::binary);
    if (!in) return env.Fail(base::Sprintf("cannot read %s", words[0]));
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return env.Fail("policy: " + doc.error().message());
  auto done = o->ops->SetPolicy(LocalActor(), agent, std::nullopt, doc.value());
  if (!done.ok()) return Refuse(env, done.status);
  env.Out(base::Sprintf("policy version %d set%s; config hash %s\n", done.value.policy.Version,
                        agent.empty() ? std::string() : " for " + agent, done.value.config_hash));
  return kOK;
}

int Ranges(const Env& env, const std::vector<std::string>& args, bool fleet) {
  const std::string name = fleet ? "ban" : "blocklist";
  if (args.empty()) return env.Usage(name + " wants add, remove or list");
  if (args[0] == "list") {
    auto store = OpenStore(env);
    if (!store.ok()) return env.Fail(store.error().message());
    auto list = fleet ? (*store)->ListFleetBans() : (*store)->ListBlocks();
    if (!list.ok()) return env.Fail(list.error().message());
    std::vector<std::vector<std::string>> rows = {{"RANGE", "SERVICE", "ADDED", "NOTE"}};
    for (const auto& e : list.value()) {
      rows.push_back({e.CIDR, e.Service.empty() ? "-" : e.Service, FormatTime(e.AddedAt), Shown(e.Note)});
    }
    env.Out(Table(rows));
    return kOK;
  }
  if (args[0] != "add" && args[0] != "remove") {
    return env.Usage(base::Sprintf("unknown %s command %q", name, args[0]));
  }
  if (args.size() < 2) return env.Usage(name + " " + args[0] + " wants a range");
  std::vector<std::string> words;
  std::string note, service = "rdp";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--note" && i + 1 < args.size()) {
      note = args[++i];
    } else if (fleet && args[i] == "--service" && i + 1 < args.size()) {
      service = args[++i];
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.size() != 1) return env.Usage(name + " " + args[0] + " wants one range");
  int code = 0;
  auto o = OpenOps(env, &code);
  if (!o) return code;
  const Actor me = LocalActor();
  OpStatus st;
  if (args[0] == "add") {
    st = fleet ? o->ops->AddFleetBan(me, words[0], service, note) : o->ops->AddBlock(me, words[0], note);
  } else {
    st = fleet ? o->ops->RemoveFleetBan(me, words[0]) : o->ops->RemoveBlock(me, words[0]);
  }
  if (!st.ok()) return Refuse(env, st);
  env.Out(base::Sprintf("%s %s\n", args[0] == "add" ? "added" : "removed", engine::HostCIDR(words[0])));
  return kOK;
}

int Consensus(const Env& env, const std::vector<std::string>& args) {
  if (args.empty()) return env.Usage("consensus wants list, drop, block or unblock");
  if (args[0] == "list") {
    if (args.size() != 1) return env.Usage("consensus list takes no arguments");
    int code = 0;
    auto o = OpenOps(env, &code);
    if (!o) return code;
    auto v = o->ops->ListConsensus(LocalActor());
    if (!v.ok()) return Refuse(env, v.status);
    env.Out(base::Sprintf("ranges banned by at least %d active agents within %d days:\n",
                          v.value.Rule.MinAgents, v.value.Rule.Days));
    std::vector<std::vector<std::string>> rows = {{"RANGE", "AGENTS"}};
    for (const auto& r : v.value.Ranges) rows.push_back({r.CIDR, std::to_string(r.Agents)});
    env.Out(Table(rows));
    std::vector<std::vector<std::string>> blocked = {{"BLOCKED", "ADDED", "NOTE"}};
    for (const auto& b : v.value.Blocked) blocked.push_back({b.CIDR, FormatTime(b.AddedAt), Shown(b.Note)});
    env.Out(Table(blocked));
    return kOK;
  }
  std::vector<std::string> words;
  std::string note;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[0] == "block" && args[i] == "--note" && i + 1 < args.size()) {
      note = args[++i];
    } else {
      words.push_back(args[i]);
    }
  }
  if (args[0] != "drop" && args[0] != "block" && args[0] != "unblock") {
    return env.Usage(base::Sprintf("unknown consensus command %q", args[0]));
  }
  if (words.size() != 1) return env.Usage("consensus " + args[0] + " wants one range");
  int code = 0;
  auto o = OpenOps(env, &code);
  if (!o) return code;
  auto done = o->ops->ConsensusAction(LocalActor(), args[0], words[0], note);
  if (!done.ok()) return Refuse(env, done.status);
  const char* verb = args[0] == "drop" ? "dropped %s from the consensus\n"
                     : args[0] == "block" ? "blocked %s from the consensus\n"
                                          : "unblocked %s\n";
  env.Out(base::Sprintf(verb, done.value));
  return kOK;
}

int Release(const Env& env, const std::vector<std::string>& args) {
  if (args.empty()) return env.Usage("release wants add, withdraw or list");
  if (args[0] == "list") {
    auto store = OpenStore(env);
    if (!store.ok()) return env.Fail(store.error().message());
    auto list = (*store)->ListReleases();
    if (!list.ok()) return env.Fail(list.error().message());
    std::vector<std::vector<std::string>> rows = {{"VERSION", "SHA256", "BYTES", "PUBLISHED"}};
    for (const auto& r : list.value()) {
      rows.push_back({r.Version, r.SHA256, std::to_string(r.Size), FormatTime(r.CreatedAt)});
    }
    env.Out(Table(rows));
    return kOK;
  }
  if (args[0] == "withdraw") {
    if (args.size() != 2) return env.Usage("release withdraw wants a version");
    int code = 0;
    auto o = OpenOps(env, &code);
    if (!o) return code;
    if (OpStatus st = o->ops->WithdrawRelease(LocalActor(), args[1]); !st.ok()) return Refuse(env, st);
    env.Out(base::Sprintf("withdrew %s\n", args[1]));
    return kOK;
  }
  if (args[0] != "add") return env.Usage(base::Sprintf("unknown release command %q", args[0]));
  std::string file, version;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--version" && i + 1 < args.size()) {
      version = args[++i];
    } else if (args[i].starts_with("--version=")) {
      version = args[i].substr(10);
    } else if (file.empty()) {
      file = args[i];
    } else {
      return env.Usage("release add wants one file");
    }
  }
  if (file.empty() || version.empty()) return env.Usage("release add wants FILE --version X");
  // The version first: a mistyped one needs no read of the build.
  if (!ValidReleaseVersion(version)) return env.Usage("version: dotted numbers such as 1.2.4");
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return env.Fail(base::Sprintf("cannot read %s", file));
  if (size > kMaxReleaseBytes) return env.Fail("a build is 1 byte to 128 MiB");
  std::ifstream in(file, std::ios::binary);
  if (!in) return env.Fail(base::Sprintf("cannot read %s", file));
  std::ostringstream ss;
  ss << in.rdbuf();
  int code = 0;
  auto o = OpenOps(env, &code);
  if (!o) return code;
  auto done = o->ops->PublishRelease(LocalActor(), version, ss.str());
  if (!done.ok()) return Refuse(env, done.status);
  env.Out(base::Sprintf("published %s (%d bytes, sha256 %s)\n", version, done.value.Size, done.value.SHA256));
  return kOK;
}

int Setting(const Env& env, const std::vector<std::string>& args) {
  if (args.size() < 2) return env.Usage("setting wants get KEY or set KEY VALUE");
  const auto& known = Operations::SettingKeys();
  if (std::find(known.begin(), known.end(), args[1]) == known.end()) {
    return env.Usage(base::Sprintf("unknown setting %q (known: %v)", args[1], known));
  }
  if (args[0] == "get" && args.size() == 2) {
    auto store = OpenStore(env);
    if (!store.ok()) return env.Fail(store.error().message());
    auto v = (*store)->GetSetting(args[1]);
    if (!v.ok()) return env.Fail(v.error().message());
    env.Out((v.value() ? *v.value() : "(default)") + "\n");
    return kOK;
  }
  if (args[0] == "set" && args.size() == 3) {
    int code = 0;
    auto o = OpenOps(env, &code);
    if (!o) return code;
    if (OpStatus st = o->ops->SetSetting(LocalActor(), args[1], args[2]); !st.ok()) return Refuse(env, st);
    env.Out(base::Sprintf("%s = %s\n", args[1], args[2]));
    return kOK;
  }
  return env.Usage("setting wants get KEY or set KEY VALUE");
}

// A new password, read twice from the terminal (once from a pipe).
std::optional<std::string> ReadNewPassword(const Env& env, const std::string& name, int* code) {
  if (!env.io.read_secret) {
    *code = env.Fail("no way to read a password");
    return std::nullopt;
  }
  auto password = env.io.read_secret(base::Sprintf("password for %s: ", name));
  if (!password) {
    *code = env.Fail("no password given");
    return std::nullopt;
  }
  return password;
}

int Operator(const Env& env, const std::vector<std::string>& args) {
  constexpr char kWant[] =
      "operator wants add NAME [--role admin|viewer], list, role NAME admin|viewer, disable NAME, "
      "enable NAME, delete NAME, reset-password NAME, end-sessions NAME [--tokens], tokens [NAME], "
      "revoke-token ID";
  if (args.empty()) return env.Usage(kWant);
  const std::string& verb = args[0];
  int code = 0;
  if (verb == "add") {
    std::string name, role = kRoleAdmin;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--role" && i + 1 < args.size()) {
        role = args[++i];
      } else if (args[i].starts_with("--role=")) {
        role = args[i].substr(7);
      } else if (name.empty() && !args[i].starts_with("-")) {
        name = args[i];
      } else {
        return env.Usage("operator add wants NAME [--role admin|viewer]");
      }
    }
    if (name.empty()) return env.Usage("operator add wants NAME [--role admin|viewer]");
    if (role != kRoleAdmin && role != kRoleViewer) return env.Usage("--role is admin or viewer");
    if (!ValidOperatorName(name)) return env.Usage("a name is 1 to 64 letters, digits or . _ @ -");
    auto o = OpenOps(env, &code);
    if (!o) return code;
    auto password = ReadNewPassword(env, name, &code);
    if (!password) return code;
    if (OpStatus st = o->ops->AddOperator(LocalActor(), name, role, *password); !st.ok()) {
      // The password's own rule reads as it always did.
      if (st.message.starts_with("password: ")) return env.Fail(st.message.substr(10));
      return env.Fail(st.message);
    }
    env.Out(base::Sprintf("operator %s (%s) added\n", name, role));
    return kOK;
  }
  auto o = OpenOps(env, &code);
  if (!o) return code;
  const Actor me = LocalActor();
  if (verb == "list" && args.size() == 1) {
    auto list = o->panel->ListOperators();
    if (!list.ok()) return env.Fail(list.error().message());
    std::vector<std::vector<std::string>> rows = {{"NAME", "ROLE", "CREATED", "STATE"}};
    for (const auto& op : list.value()) {
      rows.push_back({op.Name, op.Role, FormatTime(op.CreatedAt), op.Disabled ? "disabled" : "enabled"});
    }
    env.Out(Table(rows));
    return kOK;
  }
  if (verb == "tokens" && args.size() <= 2) {
    auto list = o->ops->ListApiTokens(me, true);
    if (!list.ok()) return Refuse(env, list.status);
    const int64_t now = base::NowUnix();
    std::vector<std::vector<std::string>> rows = {{"ID", "OPERATOR", "CREATED", "EXPIRES", "LABEL"}};
    for (const auto& t : list.value) {
      if (args.size() == 2 && t.Operator != args[1]) continue;
      rows.push_back({t.ID, t.Operator, FormatTime(t.CreatedAt),
                      t.ExpiresAt == 0 ? "-" : FormatTime(t.ExpiresAt) + (t.ExpiresAt <= now ? " (expired)" : ""),
                      Shown(t.Label)});
    }
    env.Out(Table(rows));
    return kOK;
  }
  if (args.size() < 2) return env.Usage(kWant);
  const std::string& name = args[1];
  OpStatus st;
  std::string done;
  if (verb == "role" && args.size() == 3) {
    st = o->ops->SetOperatorRole(me, name, args[2]);
    done = base::Sprintf("operator %s is now %s", name, args[2]);
  } else if ((verb == "disable" || verb == "enable") && args.size() == 2) {
    st = o->ops->SetOperatorDisabled(me, name, verb == "disable");
    done = base::Sprintf("operator %s %sd", name, verb);
  } else if (verb == "delete" && args.size() == 2) {
    st = o->ops->DeleteOperator(me, name);
    done = base::Sprintf("operator %s deleted", name);
  } else if (verb == "reset-password" && args.size() == 2) {
    auto password = ReadNewPassword(env, name, &code);
    if (!password) return code;
    st = o->ops->ResetPassword(me, name, *password);
    done = base::Sprintf("password of %s reset; its sessions and API tokens ended", name);
  } else if (verb == "end-sessions" && (args.size() == 2 || (args.size() == 3 && args[2] == "--tokens"))) {
    st = o->ops->EndSessions(me, name, args.size() == 3);
    done = base::Sprintf("sessions of %s ended%s", name, args.size() == 3 ? ", and its API tokens" : "");
  } else if (verb == "revoke-token" && args.size() == 2) {
    st = o->ops->RevokeApiToken(me, name);
    done = base::Sprintf("API token %s revoked", name);
  } else {
    return env.Usage(kWant);
  }
  if (!st.ok()) return Refuse(env, st);
  env.Out(done + "\n");
  return kOK;
}

int Migrate(const Env& env, const std::vector<std::string>& args) {
  if (!args.empty()) return env.Usage("migrate takes no arguments");
  auto before = OpenStore(env, false);
  if (!before.ok()) return env.Fail(before.error().message());
  auto was = (*before)->SchemaVersion();
  if (!was.ok()) return env.Fail(was.error().message());
  before.value().reset();
  auto store = OpenStore(env, true);
  if (!store.ok()) return env.Fail(store.error().message());
  auto now = (*store)->SchemaVersion();
  if (!now.ok()) return env.Fail(now.error().message());
  if (now.value() == was.value()) {
    env.Out(base::Sprintf("store %s is at schema version %d; nothing to do\n", StoreName(env),
                          now.value()));
  } else {
    env.Out(base::Sprintf("store %s migrated from schema version %d to %d\n", StoreName(env),
                          was.value(), now.value()));
  }
  // The panel's tables beside it, numbered on their own.
  auto panel_before = OpenPanelStore(env, false);
  if (!panel_before.ok()) return env.Fail(panel_before.error().message());
  auto panel_was = (*panel_before)->PanelSchemaVersion();
  if (!panel_was.ok()) return env.Fail(panel_was.error().message());
  panel_before.value().reset();
  auto panel = OpenPanelStore(env, true);
  if (!panel.ok()) return env.Fail(panel.error().message());
  auto panel_now = (*panel)->PanelSchemaVersion();
  if (!panel_now.ok()) return env.Fail(panel_now.error().message());
  if (panel_now.value() == panel_was.value()) {
    env.Out(base::Sprintf("panel tables are at schema version %d; nothing to do\n",
                          panel_now.value()));
  } else {
    env.Out(base::Sprintf("panel tables migrated from schema version %d to %d\n",
                          panel_was.value(), panel_now.value()));
  }
  return kOK;
}

// Reads a key or certificate file the server will need; "" when fine.
std::string CheckPemFile(const std::string& path, bool secret) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (ss.str().find("-----BEGIN ") == std::string::npos) return path + " holds no PEM block";
  if (secret) {
    // The owner, and at most the members of this service's own group (the
    // usual way a certificate renewal hands the service its key), may
    // read it; nobody else.
    auto readers = platform::ReadersOf(path);
    if (!readers.ok()) return "cannot read " + path;
    if (readers->others) return path + " is readable by other users; chmod 600 it";
    if (readers->group && !readers->own_group) {
      return path + " is readable by a group that is not this service's own; chmod 600 it or "
                    "give it the service's group";
    }
  }
  return "";
}

int Check(const Env& env, const std::vector<std::string>& args) {
  Flags f("check");
  std::string cert, key;
  f.fs.String(&cert, "cert", "", "TLS certificate chain the server is given (PEM)");
  f.fs.String(&key, "key", "", "TLS private key the server is given (PEM)");
  int code = 0;
  if (!f.Parse(args, env, &code)) return code;
  if (!f.fs.Args().empty()) return env.Usage("check takes no arguments");
  if (cert.empty() != key.empty()) return env.Usage("--cert and --key go together");
  int failures = 0;
  auto fail = [&](const std::string& what) {
    env.Out("FAIL  " + what + "\n");
    ++failures;
  };
  auto store = OpenStore(env, false);
  if (!store.ok()) {
    fail(store.error().message());
  } else {
    auto v = (*store)->SchemaVersion();
    if (!v.ok()) {
      fail(v.error().message());
    } else {
      env.Out(base::Sprintf("ok    store %s reachable\n", StoreName(env)));
      if (v.value() < kStoreSchemaVersion) {
        env.Out(base::Sprintf(
            "note  schema version %d, this cabinet writes %d: cabinet migrate (or serve) brings "
            "it up to date\n",
            v.value(), kStoreSchemaVersion));
      } else {
        env.Out(base::Sprintf("ok    schema version %d\n", v.value()));
      }
      auto panel = OpenPanelStore(env, false);
      auto pv = panel.ok() ? (*panel)->PanelSchemaVersion() : base::Result<int64_t>(panel.error());
      if (!pv.ok()) {
        fail(pv.error().message());
      } else if (pv.value() < kPanelSchemaVersion) {
        env.Out(base::Sprintf(
            "note  panel schema version %d, this cabinet writes %d: cabinet migrate (or serve) "
            "brings it up to date\n",
            pv.value(), kPanelSchemaVersion));
      } else {
        env.Out(base::Sprintf("ok    panel schema version %d\n", pv.value()));
      }
    }
  }
  const std::string signing = (fs::path(env.data) / "server.key").string();
  if (!fs::exists(signing)) {
    env.Out(base::Sprintf(
        "note  no signing key %s yet: the first serve makes it; every node of one store needs "
        "the same file\n",
        signing));
  } else if (auto s = Signer::LoadOrCreate(signing); !s.ok()) {
    fail(s.error().message());
  } else {
    env.Out(base::Sprintf("ok    signing key %s (public %s)\n", signing, (*s)->PublicKeyHex()));
    if (store.ok()) {
      auto recorded = (*store)->GetSetting("signing_public_key");
      if (recorded.ok() && recorded.value() && *recorded.value() != (*s)->PublicKeyHex()) {
        fail(base::Sprintf("the signing key is not the one this store's agents trust (public %s): "
                           "copy server.key from a node of this store",
                           *recorded.value()));
      }
    }
  }
  if (cert.empty()) {
    const std::string c = (fs::path(env.data) / "tls.crt").string();
    const std::string k = (fs::path(env.data) / "tls.key").string();
    if (fs::exists(c) || fs::exists(k)) {
      cert = c;
      key = k;
    }
  }
  if (!cert.empty()) {
    bool readable = true;
    for (const auto& [path, secret] : {std::pair{cert, false}, std::pair{key, true}}) {
      if (std::string e = CheckPemFile(path, secret); !e.empty()) {
        fail(e);
        readable = false;
      } else {
        env.Out("ok    " + path + " readable\n");
      }
    }
    // The pair as the server will load it.
    std::string until;
    if (readable) {
      if (base::Error e = CheckServingPair(cert, key, base::NowUnix(), &until); !e.ok()) {
        fail(e.message());
      } else {
        env.Out("ok    TLS key matches the certificate, valid until " + until + "\n");
      }
    }
  }
  if (failures > 0) return kFailed;
  return kOK;
}

}  // namespace

int RunCli(const std::vector<std::string>& all, const CliIO& io) {
  Env env{io, platform::GetEnv("CABINET_DATA").value_or(""),
          platform::GetEnv("CABINET_DATABASE").value_or("")};
  if (env.data.empty()) env.data = kDefaultDataDir;
  std::vector<std::string> args;
  for (size_t i = 0; i < all.size(); ++i) {
    if (args.empty() && (all[i] == "--data" || all[i] == "-data") && i + 1 < all.size()) {
      env.data = all[++i];
    } else if (args.empty() && all[i].starts_with("--data=")) {
      env.data = all[i].substr(7);
    } else if (args.empty() && all[i] == "--database" && i + 1 < all.size()) {
      env.database = all[++i];
    } else if (args.empty() && all[i].starts_with("--database=")) {
      env.database = all[i].substr(11);
    } else {
      args.push_back(all[i]);
    }
  }
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    io.out(kUsageText);
    return args.empty() ? kUsage : kOK;
  }
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") return Serve(env, rest);
  if (cmd == "token") return Token(env, rest);
  if (cmd == "agents") return Agents(env, rest);
  if (cmd == "events") return Events(env, rest);
  if (cmd == "command") return Command(env, rest);
  if (cmd == "lifecycle") return Lifecycle(env, rest);
  if (cmd == "policy") return Policy(env, rest);
  if (cmd == "blocklist") return Ranges(env, rest, false);
  if (cmd == "ban") return Ranges(env, rest, true);
  if (cmd == "consensus") return Consensus(env, rest);
  if (cmd == "release") return Release(env, rest);
  if (cmd == "setting") return Setting(env, rest);
  if (cmd == "operator") return Operator(env, rest);
  if (cmd == "migrate") return Migrate(env, rest);
  if (cmd == "check") return Check(env, rest);
  return env.Usage(base::Sprintf("unknown command %q", cmd));
}

}  // namespace kestrom::cabinet
