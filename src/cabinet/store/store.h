// The cabinet's store: every record the control plane keeps (agents and
// their hashed keys, enrollment tokens and claims, the per-agent command
// queue, nonces, uploaded events, the blocklist, fleet bans, releases and
// settings) behind one interface with two back ends: the embedded SQLite
// file (the default) and PostgreSQL, which several cabinet nodes share.
//
// Contract for every back end:
//   - each operation that changes anything is one transaction: it happens
//     whole or not at all (a full disk or a locked file gives an error and
//     leaves the store as it was);
//   - changes an agent's held heartbeat must hear of (a queued command, a
//     lifecycle change, a policy change) append a wake-up record in the same
//     transaction; WakeupsSince lets every server process sharing the store
//     see them, in order, never skipping one that commits late;
//   - errors of the store itself (unreachable, locked, full) read
//     "store: ..."; the API answers them with 503;
//   - secrets never reach the store in the clear: tokens and claim ids are
//     kept as SHA-256 digests, agent keys as salted digests.
//
// Errors are returned as values; none is thrown.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/events.h"

namespace kestrom::cabinet {

// Lifecycle states of an agent.
inline constexpr char kLifecycleActive[] = "active";
inline constexpr char kLifecycleSuspended[] = "suspended";
inline constexpr char kLifecycleRevoked[] = "revoked";

struct AgentRecord {
  std::string ID;
  std::string KeySalt;  // hexadecimal
  std::string KeyHash;  // hexadecimal SHA-256 of salt bytes + key text
  std::string Hostname;
  std::string OSVersion;
  std::string AgentVersion;
  std::string MachineFP;
  std::string ServicePorts;  // JSON object text
  std::string AdminIP;
  int64_t EnrolledAt = 0;
  int64_t LastSeen = 0;
  std::string LastAddr;
  std::string Lifecycle = kLifecycleActive;
  int64_t PausedUntil = 0;    // Unix seconds; 0: not paused by the operator
  std::string Plan;
  std::string PolicyOverride;  // Policy JSON text; empty: the default policy
  bool ReportedPaused = false;
  // The protection health of the last heartbeat (compact JSON text of
  // wire::Protection); empty when it carried none.
  std::string Protection;
  std::string ReportedConfigHash;
  int64_t ReportedPolicyVersion = 0;
  int64_t BansToday = 0;  // filled by ListAgents only
};

struct TokenRecord {
  std::string Hash;     // hexadecimal SHA-256 of the token text
  int64_t UsesLeft = 1;  // below 0: unlimited
  int64_t ExpiresAt = 0;  // 0: never
  int64_t CreatedAt = 0;
  std::string Label;
  bool Claim = false;  // filled by ListTokens
};

// The id an enrollment token or claim is listed and revoked by: the first
// digits of its digest (no secret: the token cannot be had from it).
inline constexpr size_t kTokenIdLength = 12;

struct CommandRecord {
  std::string ID;
  std::string AgentID;
  std::string Type;
  std::string Payload;  // compact JSON text or empty
  int64_t CreatedAt = 0;
  int64_t AckedAt = 0;  // 0: not yet acknowledged
};

// What a heartbeat reported.
struct HeartbeatFacts {
  std::string AgentVersion;
  std::string ServicePorts;  // JSON object text
  std::string ConfigHash;
  int64_t PolicyVersion = 0;
  bool Paused = false;
  std::vector<std::string> Acked;
  std::string Addr;
  std::string Protection;  // compact JSON text; empty: none reported
};

struct EventRecord {
  std::string AgentID;
  wire::EventItem Item;
  int64_t ReceivedAt = 0;
};

struct RangeEntry {
  std::string CIDR;
  std::string Service;
  std::string Note;
  int64_t AddedAt = 0;
};

struct ReputationRange {
  std::string CIDR;
  int64_t Agents = 0;  // distinct agents that banned it within the window
};

struct ReleaseRecord {
  std::string Version;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  int64_t Size = 0;
  std::string Path;    // the file of its bytes; empty when the store keeps them
  int64_t CreatedAt = 0;
};

struct Wakeup {
  int64_t Seq = 0;
  std::string AgentID;  // "*": every agent
};

// Reputation settings: a range is in the feed when at least MinAgents
// distinct active agents reported banning it within the last Days days
// (revoked and suspended agents never count), no wider than an agent bans
// (/24 for IPv4, /64 for IPv6) and not on the operator's consensus
// block-list.
struct ReputationRule {
  int64_t MinAgents = 3;
  int64_t Days = 7;
};

// How many events one agent may store: per hour, and per day (the last 24
// hours). An upload beyond either is refused whole.
struct EventBudget {
  int64_t PerHour = 20000;
  int64_t PerDay = 100000;
};

// What an enrollment did.
struct EnrollOutcome {
  // The ranges the replaced agent reported banning, to be restored on the
  // new enrollment (none when nothing was replaced).
  std::vector<std::string> RestoreBans;
  // The unrevoked agents that report the same machine fingerprint and were
  // left as they are (a cloned server, or a host enrolled again without
  // its old key): the operator is told.
  std::vector<std::string> SameMachine;
};

// The schema version this program writes. Both back ends number their
// migrations alike: version N of one holds what version N of the other does.
inline constexpr int64_t kStoreSchemaVersion = 7;

// A subscription to the store's wake-ups; dropping it ends it.
class WakeupSubscription {
 public:
  virtual ~WakeupSubscription() = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // The schema version the store holds.
  virtual base::Result<int64_t> SchemaVersion() = 0;

  // Calls `nudge` (on a thread of the store's) soon after another process
  // sharing the store committed a wake-up, and whenever wake-ups may have
  // been missed (a lost connection came back), so the caller reads
  // WakeupsSince at once instead of at its next poll. nullptr: the back end
  // announces nothing, the caller polls. `nudge` must not block.
  virtual std::unique_ptr<WakeupSubscription> SubscribeWakeups(std::function<void()> nudge) {
    (void)nudge;
    return nullptr;
  }

  // Settings (policy, reputation rule, ...) as text.
  virtual base::Result<std::optional<std::string>> GetSetting(const std::string& key) = 0;
  // `wake_all`: every held heartbeat hears of the change (policy).
  virtual base::Error SetSetting(const std::string& key, const std::string& value,
                                 bool wake_all) = 0;

  // Enrollment tokens.
  virtual base::Error CreateToken(const TokenRecord& t) = 0;
  // Claim ids of personalized installers: each claim may be exchanged for
  // one-time tokens `uses` times (below 0: unlimited) until it expires.
  virtual base::Error CreateClaim(const TokenRecord& claim) = 0;
  // Uses the claim once and stores `token` (a fresh one-time token valid
  // until token.ExpiresAt). Errors: "unknown claim", "claim expired",
  // "claim used up".
  virtual base::Error RedeemClaim(const std::string& claim_hash, const TokenRecord& token,
                                  int64_t now) = 0;
  // Uses the token once and stores `agent`, in one transaction. A machine
  // fingerprint alone never revokes anyone: only `replaces`, an agent the
  // caller proved to hold (its key), is revoked, and only when it is
  // unrevoked and reports the same fingerprint; the ranges it reported
  // banning are returned, to be restored on the new enrollment. Other
  // unrevoked agents with the fingerprint stay and are named in the
  // outcome. Errors: "unknown token", "token expired", "token used up",
  // "the replaced agent does not match".
  virtual base::Result<EnrollOutcome> Enroll(const std::string& token_hash,
                                             const AgentRecord& agent, int64_t now,
                                             const std::string& replaces) = 0;
  // An enrollment that replaces nobody.
  base::Result<EnrollOutcome> Enroll(const std::string& token_hash, const AgentRecord& agent,
                                     int64_t now) {
    return Enroll(token_hash, agent, now, "");
  }

  // Every token and claim, unexpired or not, oldest first.
  virtual base::Result<std::vector<TokenRecord>> ListTokens() = 0;
  // Removes the token or claim whose digest begins with `id`
  // (kTokenIdLength digits); false when there is none.
  virtual base::Result<bool> RevokeToken(const std::string& id) = 0;

  virtual base::Result<std::optional<AgentRecord>> GetAgent(const std::string& id) = 0;
  // Every agent, enrolled order, with BansToday counted from `day_start`.
  virtual base::Result<std::vector<AgentRecord>> ListAgents(int64_t day_start) = 0;
  // Records a heartbeat: its facts, the time and the acknowledged commands.
  virtual base::Error RecordHeartbeat(const std::string& id, const HeartbeatFacts& facts,
                                      int64_t now) = 0;
  virtual base::Error SetLifecycle(const std::string& id, const std::string& lifecycle) = 0;
  virtual base::Error SetAgentPolicy(const std::string& id, const std::string& policy_json) = 0;

  // Queues one command for each agent (in one transaction) and wakes
  // them; `paused_until`, when set, also changes their operator pause.
  // Returns the command ids, in the agents' order.
  virtual base::Result<std::vector<std::string>> Enqueue(const std::vector<std::string>& agents,
                                                         const std::string& type,
                                                         const std::string& payload,
                                                         std::optional<int64_t> paused_until,
                                                         int64_t now) = 0;
  // The agent's unacknowledged commands, oldest first, at most `limit`.
  virtual base::Result<std::vector<CommandRecord>> Pending(const std::string& agent,
                                                           int64_t limit) = 0;
  virtual base::Result<std::vector<CommandRecord>> Commands(const std::string& agent,
                                                            int64_t limit) = 0;

  // Counts one attempt of `key` (such as an address's enrollments) in the
  // period numbered `period` (such as the minute) and returns the count so
  // far, across every process sharing the store. Counts of periods before
  // `period - 1` are dropped.
  virtual base::Result<int64_t> CountAttempt(const std::string& key, int64_t period) = 0;

  // Remembers a request nonce of an agent; false when it was seen before
  // (a replay). Nonces older than `forget_before` are dropped.
  virtual base::Result<bool> RememberNonce(const std::string& agent, const std::string& nonce,
                                           int64_t now, int64_t forget_before) = 0;

  // Counts `n` events against the agent's budget in the hour of `now`, in
  // one transaction, and true; or, when that would pass the hour's or the
  // last 24 hours' allowance, counts nothing and false. Counts older than a
  // day are dropped.
  virtual base::Result<bool> ChargeEvents(const std::string& agent, int64_t n, int64_t now,
                                          const EventBudget& budget) = 0;

  // Stores an upload's events (an event id this agent already stored is
  // skipped; another agent's event with the same id is its own) and
  // returns the range bans this agent has not been sent yet: the fleet
  // bans of the operator and the reputation ranges under `rule` that this
  // agent did not report itself; they count as sent once returned.
  virtual base::Result<std::vector<wire::CIDRBan>> IngestEvents(
      const std::string& agent, const std::vector<wire::EventItem>& events, int64_t now,
      const ReputationRule& rule) = 0;
  // The newest events first, of one agent or (empty) of all.
  virtual base::Result<std::vector<EventRecord>> ListEvents(const std::string& agent,
                                                           int64_t limit) = 0;
  // Drops the events received before `before`, and the commands their
  // agents acknowledged before it (unacknowledged ones stay, however old:
  // they are still to be delivered). Storing and pruning events
  // also keep the events counted per hour of their time (per agent and for
  // the fleet), in the same transaction, for the panel's charts.
  virtual base::Error PruneEvents(int64_t before) = 0;
  virtual base::Result<std::vector<ReputationRange>> Reputation(int64_t now,
                                                                const ReputationRule& rule) = 0;

  // The operator's hold on consensus ranges. Drop forgets every agent's
  // reports of the range (it comes back only if agents report it again);
  // false when none was kept. A blocked range never enters the consensus,
  // however many agents report it; Block also drops its reports.
  virtual base::Result<bool> DropConsensus(const std::string& cidr) = 0;
  virtual base::Error BlockConsensus(const RangeEntry& e) = 0;
  virtual base::Result<bool> UnblockConsensus(const std::string& cidr) = 0;
  virtual base::Result<std::vector<RangeEntry>> ListConsensusBlocks() = 0;

  // The operator's global blocklist and fleet bans. Add replaces the note
  // of a range already listed and refuses a range wider than the control
  // plane may hand out (engine::FleetRangeRefusal says why); Remove
  // returns false when it was not listed.
  virtual base::Error AddBlock(const RangeEntry& e) = 0;
  virtual base::Result<bool> RemoveBlock(const std::string& cidr) = 0;
  virtual base::Result<std::vector<RangeEntry>> ListBlocks() = 0;
  virtual base::Error AddFleetBan(const RangeEntry& e) = 0;
  virtual base::Result<bool> RemoveFleetBan(const std::string& cidr) = 0;
  virtual base::Result<std::vector<RangeEntry>> ListFleetBans() = 0;

  // Published builds. AddRelease
  // records a build whose bytes stay in the file r.Path on one machine
  // (how builds were kept before the store held them). PublishRelease
  // keeps the bytes in the store itself, in pieces, next to the record (one
  // transaction), so every node on the store can hand the build out. A
  // published version is never replaced: publishing it again errors with
  // "release exists".
  virtual base::Error AddRelease(const ReleaseRecord& r) = 0;
  virtual base::Error PublishRelease(const ReleaseRecord& r, const std::string& bytes) = 0;
  // Removes a published version, and the build's bytes when no other
  // version names it; false when there is no such version. Errors with
  // "release in use" (nothing removed) while a command moving an agent to
  // the build is unacknowledged or was acknowledged at or after
  // `busy_since` (the agent may still be downloading it).
  virtual base::Result<bool> WithdrawRelease(const std::string& version, int64_t busy_since) = 0;
  virtual base::Result<std::vector<ReleaseRecord>> ListReleases() = 0;
  // The bytes the store keeps for the build with this digest, or none when
  // it keeps none. They are returned as stored: the caller checks them
  // against the digest before handing them out.
  virtual base::Result<std::optional<std::string>> ReleaseBytes(const std::string& sha256) = 0;

  // Wake-ups after `seq`, in order.
  virtual base::Result<std::vector<Wakeup>> WakeupsSince(int64_t seq) = 0;
  // The newest wake-up's sequence number (0 when none).
  virtual base::Result<int64_t> LastWakeup() = 0;
};

// The embedded store: one SQLite file at `path` (created with its schema
// when missing). With `migrate`, an older schema is brought up to
// kStoreSchemaVersion under SQLite's write lock; without, it is left as it
// is (SchemaVersion tells). A newer schema than this program knows is
// refused either way.
base::Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path,
                                                     bool migrate = true);

// A PostgreSQL database, `url` in libpq's URI form
// ("postgres://user:password@host:port/db?sslmode=..."). With `migrate`, the
// schema is created or brought up to date in one transaction under an
// advisory lock, so nodes starting together apply each step once. A newer
// schema is refused. Errors never show the URL's password.
base::Result<std::shared_ptr<Store>> OpenPostgresStore(const std::string& url,
                                                       bool migrate = true);

// True for "postgres://..." and "postgresql://...".
bool IsPostgresURL(const std::string& database);
// The URL with its password (and any password= parameter) replaced by
// "***", for messages and logs.
std::string RedactDatabaseURL(const std::string& database);
// Opens `database`: a PostgreSQL URL, or empty for the embedded store at
// `sqlite_path`.
base::Result<std::shared_ptr<Store>> OpenStoreAt(const std::string& database,
                                                 const std::string& sqlite_path,
                                                 bool migrate = true);

}  // namespace kestrom::cabinet
