// The embedded store over SQLite.
//
// One connection, guarded by a mutex, in WAL mode with a busy timeout, so
// that the operator's command line (another process) and the server share
// the file safely. Every change runs inside BEGIN IMMEDIATE ... COMMIT and
// is rolled back on the first failure; a process killed mid-write leaves
// the last committed state, which SQLite's journal restores at the next
// open. Every value reaches SQL through a bound parameter, never through
// the statement's text.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/store/sqlite_stmt.h"
#include "cabinet/store/store.h"
#include "engine/ranges.h"

namespace kestrom::cabinet {

namespace {

using sqlite::ForEach;
using sqlite::Stmt;

// The schema, version 1. Later versions append steps to kMigrations.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE tokens (hash TEXT PRIMARY KEY, uses_left INTEGER NOT NULL, expires_at INTEGER NOT NULL,
                     created_at INTEGER NOT NULL, label TEXT NOT NULL, is_claim INTEGER NOT NULL);
CREATE TABLE agents (id TEXT PRIMARY KEY, key_salt TEXT NOT NULL, key_hash TEXT NOT NULL,
                     hostname TEXT NOT NULL, os_version TEXT NOT NULL, agent_version TEXT NOT NULL,
                     machine_fp TEXT NOT NULL, service_ports TEXT NOT NULL, admin_ip TEXT NOT NULL,
                     enrolled_at INTEGER NOT NULL, last_seen INTEGER NOT NULL, last_addr TEXT NOT NULL,
                     lifecycle TEXT NOT NULL, paused_until INTEGER NOT NULL, plan TEXT NOT NULL,
                     policy_override TEXT NOT NULL, reported_paused INTEGER NOT NULL,
                     reported_config_hash TEXT NOT NULL, reported_policy_version INTEGER NOT NULL,
                     seq INTEGER NOT NULL);
CREATE INDEX agents_fp ON agents (machine_fp);
CREATE TABLE commands (id TEXT PRIMARY KEY, seq INTEGER NOT NULL, agent_id TEXT NOT NULL,
                       type TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL,
                       acked_at INTEGER NOT NULL);
CREATE INDEX commands_agent ON commands (agent_id, acked_at, seq);
CREATE TABLE nonces (agent_id TEXT NOT NULL, nonce TEXT NOT NULL, seen_at INTEGER NOT NULL,
                     PRIMARY KEY (agent_id, nonce));
CREATE INDEX nonces_seen ON nonces (seen_at);
CREATE TABLE events (uuid TEXT PRIMARY KEY, agent_id TEXT NOT NULL, ip TEXT NOT NULL, cidr TEXT NOT NULL,
                     service TEXT NOT NULL, reason TEXT NOT NULL, ts INTEGER NOT NULL,
                     attempts INTEGER NOT NULL, repeat INTEGER NOT NULL, received_at INTEGER NOT NULL,
                     seq INTEGER NOT NULL);
CREATE INDEX events_agent ON events (agent_id, received_at);
CREATE INDEX events_received ON events (received_at);
CREATE TABLE range_reports (cidr TEXT NOT NULL, agent_id TEXT NOT NULL, service TEXT NOT NULL,
                            last_ts INTEGER NOT NULL, PRIMARY KEY (cidr, agent_id));
CREATE INDEX range_reports_ts ON range_reports (last_ts);
CREATE TABLE delivered (agent_id TEXT NOT NULL, cidr TEXT NOT NULL, PRIMARY KEY (agent_id, cidr));
CREATE TABLE blocklist (cidr TEXT PRIMARY KEY, note TEXT NOT NULL, added_at INTEGER NOT NULL);
CREATE TABLE fleet_bans (cidr TEXT PRIMARY KEY, service TEXT NOT NULL, note TEXT NOT NULL,
                         added_at INTEGER NOT NULL);
CREATE TABLE releases (version TEXT PRIMARY KEY, sha256 TEXT NOT NULL, size INTEGER NOT NULL,
                       path TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE wakeups (seq INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL,
                      created_at INTEGER NOT NULL);
)sql";

// Version 2: attempt counters shared by every process on the store.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE attempts (key TEXT NOT NULL, period INTEGER NOT NULL, n INTEGER NOT NULL,
                       PRIMARY KEY (key, period));
CREATE INDEX attempts_period ON attempts (period);
)sql";

// Version 3: new events and commands take MAX(seq) + 1; without an index
// that read scanned the whole table for every row.
constexpr const char* kSchemaV3 = R"sql(
CREATE INDEX events_seq ON events (seq);
CREATE INDEX commands_seq ON commands (seq);
)sql";

// Version 4: the events counted per hour of their time and agent, and per
// hour for the whole fleet, kept in the transaction that stores or prunes
// them, so the panel's charts read a few rows an hour instead of every
// event. (The fleet's rows have a shard number, as on PostgreSQL, where
// several writers share an hour; here one writer keeps one row, shard 0.) An event's hour is its time
// rounded down to a multiple of 3,600 (times kept within +-4e18 first, so
// no time overflows); its attempts count between 0 and 1e9, so no sum
// overflows whatever an agent sends. The existing events are counted once.
// The newest-first lists read the table's rowid, which a new event's
// sequence number always equals, so the sequence's own index goes.
constexpr const char* kSchemaV4 = R"sql(
CREATE TABLE event_hours (hour INTEGER NOT NULL, agent_id TEXT NOT NULL, events INTEGER NOT NULL,
                          attempts INTEGER NOT NULL, bans INTEGER NOT NULL,
                          PRIMARY KEY (hour, agent_id)) WITHOUT ROWID;
CREATE INDEX event_hours_agent ON event_hours (agent_id, hour);
CREATE TABLE event_hours_fleet (hour INTEGER NOT NULL, shard INTEGER NOT NULL,
                                events INTEGER NOT NULL, attempts INTEGER NOT NULL,
                                bans INTEGER NOT NULL, PRIMARY KEY (hour, shard)) WITHOUT ROWID;
INSERT INTO event_hours (hour, agent_id, events, attempts, bans)
  SELECT c - ((c % 3600) + 3600) % 3600, agent_id, COUNT(*),
         SUM(MIN(MAX(attempts, 0), 1000000000)), SUM(CASE WHEN repeat = 0 THEN 1 ELSE 0 END)
  FROM (SELECT agent_id, attempts, repeat,
               MIN(MAX(ts, -4000000000000000000), 4000000000000000000) AS c FROM events)
  GROUP BY 1, 2;
INSERT INTO event_hours_fleet (hour, shard, events, attempts, bans)
  SELECT hour, 0, SUM(events), SUM(attempts), SUM(bans) FROM event_hours GROUP BY hour;
DROP INDEX events_seq;
)sql";

// Version 5: the bytes of published builds, in pieces of kReleaseChunk
// bytes, kept in the store like every other record.
constexpr const char* kSchemaV5 = R"sql(
CREATE TABLE release_chunks (sha256 TEXT NOT NULL, n INTEGER NOT NULL, bytes BLOB NOT NULL,
                             PRIMARY KEY (sha256, n));
)sql";

// Version 6: the protection health each agent last reported.
constexpr const char* kSchemaV6 = R"sql(
ALTER TABLE agents ADD COLUMN protection TEXT NOT NULL DEFAULT '';
)sql";

// Version 7: events are keyed by their agent and id (another agent's event
// with the same id is its own event, not a repeat). The table is rebuilt
// with every row and its rowid, so the newest-first order stays. Also the
// operator's consensus block-list and each agent's stored events per hour
// (its event budget). Every statement may run again over its own result.
constexpr const char* kSchemaV7 = R"sql(
CREATE TABLE events_v7 (uuid TEXT NOT NULL, agent_id TEXT NOT NULL, ip TEXT NOT NULL,
                        cidr TEXT NOT NULL, service TEXT NOT NULL, reason TEXT NOT NULL,
                        ts INTEGER NOT NULL, attempts INTEGER NOT NULL, repeat INTEGER NOT NULL,
                        received_at INTEGER NOT NULL, seq INTEGER NOT NULL,
                        PRIMARY KEY (agent_id, uuid));
INSERT INTO events_v7 (rowid, uuid, agent_id, ip, cidr, service, reason, ts, attempts, repeat,
                       received_at, seq)
  SELECT rowid, uuid, agent_id, ip, cidr, service, reason, ts, attempts, repeat, received_at, seq
  FROM events;
DROP TABLE events;
ALTER TABLE events_v7 RENAME TO events;
CREATE INDEX events_agent ON events (agent_id, received_at);
CREATE INDEX events_received ON events (received_at);
CREATE TABLE IF NOT EXISTS consensus_blocks (cidr TEXT PRIMARY KEY, note TEXT NOT NULL,
                                             added_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS event_budget (agent_id TEXT NOT NULL, hour INTEGER NOT NULL,
                                         n INTEGER NOT NULL,
                                         PRIMARY KEY (agent_id, hour)) WITHOUT ROWID;
)sql";

// Migration steps: step N brings the schema from version N-1 to N.
struct Migration {
  int64_t version;
  const char* sql;
};
constexpr Migration kMigrations[] = {
    {1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}, {4, kSchemaV4},
    {5, kSchemaV5}, {6, kSchemaV6}, {7, kSchemaV7}};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kStoreSchemaVersion);

constexpr int64_t kSecondsPerDay = 86400;

// The consensus: ranges reported by at least rule.MinAgents distinct
// active agents since ?1, not block-listed by the operator. Its first
// parameter is the start of the window, its second the rule's count.
constexpr const char* kConsensusFrom =
    "FROM range_reports r JOIN agents a ON a.id = r.agent_id AND a.lifecycle = 'active' "
    "WHERE r.last_ts >= ? AND r.cidr NOT IN (SELECT cidr FROM consensus_blocks) "
    "GROUP BY r.cidr HAVING COUNT(DISTINCT r.agent_id) >= ?";

// A consensus range an agent may be handed: stored reports from before
// the cabinet refused wide ones are left out.
bool ConsensusRange(const std::string& cidr) {
  std::optional<engine::Net> n = engine::parseNet(cidr);
  return n && engine::ReportedRangeAllowed(*n);
}
constexpr size_t kReleaseChunk = 1 << 20;

// An event's hour for the per-hour counts, as the schema's SQL computes it:
// its time within +-4e18, rounded down to a multiple of 3,600.
int64_t EventHour(int64_t ts) {
  constexpr int64_t kLimit = 4'000'000'000'000'000'000;
  const int64_t c = std::clamp(ts, -kLimit, kLimit);
  return c - ((c % 3600) + 3600) % 3600;
}
// The attempts an event adds to its hour: between 0 and 1e9.
int64_t CountedAttempts(int64_t attempts) {
  return std::clamp<int64_t>(attempts, 0, 1'000'000'000);
}
struct HourCounts {
  int64_t events = 0, attempts = 0, bans = 0;
};
// Wake-ups are read within a fraction of a second by every server; older
// ones are dropped as new ones arrive.
constexpr int64_t kWakeupKeepSeconds = 3600;

constexpr const char* kAgentColumns =
    "id, key_salt, key_hash, hostname, os_version, agent_version, machine_fp, service_ports, "
    "admin_ip, enrolled_at, last_seen, last_addr, lifecycle, paused_until, plan, policy_override, "
    "reported_paused, reported_config_hash, reported_policy_version, protection";

AgentRecord ReadAgent(const Stmt& s) {
  AgentRecord a;
  a.ID = s.Text(0);
  a.KeySalt = s.Text(1);
  a.KeyHash = s.Text(2);
  a.Hostname = s.Text(3);
  a.OSVersion = s.Text(4);
  a.AgentVersion = s.Text(5);
  a.MachineFP = s.Text(6);
  a.ServicePorts = s.Text(7);
  a.AdminIP = s.Text(8);
  a.EnrolledAt = s.Int(9);
  a.LastSeen = s.Int(10);
  a.LastAddr = s.Text(11);
  a.Lifecycle = s.Text(12);
  a.PausedUntil = s.Int(13);
  a.Plan = s.Text(14);
  a.PolicyOverride = s.Text(15);
  a.ReportedPaused = s.Int(16) != 0;
  a.ReportedConfigHash = s.Text(17);
  a.ReportedPolicyVersion = s.Int(18);
  a.Protection = s.Text(19);
  return a;
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  base::Error Init(bool migrate) {
    std::lock_guard<std::mutex> lock(mu_);
    sqlite3_busy_timeout(db_, 10000);
    if (base::Error err = sqlite::EnableWal([this](const char* sql) { return Exec(sql); }); !err.ok()) return err;
    if (base::Error err = Exec("PRAGMA synchronous=NORMAL"); !err.ok()) return err;
    if (base::Error err = Exec("PRAGMA foreign_keys=ON"); !err.ok()) return err;
    // Up to 32 MiB of pages kept in memory (SQLite's default is 2 MiB):
    // the event id index takes inserts at random places, and with a small
    // cache nearly every insert of a large upload read its page again
    // from the file. The cache fills only as far as the store is used.
    if (base::Error err = Exec("PRAGMA cache_size=-32768"); !err.ok()) return err;
    // BEGIN IMMEDIATE takes the write lock before the version is read, so
    // two processes starting together apply each step once.
    return InTx([&]() -> base::Error {
      int64_t version = 0;
      {
        Stmt s(db_, "PRAGMA user_version");
        if (s.Step() != SQLITE_ROW) return s.Err();
        version = s.Int(0);
      }
      if (version > kStoreSchemaVersion) {
        return base::Errorf(
            "store schema version %d is newer than this cabinet knows (%d); run the newer cabinet",
            version, kStoreSchemaVersion);
      }
      if (!migrate || version == kStoreSchemaVersion) return base::Error();
      for (const Migration& m : kMigrations) {
        if (m.version <= version) continue;
        if (base::Error err = Exec(m.sql); !err.ok()) {
          return base::Errorf("schema step %d: %w", m.version, err);
        }
      }
      return Exec(base::Sprintf("PRAGMA user_version=%d", kStoreSchemaVersion).c_str());
    });
  }

  base::Result<int64_t> SchemaVersion() override {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_, "PRAGMA user_version");
    if (s.Step() != SQLITE_ROW) return s.Err();
    return s.Int(0);
  }

  base::Result<std::optional<std::string>> GetSetting(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_, "SELECT value FROM settings WHERE key = ?");
    s.Bind(key);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return s.Err();
    return std::optional<std::string>(s.Text(0));
  }

  base::Error SetSetting(const std::string& key, const std::string& value,
                         bool wake_all) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_,
             "INSERT INTO settings (key, value) VALUES (?, ?) "
             "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
      if (base::Error err = s.Bind(key).Bind(value).Run(); !err.ok()) return err;
      if (wake_all) return AddWakeup("*");
      return base::Error();
    });
  }

  base::Error CreateToken(const TokenRecord& t) override { return InsertToken(t, false); }
  base::Error CreateClaim(const TokenRecord& t) override { return InsertToken(t, true); }

  base::Error RedeemClaim(const std::string& claim_hash, const TokenRecord& token,
                          int64_t now) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      if (base::Error err = UseToken(claim_hash, true, now); !err.ok()) return err;
      return InsertTokenLocked(token, false);
    });
  }

  base::Result<EnrollOutcome> Enroll(const std::string& token_hash, const AgentRecord& a,
                                     int64_t now, const std::string& replaces) override {
    std::lock_guard<std::mutex> lock(mu_);
    EnrollOutcome out;
    base::Error err = InTx([&]() -> base::Error {
      if (base::Error e = UseToken(token_hash, false, now); !e.ok()) return e;
      if (!replaces.empty()) {
        {
          Stmt s(db_, "SELECT 1 FROM agents WHERE id = ? AND machine_fp = ? AND lifecycle != ?");
          s.Bind(replaces).Bind(a.MachineFP).Bind(kLifecycleRevoked);
          int rc = s.Step();
          if (rc == SQLITE_DONE) return base::Error::New("the replaced agent does not match");
          if (rc != SQLITE_ROW) return s.Err();
        }
        Stmt s(db_, "SELECT DISTINCT cidr FROM range_reports WHERE agent_id = ? ORDER BY cidr");
        s.Bind(replaces);
        if (base::Error e = ForEach(s, [&](Stmt& r) { out.RestoreBans.push_back(r.Text(0)); });
            !e.ok()) {
          return e;
        }
        Stmt u(db_, "UPDATE agents SET lifecycle = ? WHERE id = ?");
        if (base::Error e = u.Bind(kLifecycleRevoked).Bind(replaces).Run(); !e.ok()) return e;
        if (base::Error e = AddWakeup(replaces); !e.ok()) return e;
      }
      if (!a.MachineFP.empty()) {
        Stmt s(db_,
               "SELECT id FROM agents WHERE machine_fp = ? AND lifecycle != ? ORDER BY seq");
        s.Bind(a.MachineFP).Bind(kLifecycleRevoked);
        if (base::Error e = ForEach(s, [&](Stmt& r) { out.SameMachine.push_back(r.Text(0)); });
            !e.ok()) {
          return e;
        }
      }
      Stmt s(db_,
             "INSERT INTO agents (id, key_salt, key_hash, hostname, os_version, agent_version, "
             "machine_fp, service_ports, admin_ip, enrolled_at, last_seen, last_addr, lifecycle, "
             "paused_until, plan, policy_override, reported_paused, reported_config_hash, "
             "reported_policy_version, seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
             "?, ?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM agents))");
      s.Bind(a.ID).Bind(a.KeySalt).Bind(a.KeyHash).Bind(a.Hostname).Bind(a.OSVersion)
          .Bind(a.AgentVersion).Bind(a.MachineFP).Bind(a.ServicePorts).Bind(a.AdminIP)
          .Bind(now).Bind(a.LastSeen).Bind(a.LastAddr).Bind(a.Lifecycle).Bind(a.PausedUntil)
          .Bind(a.Plan).Bind(a.PolicyOverride).Bind(a.ReportedPaused)
          .Bind(a.ReportedConfigHash).Bind(a.ReportedPolicyVersion);
      return s.Run();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::optional<AgentRecord>> GetAgent(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_, base::Sprintf("SELECT %s FROM agents WHERE id = ?", kAgentColumns).c_str());
    s.Bind(id);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return std::optional<AgentRecord>();
    if (rc != SQLITE_ROW) return s.Err();
    return std::optional<AgentRecord>(ReadAgent(s));
  }

  base::Result<std::vector<AgentRecord>> ListAgents(int64_t day_start) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<AgentRecord> out;
    Stmt s(db_, base::Sprintf("SELECT %s, (SELECT COUNT(*) FROM events e WHERE e.agent_id = a.id "
                              "AND e.repeat = 0 AND e.cidr != '' AND e.received_at >= ?) "
                              "FROM agents a ORDER BY seq",
                              kAgentColumns)
                   .c_str());
    s.Bind(day_start);
    base::Error err = ForEach(s, [&](Stmt& r) {
      AgentRecord a = ReadAgent(r);
      a.BansToday = r.Int(20);
      out.push_back(std::move(a));
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Error RecordHeartbeat(const std::string& id, const HeartbeatFacts& f,
                              int64_t now) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_,
             "UPDATE agents SET agent_version = ?, service_ports = ?, reported_config_hash = ?, "
             "reported_policy_version = ?, reported_paused = ?, last_seen = ?, last_addr = ?, "
             "protection = ? WHERE id = ?");
      s.Bind(f.AgentVersion).Bind(f.ServicePorts).Bind(f.ConfigHash).Bind(f.PolicyVersion)
          .Bind(f.Paused).Bind(now).Bind(f.Addr).Bind(f.Protection).Bind(id);
      if (base::Error err = s.Run(); !err.ok()) return err;
      // An operator pause that has ended is forgotten once the agent runs
      // again, so a later local pause is the agent's own again.
      Stmt p(db_,
             "UPDATE agents SET paused_until = 0 WHERE id = ? AND paused_until != 0 AND "
             "paused_until <= ? AND reported_paused = 0");
      if (base::Error err = p.Bind(id).Bind(now).Run(); !err.ok()) return err;
      for (const std::string& cmd : f.Acked) {
        Stmt a(db_, "UPDATE commands SET acked_at = ? WHERE id = ? AND agent_id = ? AND acked_at = 0");
        if (base::Error err = a.Bind(now).Bind(cmd).Bind(id).Run(); !err.ok()) return err;
      }
      return base::Error();
    });
  }

  base::Error SetLifecycle(const std::string& id, const std::string& lifecycle) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      // A suspension that ends says active once, as an ended operator
      // pause does (paused_until in the past): the pause it caused on the
      // agent ends with it.
      Stmt s(db_,
             "UPDATE agents SET paused_until = CASE WHEN lifecycle = ? AND ? = ? AND "
             "paused_until = 0 THEN 1 ELSE paused_until END, lifecycle = ? WHERE id = ?");
      s.Bind(kLifecycleSuspended).Bind(lifecycle).Bind(kLifecycleActive).Bind(lifecycle).Bind(id);
      if (base::Error err = s.Run(); !err.ok()) return err;
      if (sqlite3_changes(db_) == 0) return base::Errorf("unknown agent %q", id);
      return AddWakeup(id);
    });
  }

  base::Error SetAgentPolicy(const std::string& id, const std::string& policy_json) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_, "UPDATE agents SET policy_override = ? WHERE id = ?");
      if (base::Error err = s.Bind(policy_json).Bind(id).Run(); !err.ok()) return err;
      if (sqlite3_changes(db_) == 0) return base::Errorf("unknown agent %q", id);
      return AddWakeup(id);
    });
  }

  base::Result<std::vector<std::string>> Enqueue(const std::vector<std::string>& agents,
                                                 const std::string& type,
                                                 const std::string& payload,
                                                 std::optional<int64_t> paused_until,
                                                 int64_t now) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> ids;
    base::Error err = InTx([&]() -> base::Error {
      for (const std::string& agent : agents) {
        {
          Stmt c(db_, "SELECT 1 FROM agents WHERE id = ?");
          c.Bind(agent);
          int rc = c.Step();
          if (rc == SQLITE_DONE) return base::Errorf("unknown agent %q", agent);
          if (rc != SQLITE_ROW) return c.Err();
        }
        std::string id = "cmd_" + base::RandomID();
        Stmt s(db_,
               "INSERT INTO commands (id, seq, agent_id, type, payload, created_at, acked_at) "
               "VALUES (?, (SELECT COALESCE(MAX(rowid), 0) + 1 FROM commands), ?, ?, ?, ?, 0)");
        if (base::Error e = s.Bind(id).Bind(agent).Bind(type).Bind(payload).Bind(now).Run();
            !e.ok()) {
          return e;
        }
        if (paused_until) {
          Stmt p(db_, "UPDATE agents SET paused_until = ? WHERE id = ?");
          if (base::Error e = p.Bind(*paused_until).Bind(agent).Run(); !e.ok()) return e;
        }
        if (base::Error e = AddWakeup(agent); !e.ok()) return e;
        ids.push_back(std::move(id));
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return ids;
  }

  base::Result<std::vector<CommandRecord>> Pending(const std::string& agent,
                                                   int64_t limit) override {
    return QueryCommands(
        "SELECT id, agent_id, type, payload, created_at, acked_at FROM commands "
        "WHERE agent_id = ? AND acked_at = 0 ORDER BY seq LIMIT ?",
        agent, limit);
  }

  base::Result<std::vector<CommandRecord>> Commands(const std::string& agent,
                                                    int64_t limit) override {
    return QueryCommands(
        "SELECT id, agent_id, type, payload, created_at, acked_at FROM commands "
        "WHERE agent_id = ? ORDER BY seq DESC LIMIT ?",
        agent, limit);
  }

  base::Result<int64_t> CountAttempt(const std::string& key, int64_t period) override {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t n = 0;
    base::Error err = InTx([&]() -> base::Error {
      Stmt d(db_, "DELETE FROM attempts WHERE period < ?");
      if (base::Error e = d.Bind(period - 1).Run(); !e.ok()) return e;
      Stmt s(db_,
             "INSERT INTO attempts (key, period, n) VALUES (?, ?, 1) "
             "ON CONFLICT (key, period) DO UPDATE SET n = n + 1 RETURNING n");
      s.Bind(key).Bind(period);
      if (s.Step() != SQLITE_ROW) return s.Err();
      n = s.Int(0);
      return base::Error();
    });
    if (!err.ok()) return err;
    return n;
  }

  base::Result<bool> RememberNonce(const std::string& agent, const std::string& nonce,
                                   int64_t now, int64_t forget_before) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool fresh = false;
    base::Error err = InTx([&]() -> base::Error {
      Stmt d(db_, "DELETE FROM nonces WHERE seen_at < ?");
      if (base::Error e = d.Bind(forget_before).Run(); !e.ok()) return e;
      Stmt s(db_, "INSERT OR IGNORE INTO nonces (agent_id, nonce, seen_at) VALUES (?, ?, ?)");
      if (base::Error e = s.Bind(agent).Bind(nonce).Bind(now).Run(); !e.ok()) return e;
      fresh = sqlite3_changes(db_) == 1;
      return base::Error();
    });
    if (!err.ok()) return err;
    return fresh;
  }

  base::Result<bool> ChargeEvents(const std::string& agent, int64_t n, int64_t now,
                                  const EventBudget& budget) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool within = false;
    const int64_t hour = now - ((now % 3600) + 3600) % 3600;
    base::Error err = InTx([&]() -> base::Error {
      Stmt d(db_, "DELETE FROM event_budget WHERE agent_id = ? AND hour < ?");
      if (base::Error e = d.Bind(agent).Bind(hour - kSecondsPerDay).Run(); !e.ok()) return e;
      Stmt s(db_,
             "SELECT COALESCE(SUM(CASE WHEN hour = ? THEN n ELSE 0 END), 0), COALESCE(SUM(n), 0) "
             "FROM event_budget WHERE agent_id = ? AND hour > ?");
      s.Bind(hour).Bind(agent).Bind(hour - kSecondsPerDay);
      if (s.Step() != SQLITE_ROW) return s.Err();
      const int64_t this_hour = s.Int(0), last_day = s.Int(1);
      if (n > budget.PerHour - this_hour || n > budget.PerDay - last_day) return base::Error();
      within = true;
      Stmt u(db_,
             "INSERT INTO event_budget (agent_id, hour, n) VALUES (?, ?, ?) "
             "ON CONFLICT (agent_id, hour) DO UPDATE SET n = n + excluded.n");
      return u.Bind(agent).Bind(hour).Bind(n).Run();
    });
    if (!err.ok()) return err;
    return within;
  }

  base::Result<std::vector<wire::CIDRBan>> IngestEvents(const std::string& agent,
                                                        const std::vector<wire::EventItem>& events,
                                                        int64_t now,
                                                        const ReputationRule& rule) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<wire::CIDRBan> out;
    base::Error err = InTx([&]() -> base::Error {
      // Prepared once for the whole upload. The sequence is the row's own
      // rowid-to-be: the largest rowid is found in the table's B-tree at
      // once, where the largest seq would take a scan of every event.
      Stmt ins(db_,
               "INSERT OR IGNORE INTO events (uuid, agent_id, ip, cidr, service, reason, ts, "
               "attempts, repeat, received_at, seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
               "(SELECT COALESCE(MAX(rowid), 0) + 1 FROM events))");
      // A ban this agent made: it counts toward the range's reputation
      // and the agent needs no fleet ban for it.
      Stmt rep(db_,
               "INSERT INTO range_reports (cidr, agent_id, service, last_ts) VALUES (?, ?, ?, ?) "
               "ON CONFLICT (cidr, agent_id) DO UPDATE SET last_ts = excluded.last_ts");
      Stmt del(db_, "INSERT OR IGNORE INTO delivered (agent_id, cidr) VALUES (?, ?)");
      // The stored events, counted per hour of their time.
      std::map<int64_t, HourCounts> hours;
      std::set<std::string> reported;
      for (const wire::EventItem& e : events) {
        ins.Reset().Bind(e.UUID).Bind(agent).Bind(e.IP).Bind(e.CIDR).Bind(e.Service).Bind(e.Reason)
            .Bind(e.TSUnix).Bind(e.Attempts).Bind(e.Repeat).Bind(now);
        if (base::Error x = ins.Run(); !x.ok()) return x;
        if (sqlite3_changes(db_) == 0) continue;
        HourCounts& h = hours[EventHour(e.TSUnix)];
        ++h.events;
        h.attempts += CountedAttempts(e.Attempts);
        if (!e.Repeat) ++h.bans;
        // Each range once per upload: its later reports change nothing.
        if (e.Repeat || e.CIDR.empty() || !reported.insert(e.CIDR).second) continue;
        if (base::Error x = rep.Reset().Bind(e.CIDR).Bind(agent).Bind(e.Service).Bind(now).Run();
            !x.ok()) {
          return x;
        }
        if (base::Error x = del.Reset().Bind(agent).Bind(e.CIDR).Run(); !x.ok()) return x;
      }
      {
        Stmt h(db_,
               "INSERT INTO event_hours (hour, agent_id, events, attempts, bans) "
               "VALUES (?, ?, ?, ?, ?) ON CONFLICT (hour, agent_id) DO UPDATE SET "
               "events = events + excluded.events, attempts = attempts + excluded.attempts, "
               "bans = bans + excluded.bans");
        Stmt f(db_,
               "INSERT INTO event_hours_fleet (hour, shard, events, attempts, bans) "
               "VALUES (?, 0, ?, ?, ?) ON CONFLICT (hour, shard) DO UPDATE SET "
               "events = events + excluded.events, attempts = attempts + excluded.attempts, "
               "bans = bans + excluded.bans");
        for (const auto& [hour, n] : hours) {
          if (base::Error x =
                  h.Reset().Bind(hour).Bind(agent).Bind(n.events).Bind(n.attempts).Bind(n.bans).Run();
              !x.ok()) {
            return x;
          }
          if (base::Error x =
                  f.Reset().Bind(hour).Bind(n.events).Bind(n.attempts).Bind(n.bans).Run();
              !x.ok()) {
            return x;
          }
        }
      }
      // Fleet bans first, then the fleet's own consensus.
      {
        Stmt s(db_,
               "SELECT cidr, service FROM fleet_bans WHERE cidr NOT IN "
               "(SELECT cidr FROM delivered WHERE agent_id = ?) ORDER BY added_at, cidr");
        s.Bind(agent);
        if (base::Error x = ForEach(s, [&](Stmt& r) { out.push_back({r.Text(0), r.Text(1), 0}); });
            !x.ok()) {
          return x;
        }
      }
      {
        Stmt s(db_, base::Sprintf("SELECT r.cidr, MIN(r.service) %s AND r.cidr NOT IN "
                                  "(SELECT cidr FROM delivered WHERE agent_id = ?) ORDER BY r.cidr",
                                  kConsensusFrom)
                        .c_str());
        s.Bind(now - rule.Days * kSecondsPerDay).Bind(rule.MinAgents).Bind(agent);
        if (base::Error x = ForEach(s, [&](Stmt& r) {
              if (!ConsensusRange(r.Text(0))) return;
              for (const auto& b : out) {
                if (b.CIDR == r.Text(0)) return;
              }
              out.push_back({r.Text(0), r.Text(1), 0});
            });
            !x.ok()) {
          return x;
        }
      }
      for (const auto& b : out) {
        Stmt d(db_, "INSERT OR IGNORE INTO delivered (agent_id, cidr) VALUES (?, ?)");
        if (base::Error x = d.Bind(agent).Bind(b.CIDR).Run(); !x.ok()) return x;
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<EventRecord>> ListEvents(const std::string& agent,
                                                   int64_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<EventRecord> out;
    Stmt s(db_, agent.empty()
                    ? "SELECT agent_id, uuid, ip, cidr, service, reason, ts, attempts, repeat, "
                      "received_at FROM events WHERE ? = '' ORDER BY rowid DESC LIMIT ?"
                    : "SELECT agent_id, uuid, ip, cidr, service, reason, ts, attempts, repeat, "
                      "received_at FROM events WHERE agent_id = ? ORDER BY rowid DESC LIMIT ?");
    s.Bind(agent).Bind(limit);
    base::Error err = ForEach(s, [&](Stmt& r) {
      EventRecord e;
      e.AgentID = r.Text(0);
      e.Item = {r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Int(6), r.Int(7),
                r.Int(8) != 0};
      e.ReceivedAt = r.Int(9);
      out.push_back(std::move(e));
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Error PruneEvents(int64_t before) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      // The pruned events leave their hours' counts; hours left with none
      // go.
      Stmt u(db_,
             "UPDATE event_hours SET events = events - g.n, attempts = attempts - g.a, "
             "bans = bans - g.b FROM (SELECT c - ((c % 3600) + 3600) % 3600 AS h, agent_id, "
             "COUNT(*) AS n, SUM(MIN(MAX(attempts, 0), 1000000000)) AS a, "
             "SUM(CASE WHEN repeat = 0 THEN 1 ELSE 0 END) AS b FROM "
             "(SELECT agent_id, attempts, repeat, "
             "MIN(MAX(ts, -4000000000000000000), 4000000000000000000) AS c "
             "FROM events WHERE received_at < ?) GROUP BY 1, 2) AS g "
             "WHERE event_hours.hour = g.h AND event_hours.agent_id = g.agent_id");
      if (base::Error e = u.Bind(before).Run(); !e.ok()) return e;
      Stmt uf(db_,
              "UPDATE event_hours_fleet SET events = events - g.n, attempts = attempts - g.a, "
              "bans = bans - g.b FROM (SELECT c - ((c % 3600) + 3600) % 3600 AS h, "
              "COUNT(*) AS n, SUM(MIN(MAX(attempts, 0), 1000000000)) AS a, "
              "SUM(CASE WHEN repeat = 0 THEN 1 ELSE 0 END) AS b FROM "
              "(SELECT attempts, repeat, "
              "MIN(MAX(ts, -4000000000000000000), 4000000000000000000) AS c "
              "FROM events WHERE received_at < ?) GROUP BY 1) AS g "
              "WHERE event_hours_fleet.hour = g.h AND event_hours_fleet.shard = 0");
      if (base::Error e = uf.Bind(before).Run(); !e.ok()) return e;
      Stmt z(db_, "DELETE FROM event_hours WHERE events = 0 AND attempts = 0 AND bans = 0");
      if (base::Error e = z.Run(); !e.ok()) return e;
      Stmt zf(db_, "DELETE FROM event_hours_fleet WHERE events = 0 AND attempts = 0 AND bans = 0");
      if (base::Error e = zf.Run(); !e.ok()) return e;
      Stmt s(db_, "DELETE FROM events WHERE received_at < ?");
      if (base::Error e = s.Bind(before).Run(); !e.ok()) return e;
      Stmt k(db_, "DELETE FROM commands WHERE acked_at > 0 AND acked_at < ?");
      if (base::Error e = k.Bind(before).Run(); !e.ok()) return e;
      Stmt r(db_, "DELETE FROM range_reports WHERE last_ts < ?");
      return r.Bind(before).Run();
    });
  }

  base::Result<std::vector<ReputationRange>> Reputation(int64_t now,
                                                        const ReputationRule& rule) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ReputationRange> out;
    Stmt s(db_, base::Sprintf("SELECT r.cidr, COUNT(DISTINCT r.agent_id) %s ORDER BY r.cidr",
                              kConsensusFrom)
                    .c_str());
    s.Bind(now - rule.Days * kSecondsPerDay).Bind(rule.MinAgents);
    base::Error err = ForEach(s, [&](Stmt& r) {
      if (ConsensusRange(r.Text(0))) out.push_back({r.Text(0), r.Int(1)});
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<bool> DropConsensus(const std::string& cidr) override {
    return Remove("DELETE FROM range_reports WHERE cidr = ?", cidr);
  }
  base::Error BlockConsensus(const RangeEntry& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_,
             "INSERT INTO consensus_blocks (cidr, note, added_at) VALUES (?, ?, ?) "
             "ON CONFLICT (cidr) DO UPDATE SET note = excluded.note");
      if (base::Error err = s.Bind(e.CIDR).Bind(e.Note).Bind(e.AddedAt).Run(); !err.ok()) {
        return err;
      }
      Stmt d(db_, "DELETE FROM range_reports WHERE cidr = ?");
      return d.Bind(e.CIDR).Run();
    });
  }
  base::Result<bool> UnblockConsensus(const std::string& cidr) override {
    return Remove("DELETE FROM consensus_blocks WHERE cidr = ?", cidr);
  }
  base::Result<std::vector<RangeEntry>> ListConsensusBlocks() override {
    return Ranges("SELECT cidr, '', note, added_at FROM consensus_blocks ORDER BY added_at, cidr");
  }

  base::Error AddBlock(const RangeEntry& e) override {
    if (std::string why = engine::FleetRangeRefusal(e.CIDR); !why.empty()) {
      return base::Error::New(why);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_,
             "INSERT INTO blocklist (cidr, note, added_at) VALUES (?, ?, ?) "
             "ON CONFLICT (cidr) DO UPDATE SET note = excluded.note");
      return s.Bind(e.CIDR).Bind(e.Note).Bind(e.AddedAt).Run();
    });
  }
  base::Result<bool> RemoveBlock(const std::string& cidr) override {
    return Remove("DELETE FROM blocklist WHERE cidr = ?", cidr);
  }
  base::Result<std::vector<RangeEntry>> ListBlocks() override {
    return Ranges("SELECT cidr, '', note, added_at FROM blocklist ORDER BY added_at, cidr");
  }
  base::Error AddFleetBan(const RangeEntry& e) override {
    if (std::string why = engine::FleetRangeRefusal(e.CIDR); !why.empty()) {
      return base::Error::New(why);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_,
             "INSERT INTO fleet_bans (cidr, service, note, added_at) VALUES (?, ?, ?, ?) "
             "ON CONFLICT (cidr) DO UPDATE SET note = excluded.note, service = excluded.service");
      return s.Bind(e.CIDR).Bind(e.Service).Bind(e.Note).Bind(e.AddedAt).Run();
    });
  }
  base::Result<bool> RemoveFleetBan(const std::string& cidr) override {
    return Remove("DELETE FROM fleet_bans WHERE cidr = ?", cidr);
  }
  base::Result<std::vector<RangeEntry>> ListFleetBans() override {
    return Ranges("SELECT cidr, service, note, added_at FROM fleet_bans ORDER BY added_at, cidr");
  }

  base::Error AddRelease(const ReleaseRecord& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      Stmt s(db_,
             "INSERT INTO releases (version, sha256, size, path, created_at) VALUES (?, ?, ?, ?, ?) "
             "ON CONFLICT (version) DO UPDATE SET sha256 = excluded.sha256, size = excluded.size, "
             "path = excluded.path, created_at = excluded.created_at");
      return s.Bind(r.Version).Bind(r.SHA256).Bind(r.Size).Bind(r.Path).Bind(r.CreatedAt).Run();
    });
  }

  base::Error PublishRelease(const ReleaseRecord& r, const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&]() -> base::Error {
      {
        Stmt e(db_, "SELECT 1 FROM releases WHERE version = ?");
        e.Bind(r.Version);
        const int rc = e.Step();
        if (rc == SQLITE_ROW) return base::Errorf("release exists");
        if (rc != SQLITE_DONE) return e.Err();
      }
      {
        Stmt d(db_, "DELETE FROM release_chunks WHERE sha256 = ?");
        if (base::Error err = d.Bind(r.SHA256).Run(); !err.ok()) return err;
      }
      Stmt ins(db_, "INSERT INTO release_chunks (sha256, n, bytes) VALUES (?, ?, ?)");
      for (size_t at = 0, n = 0; at < bytes.size(); at += kReleaseChunk, ++n) {
        ins.Reset();
        base::Error err = ins.Bind(r.SHA256)
                              .Bind(static_cast<int64_t>(n))
                              .BindBlob(bytes.substr(at, kReleaseChunk))
                              .Run();
        if (!err.ok()) return err;
      }
      Stmt s(db_,
             "INSERT INTO releases (version, sha256, size, path, created_at) VALUES (?, ?, ?, '', ?)");
      if (base::Error err =
              s.Bind(r.Version).Bind(r.SHA256).Bind(static_cast<int64_t>(bytes.size())).Bind(r.CreatedAt).Run();
          !err.ok()) {
        return err;
      }
      Stmt prune(db_, "DELETE FROM release_chunks WHERE sha256 NOT IN (SELECT sha256 FROM releases)");
      return prune.Run();
    });
  }

  base::Result<bool> WithdrawRelease(const std::string& version, int64_t busy_since) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool removed = false;
    base::Error err = InTx([&]() -> base::Error {
      std::string sha;
      {
        Stmt s(db_, "SELECT sha256 FROM releases WHERE version = ?");
        s.Bind(version);
        const int rc = s.Step();
        if (rc == SQLITE_DONE) return base::Error();
        if (rc != SQLITE_ROW) return s.Err();
        sha = s.Text(0);
      }
      // An update command carries the build's digest in its payload.
      Stmt busy(db_,
                "SELECT COUNT(*) FROM commands WHERE instr(payload, ?) > 0 "
                "AND (acked_at = 0 OR acked_at >= ?)");
      busy.Bind(sha).Bind(busy_since);
      if (busy.Step() != SQLITE_ROW) return busy.Err();
      if (busy.Int(0) > 0) return base::Errorf("release in use");
      Stmt d(db_, "DELETE FROM releases WHERE version = ?");
      if (base::Error e = d.Bind(version).Run(); !e.ok()) return e;
      removed = true;
      Stmt prune(db_, "DELETE FROM release_chunks WHERE sha256 NOT IN (SELECT sha256 FROM releases)");
      return prune.Run();
    });
    if (!err.ok()) return err;
    return removed;
  }

  base::Result<std::vector<TokenRecord>> ListTokens() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<TokenRecord> out;
    Stmt s(db_,
           "SELECT hash, uses_left, expires_at, created_at, label, is_claim FROM tokens "
           "ORDER BY created_at, hash");
    base::Error err = ForEach(s, [&](Stmt& r) {
      out.push_back({r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Text(4), r.Int(5) != 0});
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<bool> RevokeToken(const std::string& id) override {
    if (id.size() != kTokenIdLength) return false;
    std::lock_guard<std::mutex> lock(mu_);
    bool removed = false;
    base::Error err = InTx([&]() -> base::Error {
      Stmt s(db_, "DELETE FROM tokens WHERE substr(hash, 1, ?) = ?");
      if (base::Error e = s.Bind(static_cast<int64_t>(kTokenIdLength)).Bind(id).Run(); !e.ok()) return e;
      removed = sqlite3_changes(db_) > 0;
      return base::Error();
    });
    if (!err.ok()) return err;
    return removed;
  }

  base::Result<std::optional<std::string>> ReleaseBytes(const std::string& sha256) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string bytes;
    int64_t next = 0;
    bool gap = false;
    Stmt s(db_, "SELECT n, bytes FROM release_chunks WHERE sha256 = ? ORDER BY n");
    s.Bind(sha256);
    base::Error err = ForEach(s, [&](Stmt& r) {
      if (r.Int(0) != next) gap = true;
      ++next;
      bytes += r.Blob(1);
    });
    if (!err.ok()) return err;
    if (gap) return base::Errorf("store: build %s is missing pieces", sha256);
    if (next == 0) return std::optional<std::string>();
    return std::optional<std::string>(std::move(bytes));
  }

  base::Result<std::vector<ReleaseRecord>> ListReleases() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ReleaseRecord> out;
    Stmt s(db_, "SELECT version, sha256, size, path, created_at FROM releases ORDER BY created_at");
    base::Error err = ForEach(s, [&](Stmt& r) {
      out.push_back({r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Int(4)});
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<Wakeup>> WakeupsSince(int64_t seq) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Wakeup> out;
    Stmt s(db_, "SELECT seq, agent_id FROM wakeups WHERE seq > ? ORDER BY seq");
    s.Bind(seq);
    base::Error err = ForEach(s, [&](Stmt& r) { out.push_back({r.Int(0), r.Text(1)}); });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<int64_t> LastWakeup() override {
    std::lock_guard<std::mutex> lock(mu_);
    Stmt s(db_, "SELECT COALESCE(MAX(seq), 0) FROM wakeups");
    if (s.Step() != SQLITE_ROW) return s.Err();
    return s.Int(0);
  }

 private:
  base::Error Exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return base::Error();
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::Errorf("store: %s (%d)", text, rc);
  }

  // Runs `body` in one write transaction; any error rolls it back whole.
  template <typename F>
  base::Error InTx(F&& body) {
    if (base::Error err = Exec("BEGIN IMMEDIATE"); !err.ok()) return err;
    base::Error err = body();
    if (err.ok()) err = Exec("COMMIT");
    if (!err.ok()) (void)Exec("ROLLBACK");
    return err;
  }

  base::Error AddWakeup(const std::string& agent) {
    const int64_t now = base::NowUnix();
    Stmt s(db_, "INSERT INTO wakeups (agent_id, created_at) VALUES (?, ?)");
    if (base::Error err = s.Bind(agent).Bind(now).Run(); !err.ok()) return err;
    Stmt d(db_, "DELETE FROM wakeups WHERE created_at < ?");
    return d.Bind(now - kWakeupKeepSeconds).Run();
  }

  base::Error InsertToken(const TokenRecord& t, bool claim) {
    std::lock_guard<std::mutex> lock(mu_);
    return InTx([&] { return InsertTokenLocked(t, claim); });
  }
  base::Error InsertTokenLocked(const TokenRecord& t, bool claim) {
    Stmt s(db_,
           "INSERT INTO tokens (hash, uses_left, expires_at, created_at, label, is_claim) "
           "VALUES (?, ?, ?, ?, ?, ?)");
    return s.Bind(t.Hash).Bind(t.UsesLeft).Bind(t.ExpiresAt).Bind(t.CreatedAt).Bind(t.Label)
        .Bind(claim).Run();
  }

  // Spends one use of a token or claim.
  base::Error UseToken(const std::string& hash, bool claim, int64_t now) {
    const char* what = claim ? "claim" : "token";
    int64_t uses = 0, expires = 0;
    {
      Stmt s(db_, "SELECT uses_left, expires_at FROM tokens WHERE hash = ? AND is_claim = ?");
      s.Bind(hash).Bind(claim);
      int rc = s.Step();
      if (rc == SQLITE_DONE) return base::Errorf("unknown %s", what);
      if (rc != SQLITE_ROW) return s.Err();
      uses = s.Int(0);
      expires = s.Int(1);
    }
    if (expires != 0 && now >= expires) return base::Errorf("%s expired", what);
    if (uses == 0) return base::Errorf("%s used up", what);
    if (uses > 0) {
      Stmt u(db_, "UPDATE tokens SET uses_left = uses_left - 1 WHERE hash = ?");
      return u.Bind(hash).Run();
    }
    return base::Error();
  }

  base::Result<std::vector<CommandRecord>> QueryCommands(const char* sql, const std::string& agent,
                                                         int64_t limit) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<CommandRecord> out;
    Stmt s(db_, sql);
    s.Bind(agent).Bind(limit);
    base::Error err = ForEach(s, [&](Stmt& r) {
      out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5)});
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<bool> Remove(const char* sql, const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    bool removed = false;
    base::Error err = InTx([&]() -> base::Error {
      Stmt s(db_, sql);
      if (base::Error e = s.Bind(key).Run(); !e.ok()) return e;
      removed = sqlite3_changes(db_) > 0;
      return base::Error();
    });
    if (!err.ok()) return err;
    return removed;
  }

  base::Result<std::vector<RangeEntry>> Ranges(const char* sql) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RangeEntry> out;
    Stmt s(db_, sql);
    base::Error err = ForEach(s, [&](Stmt& r) {
      out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3)});
    });
    if (!err.ok()) return err;
    return out;
  }

  std::mutex mu_;
  sqlite3* db_;  // Guarded by mu_.
};

}  // namespace

base::Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path, bool migrate) {
  sqlite::PrepareOwnerOnlyFiles(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Errorf("open store %s: %s", path, msg);
  }
  auto store = std::make_shared<SqliteStore>(db);
  if (base::Error err = store->Init(migrate); !err.ok()) return base::Errorf("open store %s: %w", path, err);
  // The store holds hashes of keys and tokens: only its owner reads it.
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return std::shared_ptr<Store>(std::move(store));
}

}  // namespace kestrom::cabinet
