// A prepared SQLite statement with its values bound in order, and a loop
// over its rows: shared by the embedded store and the panel's tables.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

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

}  // namespace kestrom::cabinet::sqlite
