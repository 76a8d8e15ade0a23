// The embedded panel store over SQLite, in the control plane's store file.
//
// Its own connection and its own tables; its schema version is a row of
// its own table (panel_schema), apart from the store's user_version, so
// either side migrates without the other. Every change runs inside
// BEGIN IMMEDIATE ... COMMIT; every value reaches SQL through a bound
// parameter. The read-only views of uploaded events read the store's
// events table.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"
#include "cabinet/store/panel_store.h"
#include "cabinet/store/sqlite_stmt.h"

namespace kestrom::cabinet {

namespace {

constexpr const char* kPanelSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS panel_operators (name TEXT PRIMARY KEY, role TEXT NOT NULL,
                                            password_hash TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS panel_sessions (hash TEXT PRIMARY KEY, operator TEXT NOT NULL,
                                           csrf TEXT NOT NULL, created_at INTEGER NOT NULL,
                                           expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS panel_sessions_operator ON panel_sessions (operator);
CREATE TABLE IF NOT EXISTS panel_api_tokens (id TEXT PRIMARY KEY, hash TEXT NOT NULL UNIQUE,
                                             operator TEXT NOT NULL, label TEXT NOT NULL,
                                             created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS panel_login_failures (key TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS panel_login_failures_key ON panel_login_failures (key, at);
CREATE TABLE IF NOT EXISTS panel_audit (seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL,
                                        operator TEXT NOT NULL, action TEXT NOT NULL,
                                        detail TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS panel_forgotten (agent_id TEXT PRIMARY KEY, at INTEGER NOT NULL);
)sql";

// Accounts can be disabled; API tokens can end.
constexpr const char* kPanelSchemaV2 = R"sql(
ALTER TABLE panel_operators ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE panel_api_tokens ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;
)sql";

// Login failures older than a day are dropped as new ones arrive.
constexpr int64_t kFailureKeepSeconds = 86400;

// Statements of the panel's tables name them in their errors.
struct Stmt : sqlite::Stmt {
  Stmt(sqlite3* db, const char* sql) : sqlite::Stmt(db, sql, "panel store") {}
};
using sqlite::ForEach;

class SqlitePanelStore : public PanelStore {
 public:
  explicit SqlitePanelStore(sqlite3* db) : db_(db) {}
  ~SqlitePanelStore() override { sqlite3_close_v2(db_); }

  base::Error Init(bool migrate) {
    std::lock_guard<std::mutex> lock(mu_);
    sqlite3_busy_timeout(db_, 10000);
    if (base::Error err = sqlite::EnableWal([this](const char* sql) { return Exec(sql); }); !err.ok()) return err;
    return InTx([&]() -> base::Error {
      auto v = VersionLocked();
      if (!v.ok()) return v.error();
      const int64_t version = v.value();
      if (version > kPanelSchemaVersion) {
        return base::Errorf("panel schema version %d is newer than this cabinet knows (%d)", version,
                            kPanelSchemaVersion);
      }
      if (!migrate || version == kPanelSchemaVersion) return base::Error();
      if (base::Error err = Exec("CREATE TABLE IF NOT EXISTS panel_schema (version INTEGER NOT NULL)");
          !err.ok()) {
        return err;
      }
      if (version < 1) {
        if (base::Error err = Exec(kPanelSchemaV1); !err.ok()) return err;
      }
      if (version < 2) {
        if (base::Error err = Exec(kPanelSchemaV2); !err.ok()) return err;
      }
      if (base::Error err = Exec("DELETE FROM panel_schema"); !err.ok()) return err;
      Stmt s(db_, "INSERT INTO panel_schema (version) VALUES (?)");
      return s.Bind(kPanelSchemaVersion).Run();
    });
  }

  base::Result<int64_t> PanelSchemaVersion() override {
    std::lock_guard<std::mutex> lock(mu_);
    return VersionLocked();
  }

  base::Error CreateOperator(const OperatorRecord& op) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      {
        Stmt s(db_, "SELECT 1 FROM panel_operators WHERE name = ?");
        s.Bind(op.Name);
        int rc = s.Step();
        if (rc == SQLITE_ROW) return base::Errorf("operator exists");
        if (rc != SQLITE_DONE) return s.Err();
      }
      Stmt s(db_, "INSERT INTO panel_operators (name, role, password_hash, created_at) VALUES (?, ?, ?, ?)");
      return s.Bind(op.Name).Bind(op.Role).Bind(op.PasswordHash).Bind(op.CreatedAt).Run();
    });
  }

  base::Result<std::optional<OperatorRecord>> GetOperator(const std::string& name) override {
    auto all = Operators("SELECT name, role, password_hash, created_at, disabled FROM panel_operators WHERE name = ?",
                         &name);
    if (!all.ok()) return all.error();
    if (all->empty()) return std::optional<OperatorRecord>();
    return std::optional<OperatorRecord>(all->front());
  }

  base::Result<std::vector<OperatorRecord>> ListOperators() override {
    return Operators("SELECT name, role, password_hash, created_at, disabled FROM panel_operators ORDER BY name",
                     nullptr);
  }

  base::Result<int64_t> CountOperators() override {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_, "SELECT COUNT(*) FROM panel_operators");
    if (s.Step() != SQLITE_ROW) return s.Err();
    return s.Int(0);
  }

  base::Result<bool> SetOperatorRole(const std::string& name, const std::string& role) override {
    return ChangeOne("UPDATE panel_operators SET role = ? WHERE name = ?", role, name);
  }

  base::Result<bool> SetOperatorDisabled(const std::string& name, bool disabled) override {
    return ChangeOne("UPDATE panel_operators SET disabled = ? WHERE name = ?", disabled ? "1" : "0", name);
  }

  base::Result<bool> SetOperatorPassword(const std::string& name, const std::string& hash) override {
    return ChangeOne("UPDATE panel_operators SET password_hash = ? WHERE name = ?", hash, name);
  }

  base::Result<bool> DeleteOperator(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool removed = false;
    base::Error err = InTx([&]() -> base::Error {
      Stmt s(db_, "DELETE FROM panel_operators WHERE name = ?");
      if (base::Error e = s.Bind(name).Run(); !e.ok()) return e;
      removed = sqlite3_changes(db_) > 0;
      Stmt d(db_, "DELETE FROM panel_sessions WHERE operator = ?");
      if (base::Error e = d.Bind(name).Run(); !e.ok()) return e;
      Stmt t(db_, "DELETE FROM panel_api_tokens WHERE operator = ?");
      return t.Bind(name).Run();
    });
    if (!err.ok()) return err;
    return removed;
  }

  base::Error EndSessions(const std::string& op, const std::string& keep, bool tokens) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_, "DELETE FROM panel_sessions WHERE operator = ? AND hash <> ?");
      if (base::Error e = s.Bind(op).Bind(keep).Run(); !e.ok()) return e;
      if (!tokens) return base::Error();
      Stmt t(db_, "DELETE FROM panel_api_tokens WHERE operator = ?");
      return t.Bind(op).Run();
    });
  }

  base::Result<std::vector<ApiTokenRecord>> ListAllApiTokens() override {
    return Tokens(
        "SELECT id, hash, operator, label, created_at, expires_at FROM panel_api_tokens "
        "ORDER BY operator, created_at, id",
        nullptr);
  }

  base::Result<int64_t> BeginLogin(const std::vector<LoginRule>& rules, int64_t now, int64_t since,
                                   const std::function<int64_t(int64_t)>& delay) override {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t wait = 0;
    // BEGIN IMMEDIATE takes the file's write lock first, so the reads and
    // the writes below are one step for every process sharing the file.
    base::Error err = InTx([&]() -> base::Error {
      wait = 0;
      for (const auto& rule : rules) {
        Stmt c(db_, "SELECT COUNT(*), COALESCE(MAX(at), 0) FROM panel_login_failures WHERE key = ? AND at >= ?");
        c.Bind(rule.key).Bind(since);
        if (c.Step() != SQLITE_ROW) return c.Err();
        const int64_t count = c.Int(0), last = c.Int(1);
        if (count >= rule.free) wait = std::max(wait, last + delay(count - rule.free) - now);
      }
      if (wait > 0) return base::Error();
      wait = 0;
      Stmt d(db_, "DELETE FROM panel_login_failures WHERE at < ?");
      if (base::Error e = d.Bind(now - kFailureKeepSeconds).Run(); !e.ok()) return e;
      for (const auto& rule : rules) {
        Stmt s(db_, "INSERT INTO panel_login_failures (key, at) VALUES (?, ?)");
        if (base::Error e = s.Bind(rule.key).Bind(now).Run(); !e.ok()) return e;
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return wait;
  }

  base::Error ForgiveLoginFailure(const std::string& key, int64_t at) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] {
      Stmt s(db_,
             "DELETE FROM panel_login_failures WHERE rowid = "
             "(SELECT rowid FROM panel_login_failures WHERE key = ? AND at = ? LIMIT 1)");
      return s.Bind(key).Bind(at).Run();
    });
  }

  base::Error CreateSession(const SessionRecord& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt d(db_, "DELETE FROM panel_sessions WHERE expires_at <= ?");
      if (base::Error e = d.Bind(r.CreatedAt).Run(); !e.ok()) return e;
      Stmt s(db_,
             "INSERT INTO panel_sessions (hash, operator, csrf, created_at, expires_at) "
             "VALUES (?, ?, ?, ?, ?)");
      return s.Bind(r.Hash).Bind(r.Operator).Bind(r.CSRF).Bind(r.CreatedAt).Bind(r.ExpiresAt).Run();
    });
  }

  base::Result<std::optional<SessionRecord>> GetSession(const std::string& hash, int64_t now) override {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_,
           "SELECT hash, operator, csrf, created_at, expires_at FROM panel_sessions "
           "WHERE hash = ? AND expires_at > ?");
    s.Bind(hash).Bind(now);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return std::optional<SessionRecord>();
    if (rc != SQLITE_ROW) return s.Err();
    return std::optional<SessionRecord>(SessionRecord{s.Text(0), s.Text(1), s.Text(2), s.Int(3), s.Int(4)});
  }

  base::Error DeleteSession(const std::string& hash) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] {
      Stmt s(db_, "DELETE FROM panel_sessions WHERE hash = ?");
      return s.Bind(hash).Run();
    });
  }

  base::Error DeleteSessionsOf(const std::string& op) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_, "DELETE FROM panel_sessions WHERE operator = ?");
      if (base::Error e = s.Bind(op).Run(); !e.ok()) return e;
      Stmt t(db_, "DELETE FROM panel_api_tokens WHERE operator = ?");
      return t.Bind(op).Run();
    });
  }

  base::Error CreateApiToken(const ApiTokenRecord& t) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] {
      Stmt s(db_,
             "INSERT INTO panel_api_tokens (id, hash, operator, label, created_at, expires_at) "
             "VALUES (?, ?, ?, ?, ?, ?)");
      return s.Bind(t.ID).Bind(t.Hash).Bind(t.Operator).Bind(t.Label).Bind(t.CreatedAt).Bind(t.ExpiresAt).Run();
    });
  }

  base::Result<std::optional<ApiTokenRecord>> GetApiToken(const std::string& hash) override {
    auto all = Tokens("SELECT id, hash, operator, label, created_at, expires_at FROM panel_api_tokens WHERE hash = ?", &hash);
    if (!all.ok()) return all.error();
    if (all->empty()) return std::optional<ApiTokenRecord>();
    return std::optional<ApiTokenRecord>(all->front());
  }

  base::Result<std::vector<ApiTokenRecord>> ListApiTokens(const std::string& op) override {
    return Tokens(
        "SELECT id, hash, operator, label, created_at, expires_at FROM panel_api_tokens WHERE operator = ? "
        "ORDER BY created_at, id",
        &op);
  }

  base::Result<bool> DeleteApiToken(const std::string& op, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool removed = false;
    base::Error err = InTx([&]() -> base::Error {
      Stmt s(db_, "DELETE FROM panel_api_tokens WHERE (operator = ? OR ? = '') AND id = ?");
      if (base::Error e = s.Bind(op).Bind(op).Bind(id).Run(); !e.ok()) return e;
      removed = sqlite3_changes(db_) > 0;
      return base::Error();
    });
    if (!err.ok()) return err;
    return removed;
  }

  base::Result<int64_t> AddLoginFailure(const std::string& key, int64_t now, int64_t since) override {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t count = 0;
    base::Error err = InTx([&]() -> base::Error {
      Stmt d(db_, "DELETE FROM panel_login_failures WHERE at < ?");
      if (base::Error e = d.Bind(now - kFailureKeepSeconds).Run(); !e.ok()) return e;
      Stmt s(db_, "INSERT INTO panel_login_failures (key, at) VALUES (?, ?)");
      if (base::Error e = s.Bind(key).Bind(now).Run(); !e.ok()) return e;
      Stmt c(db_, "SELECT COUNT(*) FROM panel_login_failures WHERE key = ? AND at >= ?");
      c.Bind(key).Bind(since);
      if (c.Step() != SQLITE_ROW) return c.Err();
      count = c.Int(0);
      return base::Error();
    });
    if (!err.ok()) return err;
    return count;
  }

  base::Result<int64_t> LoginFailures(const std::string& key, int64_t since) override {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt c(db_, "SELECT COUNT(*) FROM panel_login_failures WHERE key = ? AND at >= ?");
    c.Bind(key).Bind(since);
    if (c.Step() != SQLITE_ROW) return c.Err();
    return c.Int(0);
  }

  base::Error ClearLoginFailures(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] {
      Stmt s(db_, "DELETE FROM panel_login_failures WHERE key = ?");
      return s.Bind(key).Run();
    });
  }

  base::Error AddAudit(const AuditRecord& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] {
      Stmt s(db_, "INSERT INTO panel_audit (at, operator, action, detail) VALUES (?, ?, ?, ?)");
      return s.Bind(r.At).Bind(r.Operator).Bind(r.Action).Bind(r.Detail).Run();
    });
  }

  base::Result<std::vector<AuditRecord>> ListAudit(int64_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<AuditRecord> out;
    Stmt s(db_, "SELECT seq, at, operator, action, detail FROM panel_audit ORDER BY seq DESC LIMIT ?");
    s.Bind(limit);
    base::Error err = ForEach(s, [&](Stmt& r) {
      out.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4)});
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Error ForgetAgent(const std::string& id, int64_t now) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] {
      Stmt s(db_, "INSERT OR REPLACE INTO panel_forgotten (agent_id, at) VALUES (?, ?)");
      return s.Bind(id).Bind(now).Run();
    });
  }

  base::Error UnforgetAgent(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] {
      Stmt s(db_, "DELETE FROM panel_forgotten WHERE agent_id = ?");
      return s.Bind(id).Run();
    });
  }

  base::Result<std::vector<std::string>> ForgottenAgents() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    Stmt s(db_, "SELECT agent_id FROM panel_forgotten ORDER BY agent_id");
    base::Error err = ForEach(s, [&](Stmt& r) { out.push_back(r.Text(0)); });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::map<std::string, AgentDayCounts>> CountsSince(int64_t since) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, AgentDayCounts> out;
    // From an hour's start (a day's, as the panel asks) the per-hour counts
    // answer exactly; otherwise the events themselves.
    Stmt s(db_, since % 3600 == 0
                    ? "SELECT agent_id, SUM(bans), SUM(attempts) FROM event_hours WHERE hour >= ? "
                      "GROUP BY agent_id"
                    : "SELECT agent_id, SUM(CASE WHEN repeat = 0 THEN 1 ELSE 0 END), SUM(attempts) "
                      "FROM events WHERE ts >= ? GROUP BY agent_id");
    s.Bind(since);
    base::Error err = ForEach(s, [&](Stmt& r) { out[r.Text(0)] = {r.Int(1), r.Int(2)}; });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<ChartBucket>> Chart(const std::string& agent, int64_t since, int64_t until,
                                               int64_t bucket) override {
    auto span = ChartSpan::Make(since, until, bucket);
    if (!span.ok()) return span.error();
    std::vector<ChartBucket> out = span->Buckets();
    std::lock_guard<std::mutex> lock(mu_);
    // Buckets of whole hours read the per-hour counts; others the events.
    // The fleet's hours have rows of their own.
    Stmt s(db_, span->Hourly() && agent.empty()
                    ? "SELECT (hour - ?) / ?, SUM(attempts), SUM(bans) FROM event_hours_fleet "
                      "WHERE hour >= ? AND hour < ? AND ? = ? GROUP BY 1"
                : span->Hourly()
                    ? "SELECT (hour - ?) / ?, SUM(attempts), SUM(bans) FROM event_hours "
                      "WHERE hour >= ? AND hour < ? AND (? = '' OR agent_id = ?) GROUP BY 1"
                    : "SELECT (ts - ?) / ?, SUM(attempts), SUM(CASE WHEN repeat = 0 THEN 1 ELSE 0 "
                      "END) FROM events WHERE ts >= ? AND ts < ? AND (? = '' OR agent_id = ?) "
                      "GROUP BY 1");
    s.Bind(span->start).Bind(bucket).Bind(span->start).Bind(span->end).Bind(agent).Bind(agent);
    base::Error err = ForEach(s, [&](Stmt& r) { span->Fill(out, r.Int(0), r.Int(1), r.Int(2)); });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<RangeCount>> TopRanges(int64_t since, int64_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RangeCount> out;
    Stmt s(db_,
           "SELECT cidr, SUM(attempts), COUNT(DISTINCT agent_id) FROM events "
           "WHERE ts >= ? AND cidr != '' GROUP BY cidr ORDER BY 2 DESC, 3 DESC, cidr LIMIT ?");
    s.Bind(since).Bind(limit);
    base::Error err = ForEach(s, [&](Stmt& r) { out.push_back({r.Text(0), r.Int(1), r.Int(2)}); });
    if (!err.ok()) return err;
    return out;
  }

 private:
  // The panel's schema version: 0 before its tables were made.
  base::Result<int64_t> VersionLocked() {
    {
      Stmt t(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'panel_schema'");
      const int rc = t.Step();
      if (rc == SQLITE_DONE) return int64_t{0};
      if (rc != SQLITE_ROW) return t.Err();
    }
    Stmt s(db_, "SELECT COALESCE(MAX(version), 0) FROM panel_schema");
    if (s.Step() != SQLITE_ROW) return s.Err();
    return s.Int(0);
  }

  base::Error Exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return base::Error();
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::Errorf("panel store: %s (%d)", text, rc);
  }

  template <typename F>
  base::Error InTx(F&& body) {
    if (base::Error err = Exec("BEGIN IMMEDIATE"); !err.ok()) return err;
    base::Error err = body();
    if (err.ok()) err = Exec("COMMIT");
    if (!err.ok()) (void)Exec("ROLLBACK");
    return err;
  }

  // One UPDATE of one operator's row; false when there is none.
  base::Result<bool> ChangeOne(const char* sql, const std::string& value, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    bool changed = false;
    base::Error err = InTx([&]() -> base::Error {
      Stmt s(db_, sql);
      if (base::Error e = s.Bind(value).Bind(name).Run(); !e.ok()) return e;
      changed = sqlite3_changes(db_) > 0;
      return base::Error();
    });
    if (!err.ok()) return err;
    return changed;
  }

  base::Result<std::vector<OperatorRecord>> Operators(const char* sql, const std::string* name) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<OperatorRecord> out;
    Stmt s(db_, sql);
    if (name != nullptr) s.Bind(*name);
    base::Error err = ForEach(s, [&](Stmt& r) { out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4) != 0}); });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<ApiTokenRecord>> Tokens(const char* sql, const std::string* arg) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ApiTokenRecord> out;
    Stmt s(db_, sql);
    if (arg != nullptr) s.Bind(*arg);
    base::Error err = ForEach(s, [&](Stmt& r) {
      out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5)});
    });
    if (!err.ok()) return err;
    return out;
  }

  std::mutex mu_;
  sqlite3* db_;  // Guarded by mu_.
};

}  // namespace

base::Result<std::shared_ptr<PanelStore>> OpenSqlitePanelStore(const std::string& path,
                                                              bool migrate) {
  sqlite::PrepareOwnerOnlyFiles(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Errorf("open panel store %s: %s", path, msg);
  }
  auto store = std::make_shared<SqlitePanelStore>(db);
  if (base::Error err = store->Init(migrate); !err.ok()) {
    return base::Errorf("open panel store %s: %w", path, err);
  }
  return std::shared_ptr<PanelStore>(std::move(store));
}

}  // namespace kestrom::cabinet
