// A prepared SQLite statement with its values bound in order, and a loop
// over its rows: shared by the embedded store and the panel's tables.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"

namespace kestrom::cabinet::sqlite {

class Stmt {
 public:
  // `what` names the store in error messages.
  Stmt(sqlite3* db, const char* sql, const char* what = "store") : db_(db), what_(what) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()),
                                                  SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(const char* v) { return Bind(std::string(v)); }
  Stmt& Bind(int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, ++n_, v);
    return *this;
  }
  Stmt& Bind(bool v) { return Bind(static_cast<int64_t>(v ? 1 : 0)); }
  // Raw bytes, stored as a BLOB.
  Stmt& BindBlob(const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob64(stmt_, ++n_, v.data(), v.size(), SQLITE_TRANSIENT);
    return *this;
  }

  // Makes the statement ready to run again with new values.
  Stmt& Reset() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    if (rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) rc_ = SQLITE_OK;
    n_ = 0;
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  base::Error Run() {
    int rc = Step();
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return base::Error();
    return Err();
  }
  base::Error Err() const {
    return base::Errorf("%s: %s (%d)", what_, sqlite3_errmsg(db_), rc_);
  }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }

 private:
  sqlite3* db_;
  const char* what_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int n_ = 0;
};

// Steps a query to its end, calling `row` for each row.
template <typename S, typename F>
base::Error ForEach(S& s, F&& row) {
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return base::Error();
    if (rc != SQLITE_ROW) return s.Err();
    row(s);
  }
}

// Switches the file to write-ahead logging. Switching a new (empty) file
// needs it to itself, and SQLite answers "locked" at once, without
// waiting, while another process starting with it does the same: a few
// tries, further apart each time. `exec` runs one statement.
template <typename Exec>
base::Error EnableWal(Exec&& exec) {
  base::Error wal;
  for (int attempt = 0; attempt < 12; ++attempt) {
    wal = exec("PRAGMA journal_mode=WAL");
    if (wal.ok() || wal.message().find("locked") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 << std::min(attempt, 6)));
  }
  return wal;
}

// The store file holds digests of keys and tokens, so only its owner may
// read it, and its side files with it. SQLite makes the write-ahead log
// and the shared-memory file with the permissions of the database file, so
// the file is made (empty) and narrowed before SQLite first opens it;
// side files left by an earlier start are narrowed too.
inline void PrepareOwnerOnlyFiles(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec)) std::ofstream(path, std::ios::app | std::ios::binary);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string p = path + suffix;
    if (fs::exists(p, ec)) {
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
  }
}

}  // namespace kestrom::cabinet::sqlite
