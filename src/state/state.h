// The state file "state.json": what the agent must not lose across a
// restart (active bans, the local policy, extra allow-list entries and the
// attempt counters), as indented JSON in the data directory.
//
// File form: the Snapshot's keys in field order ("policy_version",
// "policy", "bans", "whitelist", "attempts_total", "attempt_buckets",
// "executed_commands"), "policy" left out when absent and
// "attempt_buckets" and "executed_commands" when empty, bucket
// keys as the decimal text of the hour index, two-space indentation, no
// line feed after the closing brace, permission bits 0600. A list never
// filled is written as null, an emptied one as []; readers take both as
// empty. Unknown keys are ignored on reading.
//
// The file is always replaced whole (see platform/files/files.h), so a reader
// sees the old or the new snapshot, never a mixture, even when the writer
// is killed half-way.
//
// Thread-safety: every Store of one process that names the same file (the
// service host's, the pipe handler's, enrollment's) shares one lock, so
// their operations never interleave. A change of part of the file must go
// through Update, which loads, changes and saves under that lock: a Load
// followed by a Save in two calls can overwrite another writer's change
// made in between. Writers in other processes are not serialised with
// these, but no file is ever torn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "engine/engine.h"
#include "engine/policy.h"
#include "identity/identity.h"

namespace kestrom::state {

// The state file's name in the data directory.
inline constexpr const auto& kFileName = identity::kStateFileName;
// Where an unreadable state file is kept before it is replaced.
inline constexpr char kBadSuffix[] = ".bad";

// One ban to restore at start.
struct BanEntry {
  std::string CIDR;         // canonical range
  engine::Service Service;  // the service whose rules carry it
  int64_t BannedAt = 0;     // Unix seconds
  int64_t ExpiresAt = 0;    // Unix seconds, 0 = no expiry
  bool operator==(const BanEntry&) const = default;
};

struct Snapshot {
  // The engine's policy version at the last periodic write, or the version
  // of the policy written by enrollment or a local edit.
  int64_t PolicyVersion = 0;
  // The policy to start with; absent: the built-in default.
  std::optional<engine::Policy> Policy;
  std::optional<std::vector<BanEntry>> Bans;
  // Extra allow-list ranges added to the engine at start.
  std::optional<std::vector<std::string>> Whitelist;
  int64_t AttemptsTotal = 0;
  // Hour index (Unix seconds / 3600) -> attempts in that hour.
  std::map<int64_t, int64_t> AttemptBuckets;
  // Ids of the control plane's commands executed most recently, oldest
  // first (bounded by the control-plane loop), so a command replayed after
  // a restart is still recognised.
  std::vector<std::string> ExecutedCommands;
  bool operator==(const Snapshot&) const = default;
};

// The JSON value and text of a snapshot as described above.
base::Json SnapshotToJson(const Snapshot& s);
std::string EncodeSnapshot(const Snapshot& s);
// Reads a snapshot. Malformed JSON, a value of the wrong type for a known
// key, or a bucket key that is not a decimal integer is an error. Never
// throws.
base::Result<Snapshot> DecodeSnapshot(std::string_view text);

// What Update does with a file that exists but cannot be read or decoded.
enum class IfDamaged {
  // Keep it as path + ".bad" (as LoadKeepingDamaged does) and change the
  // empty snapshot: for writers whose data matter more than the file's
  // (the periodic write, enrollment).
  kReplace,
  // Change nothing and return the load error (a local policy edit).
  kSkip,
};

class Store {
 public:
  // `path` is the state file's full path (normally kFileName joined to the
  // data directory). Stores built with the same path (after making it
  // absolute and normal) share their lock.
  explicit Store(std::string path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // The saved snapshot. A missing file gives the empty snapshot and no
  // error; a file that cannot be read or decoded gives the file system's or
  // the decoder's error unchanged (callers that go on use Snapshot{}).
  base::Result<Snapshot> Load();

  // Replaces the file with `s` (through a temporary file of its own,
  // flushed and renamed over it). On failure the previous file is intact.
  base::Error Save(const Snapshot& s);

  // For a caller that will write the file whatever it holds now (the
  // periodic write, enrollment): Load, and when the file exists but cannot
  // be read or decoded, first keep it as path + ".bad" (replacing an older
  // one), so an administrator can still recover its policy. The error is
  // returned as by Load; how keeping the copy went is logged to `logf`.
  base::Result<Snapshot> LoadKeepingDamaged(const base::Logf& logf = {});

  // One load-modify-save, with no other operation on the file by this
  // process in between: loads the file (a missing one as the empty
  // snapshot; a damaged one as `if_damaged` says), lets `change` modify the
  // snapshot, and saves it unless `change` returns false. `change` runs
  // under the file's lock, so it must not use a Store of the same file.
  // Returns the load error (kSkip) or the save's error; with kReplace a
  // load failure is only logged.
  base::Error Update(IfDamaged if_damaged, const std::function<bool(Snapshot&)>& change,
                     const base::Logf& logf = {});

 private:
  base::Result<Snapshot> loadLocked();
  base::Error saveLocked(const Snapshot& s);
  base::Result<Snapshot> loadKeepingDamagedLocked(const base::Logf& logf);

  const std::string path_;
  // The lock of every Store of this file in the process.
  std::mutex& mu_;
};

// The periodic write, as one Update: loads the file (an unreadable one is
// kept as ".bad" and the empty snapshot used), sets the policy version,
// attempt total and hour buckets from the engine, replaces the bans with
// the engine's active bans in its order, keeps "policy", "whitelist" and
// "executed_commands" as loaded, and saves. Failures are not returned; only keeping a damaged
// file is logged.
void Persist(Store& store, const engine::Engine& engine, const base::Logf& logf = {});

}  // namespace kestrom::state
