// What the operator panel keeps beside the control plane's store:
// operator accounts, their sessions and API tokens, login failure counters,
// the audit log, forgotten agents, and the panel's read-only views of the
// fleet's events (today's counts, the attack chart, the top ranges).
//
// It is a separate interface from Store so that a back end can provide the
// panel's tables on their own; each lives where the store does (the
// store's SQLite file, or its PostgreSQL database), with tables of its own
// and its own schema version row.
//
// Contract: every change is one transaction; secrets never reach it in the
// clear (passwords as Argon2id strings, session and API tokens as SHA-256
// digests). Errors are returned as values.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kestrom::cabinet {

inline constexpr char kRoleAdmin[] = "admin";
inline constexpr char kRoleViewer[] = "viewer";

struct OperatorRecord {
  std::string Name;
  std::string Role;          // kRoleAdmin or kRoleViewer
  std::string PasswordHash;  // libsodium's Argon2id string
  int64_t CreatedAt = 0;
  bool Disabled = false;     // a disabled operator cannot log in or use a token
};

struct SessionRecord {
  std::string Hash;  // hexadecimal SHA-256 of the cookie's token
  std::string Operator;
  std::string CSRF;  // the per-session token every change must echo
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
};

struct ApiTokenRecord {
  std::string ID;    // shown in lists; not a secret
  std::string Hash;  // hexadecimal SHA-256 of the token
  std::string Operator;
  std::string Label;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;  // 0: no end
};

// One key a login attempt counts against, and how many failures of it are
// free before each further attempt waits.
struct LoginRule {
  std::string key;
  int64_t free = 0;
};

struct AuditRecord {
  int64_t Seq = 0;
  int64_t At = 0;
  std::string Operator;
  std::string Action;
  std::string Detail;
};

// Uploaded events per time bucket.
struct ChartBucket {
  int64_t Start = 0;
  int64_t Attempts = 0;
  int64_t Bans = 0;
};

struct RangeCount {
  std::string CIDR;
  int64_t Attempts = 0;
  int64_t Agents = 0;
};

struct AgentDayCounts {
  int64_t Bans = 0;
  int64_t Attempts = 0;
};

// The buckets of a chart, as both back ends compute them.
struct ChartSpan {
  int64_t start = 0;   // the first bucket's start
  int64_t end = 0;     // the end of the last bucket (exclusive)
  int64_t bucket = 0;
  int64_t count = 0;

  static base::Result<ChartSpan> Make(int64_t since, int64_t until, int64_t bucket) {
    if (bucket <= 0 || until < since) return base::Errorf("chart: bad span");
    ChartSpan s;
    s.bucket = bucket;
    s.start = since - since % bucket;
    s.count = (until - s.start) / bucket + 1;
    if (s.count > 10000) return base::Errorf("chart: too many buckets");
    // The last bucket may end past the largest time there is.
    if (__builtin_mul_overflow(s.count, bucket, &s.end) ||
        __builtin_add_overflow(s.end, s.start, &s.end)) {
      s.end = INT64_MAX;
    }
    return s;
  }
  // Whole hours from an hour's start: the per-hour counts answer.
  bool Hourly() const { return bucket % 3600 == 0 && start % 3600 == 0; }
  std::vector<ChartBucket> Buckets() const {
    std::vector<ChartBucket> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)].Start = start + i * bucket;
    return out;
  }
  void Fill(std::vector<ChartBucket>& out, int64_t i, int64_t attempts, int64_t bans) const {
    if (i < 0 || i >= count) return;
    out[static_cast<size_t>(i)].Attempts = attempts;
    out[static_cast<size_t>(i)].Bans = bans;
  }
};

class PanelStore {
 public:
  virtual ~PanelStore() = default;

  virtual base::Result<int64_t> PanelSchemaVersion() = 0;

  // Operators. Create errors with "operator exists" for a taken name.
  virtual base::Error CreateOperator(const OperatorRecord& op) = 0;
  virtual base::Result<std::optional<OperatorRecord>> GetOperator(const std::string& name) = 0;
  virtual base::Result<std::vector<OperatorRecord>> ListOperators() = 0;
  virtual base::Result<int64_t> CountOperators() = 0;
  // Lifecycle of an account; each returns false when there is no such
  // operator. Deleting one also ends its sessions and API tokens.
  virtual base::Result<bool> SetOperatorRole(const std::string& name, const std::string& role) = 0;
  virtual base::Result<bool> SetOperatorDisabled(const std::string& name, bool disabled) = 0;
  virtual base::Result<bool> SetOperatorPassword(const std::string& name, const std::string& hash) = 0;
  virtual base::Result<bool> DeleteOperator(const std::string& name) = 0;

  // Sessions. Get returns none for an unknown or expired one (at `now`).
  virtual base::Error CreateSession(const SessionRecord& s) = 0;
  virtual base::Result<std::optional<SessionRecord>> GetSession(const std::string& hash,
                                                                int64_t now) = 0;
  virtual base::Error DeleteSession(const std::string& hash) = 0;
  // Every session and API token of the operator ("log out everywhere").
  virtual base::Error DeleteSessionsOf(const std::string& op) = 0;
  // Every session of the operator but the one whose digest is `keep` (may
  // be empty); with `tokens`, its API tokens too.
  virtual base::Error EndSessions(const std::string& op, const std::string& keep, bool tokens) = 0;

  // Operator API tokens.
  virtual base::Error CreateApiToken(const ApiTokenRecord& t) = 0;
  virtual base::Result<std::optional<ApiTokenRecord>> GetApiToken(const std::string& hash) = 0;
  virtual base::Result<std::vector<ApiTokenRecord>> ListApiTokens(const std::string& op) = 0;
  // Every operator's tokens (for administrators).
  virtual base::Result<std::vector<ApiTokenRecord>> ListAllApiTokens() = 0;
  // False when the operator has no token with that id (`op` empty: any
  // operator's).
  virtual base::Result<bool> DeleteApiToken(const std::string& op, const std::string& id) = 0;

  // Login failures per key ("account:NAME", "address:IP"): records one and
  // returns how many the key has had since `since`, this one included.
  virtual base::Result<int64_t> AddLoginFailure(const std::string& key, int64_t now,
                                                int64_t since) = 0;
  virtual base::Result<int64_t> LoginFailures(const std::string& key, int64_t since) = 0;
  virtual base::Error ClearLoginFailures(const std::string& key) = 0;
  // One login attempt, checked and counted in one step (keys locked in
  // sorted order, so attempts on any node queue up): when a rule's key has
  // had `free` or more failures since `since` and its newest is younger
  // than `delay(count - free)` seconds, the attempt is held and the seconds left
  // to wait are returned, nothing recorded. Otherwise a failure is
  // recorded in advance for every key (the caller forgives it when the
  // password is right) and 0 is returned.
  virtual base::Result<int64_t> BeginLogin(const std::vector<LoginRule>& rules, int64_t now,
                                           int64_t since,
                                           const std::function<int64_t(int64_t)>& delay) = 0;
  // Drops one failure of `key` recorded at `at` (a login that succeeded).
  virtual base::Error ForgiveLoginFailure(const std::string& key, int64_t at) = 0;

  // The audit log, newest first.
  virtual base::Error AddAudit(const AuditRecord& r) = 0;
  virtual base::Result<std::vector<AuditRecord>> ListAudit(int64_t limit) = 0;

  // Agents the operator forgot: hidden from the panel's lists.
  virtual base::Error ForgetAgent(const std::string& id, int64_t now) = 0;
  virtual base::Error UnforgetAgent(const std::string& id) = 0;
  virtual base::Result<std::vector<std::string>> ForgottenAgents() = 0;

  // Bans and attempts per agent reported since `since`.
  virtual base::Result<std::map<std::string, AgentDayCounts>> CountsSince(int64_t since) = 0;
  // The fleet's (or, non-empty, one agent's) events in buckets of `bucket`
  // seconds, oldest first, empty buckets included: from the bucket holding
  // `since` to the one holding `until`, each counted whole (events stamped
  // later than `until` within its last bucket count too). Buckets of whole
  // hours read counts kept per hour, not the events.
  virtual base::Result<std::vector<ChartBucket>> Chart(const std::string& agent, int64_t since,
                                                       int64_t until, int64_t bucket) = 0;
  // The ranges with the most attempts since `since`.
  virtual base::Result<std::vector<RangeCount>> TopRanges(int64_t since, int64_t limit) = 0;
};

// The panel's schema version this program writes (its own numbering,
// apart from the store's).
inline constexpr int64_t kPanelSchemaVersion = 2;

// The embedded panel store, in the SQLite file at `path` (the control
// plane's store file). With `migrate`, its tables are made or brought up to
// kPanelSchemaVersion; without, they are left as they are
// (PanelSchemaVersion tells, 0 before they were made). A newer panel schema
// is refused either way.
base::Result<std::shared_ptr<PanelStore>> OpenSqlitePanelStore(const std::string& path,
                                                              bool migrate = true);

// The panel store in the PostgreSQL database at `url` (the control plane's
// database), shared by every node; `migrate` as above, under the advisory
// lock the store's migrations take.
base::Result<std::shared_ptr<PanelStore>> OpenPostgresPanelStore(const std::string& url,
                                                                bool migrate = true);

}  // namespace kestrom::cabinet
