// The PostgreSQL back ends' shared plumbing: connecting, a statement's
// bound parameters and result, and one connection that runs statements.
// Every value reaches SQL as a bound parameter ($1, $2, ...), never through
// the statement's text.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/util.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet::pg {

// The advisory lock every node takes while it reads and changes a schema
// version, the store's and the panel's alike ("BrakmorK" in ASCII).
inline constexpr int64_t kMigrationLock = 0x4242726b6d6f724b;

// Connection keywords put before the operator's URL, which may override
// them.
inline base::Result<PGconn*> Connect(const std::string& url) {
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "cabinet", url.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (c == nullptr) return base::Errorf("store: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg(base::TrimSpace(PQerrorMessage(c)));
    PQfinish(c);
    return base::Errorf("store: cannot connect to %s: %s", RedactDatabaseURL(url), msg);
  }
  // Errors and notices are read from results; nothing goes to stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

// The values of one statement's parameters, as text, or as raw bytes for
// a bytea parameter (Bytes).
class Params {
 public:
  Params& operator()(const std::string& v) {
    vals_.push_back(v);
    formats_.push_back(0);
    return *this;
  }
  Params& Bytes(std::string v) {
    vals_.push_back(std::move(v));
    formats_.push_back(1);
    return *this;
  }
  Params& operator()(const char* v) { return (*this)(std::string(v)); }
  Params& operator()(int64_t v) { return (*this)(std::to_string(v)); }
  Params& operator()(bool v) { return (*this)(std::string(v ? "1" : "0")); }
  std::vector<const char*> Pointers() const {
    std::vector<const char*> p;
    for (const auto& v : vals_) p.push_back(v.c_str());
    return p;
  }
  std::vector<int> Lengths() const {
    std::vector<int> n;
    for (const auto& v : vals_) n.push_back(static_cast<int>(v.size()));
    return n;
  }
  const std::vector<int>& Formats() const { return formats_; }
  int Count() const { return static_cast<int>(vals_.size()); }

 private:
  std::vector<std::string> vals_;
  std::vector<int> formats_;  // 0: text, 1: binary
};

// An array parameter in PostgreSQL's text form ("{...}"), for statements
// that take a whole batch as a few arrays (unnest($1::text[], ...)). Every
// text element is double-quoted with its quotes and backslashes escaped, so
// no value (NULL, a comma, a brace) reads as anything but itself.
inline std::string TextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char ch : values[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}
inline std::string IntArray(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return out;
}

// One statement's result.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  ~Rows() { PQclear(r_); }
  Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  int Size() const { return PQntuples(r_); }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), PQgetlength(r_, row, col));
  }
  int64_t Int(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
  int64_t Changed() const { return std::strtoll(PQcmdTuples(r_), nullptr, 10); }

 private:
  PGresult* r_;
};

class Conn {
 public:
  explicit Conn(PGconn* c) : c_(c) {}
  ~Conn() { PQfinish(c_); }
  PGconn* raw() { return c_; }

  // Runs one statement; its text holds no values, they come in `p`. With
  // `binary_result` the columns come as raw bytes (for bytea; Int does not
  // read such a result).
  base::Result<Rows> Run(const char* sql, const Params& p = Params(), bool binary_result = false) {
    auto ptrs = p.Pointers();
    auto lengths = p.Lengths();
    PGresult* r = PQexecParams(c_, sql, p.Count(), nullptr, ptrs.data(), lengths.data(),
                               p.Formats().data(), binary_result ? 1 : 0);
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Rows(r);
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    last_state_ = state != nullptr ? state : "";
    std::string msg(base::TrimSpace(r != nullptr && PQresultErrorMessage(r)[0] != '\0'
                                        ? PQresultErrorMessage(r)
                                        : PQerrorMessage(c_)));
    PQclear(r);
    return base::Errorf("store: %s", msg);
  }
  // The SQLSTATE of the last failed statement.
  const std::string& last_state() const { return last_state_; }
  bool Broken() const { return PQstatus(c_) != CONNECTION_OK; }
  // Re-establishes a broken connection.
  bool Reset() {
    PQreset(c_);
    return PQstatus(c_) == CONNECTION_OK;
  }

 private:
  PGconn* c_;
  std::string last_state_;
};

// Runs `body` inside BEGIN ... COMMIT on `conn`, and again (up to
// `attempts` times in all) when PostgreSQL ends it with a deadlock or a
// serialization failure; a connection lost with a restarted server is
// opened again before BEGIN. The body's error, or the commit's, is
// returned; a failed transaction is rolled back. Between attempts it waits
// a random time that grows with each one (up to 5, 10, 20, ... ms), so
// transactions that met each other do not meet again in step.
template <typename F>
base::Error RunTransaction(Conn& conn, int attempts, F&& body) {
  base::Error err;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      const int64_t ceiling_us = int64_t{5000} << std::min(attempt - 1, 6);
      uint64_t r = 0;
      for (unsigned char b : base::RandomBytes(8)) r = (r << 8) | b;
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<int64_t>(r % static_cast<uint64_t>(ceiling_us))));
    }
    if (auto b = conn.Run("BEGIN"); !b.ok()) {
      err = b.error();
      if (conn.Broken() && conn.Reset()) continue;
      break;
    }
    err = body(conn);
    if (err.ok()) {
      auto commit = conn.Run("COMMIT");
      if (commit.ok()) break;
      err = commit.error();
    }
    const std::string state = conn.last_state();
    if (!conn.Broken()) (void)conn.Run("ROLLBACK");
    if (state != "40P01" && state != "40001") break;
  }
  return err;
}

// One step of a schema: the script that brings it from version-1 to
// version.
struct Migration {
  int64_t version;
  const char* sql;
};

// A versioned schema kept in a one-row table of its own.
struct Schema {
  const char* table;     // the version table, such as "cabinet_schema"
  const char* name;      // how messages name the schema ("store", "panel")
  const char* newer;     // said after "newer than this cabinet knows (N)"
  const char* step;      // how a failed step's message starts
  int64_t version;       // the version this program writes
  const Migration* steps;
  size_t step_count;
};

// Reads the schema's version under the migration lock (held until the
// transaction `c` is in ends, so nodes starting together migrate one after
// the other) and, when `migrate` is set, runs the steps above it and
// records the new version. A version newer than this program's is refused.
// Returns the version the schema is at afterwards.
inline base::Result<int64_t> MigrateSchema(Conn& c, const Schema& s, bool migrate) {
  if (auto r = c.Run("SELECT pg_advisory_xact_lock($1::bigint)", Params()(kMigrationLock)); !r.ok()) {
    return r.error();
  }
  // The table names are this program's constants, never outside input.
  const std::string table = s.table;
  auto run = [&c](const std::string& sql, const Params& p = Params()) { return c.Run(sql.c_str(), p); };
  auto exists = run(std::string("SELECT to_regclass('") + table + "') IS NOT NULL");
  if (!exists.ok()) return exists.error();
  int64_t version = 0;
  if (exists->Text(0, 0) == "t") {
    auto v = run(std::string("SELECT COALESCE(MAX(version), 0) FROM ") + table);
    if (!v.ok()) return v.error();
    version = v->Int(0, 0);
  }
  if (version > s.version) {
    return base::Errorf("%s schema version %d is newer than this cabinet knows (%d)%s", s.name, version,
                        s.version, s.newer);
  }
  if (!migrate || version == s.version) return version;
  if (auto r = run(std::string("CREATE TABLE IF NOT EXISTS ") + table + " (version BIGINT NOT NULL)");
      !r.ok()) {
    return base::Errorf("create the schema table: %w", r.error());
  }
  for (size_t i = 0; i < s.step_count; ++i) {
    const Migration& m = s.steps[i];
    if (m.version <= version) continue;
    // A script of several statements: the simple protocol runs it whole.
    PGresult* r = PQexec(c.raw(), m.sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    std::string msg = ok ? "" : std::string(base::TrimSpace(PQresultErrorMessage(r)));
    PQclear(r);
    if (!ok) return base::Errorf("%s: schema step %d: %s", s.step, m.version, msg);
  }
  if (auto r = run(std::string("DELETE FROM ") + table); !r.ok()) return r.error();
  if (auto r = run(std::string("INSERT INTO ") + table + " (version) VALUES ($1)", Params()(s.version));
      !r.ok()) {
    return r.error();
  }
  return s.version;
}

}  // namespace kestrom::cabinet::pg
