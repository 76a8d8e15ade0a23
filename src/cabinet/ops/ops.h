// Every operator action, once: it is validated (one set of limits), the
// caller's role is checked, the change is made (one store transaction),
// the audit entry is written under the caller's name, and open pages are
// told. The panel's API and the command line are thin callers: they turn
// their input into these calls and their answers into HTTP statuses or
// exit codes, so a refusal reads the same from either and both leave the
// same audit entry.
//
// Who acts is an Actor: an operator of the panel (session or API token),
// or the local operator of the command line, "local:<unix user>" with the
// administrator's role (whoever can run the command line on the host can
// read the store file or the database URL anyway).
//
// Thread-safety: every method may be called from any thread. Policy saves
// of one process are serialised, so the version check and the write are
// one step for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cabinet/ops/consensus_ops.h"
#include "cabinet/panel/passwords.h"
#include "cabinet/store/panel_store.h"
#include "cabinet/store/store.h"
#include "engine/policy.h"

namespace kestrom::cabinet {

enum class OpCode {
  kOk,
  kInvalid,      // bad input: the message says which field and why
  kForbidden,    // the caller's role may not do this
  kNotFound,     // no such agent, range, token, operator or release
  kConflict,     // the state forbids it now (a stale policy edit, a taken name, ...)
  kUnavailable,  // the store failed
};

struct OpStatus {
  OpCode code = OpCode::kOk;
  std::string message;
  bool ok() const { return code == OpCode::kOk; }
};

template <typename T>
struct OpResult {
  OpStatus status;
  T value{};
  bool ok() const { return status.ok(); }
};

struct Actor {
  std::string name;
  std::string role;  // kRoleAdmin or kRoleViewer
  bool admin() const { return role == kRoleAdmin; }
};

// The command line's operator: "local:" and the name of the Unix user that
// runs it (its uid when it has no name), an administrator.
Actor LocalActor();

struct OpsOptions {
  // Where agents fetch builds; absent or empty: the store's "public_url"
  // setting (written by serve).
  std::function<std::string()> public_url;
  PasswordCost password_cost;
  std::function<int64_t()> now;  // absent: the wall clock
  // Told of every change open pages should hear of: kind "agent" (with its
  // id) or "fleet". May be empty.
  std::function<void(const std::string& kind, const std::string& agent)> changed;
};

// A command for agents.
struct CommandRequest {
  std::string verb;  // pause resume unban revoke grant apply-policy rotate-key update
  std::optional<int64_t> minutes;  // pause
  std::string cidr;                // unban, revoke, grant
  int64_t until = 0;               // grant: Unix seconds, 0 for no end
  std::string version;             // update: empty for the newest release
  bool force = false;              // update
};

struct QueuedCommand {
  std::string agent;
  std::string id;
};

struct PolicyView {
  std::string agent;  // empty: the default policy
  bool override_set = false;
  engine::Policy policy;
  std::string config_hash;
};

struct EnrollmentSecret {
  std::string secret;  // shown once
  TokenRecord record;
};

struct ApiTokenSecret {
  std::string token;  // shown once
  ApiTokenRecord record;
};

// Limits every caller shares.
inline constexpr int64_t kMaxPauseMinutes = 7 * 24 * 60;
inline constexpr size_t kMaxNote = 200;
inline constexpr size_t kMaxLabel = 100;
inline constexpr size_t kMaxReleaseBytes = 128u << 20;
inline constexpr size_t kMaxBlocklist = 100000;
inline constexpr size_t kMaxFleetBans = 10000;
inline constexpr int64_t kMaxTokenUses = 100000;
inline constexpr int64_t kMaxTokenHours = 24 * 366;
inline constexpr int64_t kMaxApiTokenDays = 3660;
// Policy versions stay within what a JSON number holds exactly (the
// panel's pages read them as doubles) and can always be followed by one
// more.
inline constexpr int64_t kMaxPolicyVersion = (int64_t{1} << 53) - 1;

class Operations {
 public:
  Operations(std::shared_ptr<Store> store, std::shared_ptr<PanelStore> panel, OpsOptions opts);

  // Commands. `agents` empty with `all`: every agent not revoked (nor
  // forgotten). Arguments are checked before the agents are looked up.
  OpResult<std::vector<QueuedCommand>> Command(const Actor& who, const std::vector<std::string>& agents,
                                               bool all, const CommandRequest& request);
  // "deactivate" (suspended), "reactivate" (active), "revoke", or "forget"
  // (revoked and hidden from the panel's lists). Returns the new state.
  OpResult<std::string> Lifecycle(const Actor& who, const std::string& agent, const std::string& action);

  // Policy: the default (agent empty) or an agent's own. A save gives the
  // whole policy; its version becomes the one in force plus one (or the
  // one it names, when higher, up to kMaxPolicyVersion). With
  // `base_version`, a save made since that version is a conflict.
  OpResult<PolicyView> GetPolicy(const std::string& agent);
  OpResult<PolicyView> SetPolicy(const Actor& who, const std::string& agent,
                                 std::optional<int64_t> base_version, const base::Json& policy);
  OpResult<PolicyView> ClearPolicy(const Actor& who, const std::string& agent,
                                   std::optional<int64_t> base_version);
  // The policy that is in force now, for the conflict answer.
  engine::Policy CurrentPolicy(const std::string& agent);

  // Settings that are whole numbers within their limits.
  OpStatus SetSetting(const Actor& who, const std::string& key, const std::string& value);
  OpStatus SetReputation(const Actor& who, int64_t min_agents, int64_t days);
  static const std::vector<std::string>& SettingKeys();

  // The global blocklist and the operator's fleet bans (canonical ranges;
  // fleet bans at most /8 for IPv4 and /32 for IPv6).
  OpStatus AddBlock(const Actor& who, const std::string& cidr, const std::string& note);
  OpStatus RemoveBlock(const Actor& who, const std::string& cidr);
  OpStatus AddFleetBan(const Actor& who, const std::string& cidr, const std::string& service,
                       const std::string& note);
  OpStatus RemoveFleetBan(const Actor& who, const std::string& cidr);

  // The consensus (the ranges enough active agents banned lately, which
  // every agent is handed) with the operator's block-list of it. `action`
  // is "drop" (forget the range's reports; it returns only if agents
  // report it again), "block" (never let it in; `note` kept with it) or
  // "unblock". Returns the canonical range acted on.
  OpResult<ConsensusView> ListConsensus(const Actor& who);
  OpResult<std::string> ConsensusAction(const Actor& who, const std::string& action,
                                        const std::string& cidr, const std::string& note);

  // Enrollment tokens and claims: `uses` 0 is unlimited, `expires_seconds`
  // 0 never.
  OpResult<EnrollmentSecret> CreateEnrollment(const Actor& who, bool claim, int64_t uses,
                                              int64_t expires_seconds, const std::string& label);
  OpResult<std::vector<TokenRecord>> ListEnrollment(const Actor& who);
  OpStatus RevokeEnrollment(const Actor& who, const std::string& id);

  // Releases: published once per version, a 64-bit Windows executable with
  // an Authenticode signature block; withdrawn while no agent is being
  // moved to it.
  OpResult<ReleaseRecord> PublishRelease(const Actor& who, const std::string& version,
                                         const std::string& bytes);
  OpStatus WithdrawRelease(const Actor& who, const std::string& version);
  OpResult<std::vector<std::string>> Rollout(const Actor& who, const std::string& version,
                                             const std::vector<std::string>& agents, bool all, bool force);

  // Operators.
  OpStatus AddOperator(const Actor& who, const std::string& name, const std::string& role,
                       const std::string& password);
  OpStatus SetOperatorRole(const Actor& who, const std::string& name, const std::string& role);
  OpStatus SetOperatorDisabled(const Actor& who, const std::string& name, bool disabled);
  OpStatus DeleteOperator(const Actor& who, const std::string& name);
  // An administrator's reset: the operator's sessions and API tokens end.
  OpStatus ResetPassword(const Actor& who, const std::string& name, const std::string& password);
  // The caller's own, with the current password. Other sessions end.
  OpStatus ChangeOwnPassword(const Actor& who, const std::string& current, const std::string& password,
                             const std::string& keep_session_hash);
  // Ends every session (and, with `tokens`, every API token) of `name`.
  OpStatus EndSessions(const Actor& who, const std::string& name, bool tokens);

  // Operator API tokens: the caller's own; an administrator may list and
  // revoke anyone's. `expires_days` 0: no end.
  OpResult<ApiTokenSecret> CreateApiToken(const Actor& who, const std::string& label, int64_t expires_days);
  OpResult<std::vector<ApiTokenRecord>> ListApiTokens(const Actor& who, bool everyone);
  OpStatus RevokeApiToken(const Actor& who, const std::string& id);

  // Writes an audit entry (for the events the layer does not make itself:
  // logins, log-outs).
  void Audit(const std::string& who, const std::string& action, const std::string& detail);

  int64_t Now() const;

 private:
  OpStatus Need(const Actor& who) const;
  void Changed(const std::string& kind, const std::string& agent) const;
  std::string PublicURL();
  OpResult<ReleaseRecord> FindRelease(const std::string& version);
  // The admins left if `name` lost its admin role or account.
  OpStatus KeepAnAdmin(const std::string& name);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<PanelStore> panel_;
  const OpsOptions opts_;
  std::mutex policy_mu_;
  std::mutex operators_mu_;  // role changes, disabling and deletion, so one admin always stays
};

// Release versions: dotted numbers such as 1.2.4, at most 32 characters.
bool ValidReleaseVersion(const std::string& version);

// Operator names: 1 to 64 letters, digits or . _ @ -.
bool ValidOperatorName(const std::string& name);

// Checks a policy the way the agent reads it and within the limits that
// keep it sane. Empty when it is fine.
std::string CheckPolicy(const engine::Policy& p);

// Empty when `bytes` are a 64-bit Windows PE executable with an
// Authenticode signature block (the security directory points at a
// WIN_CERTIFICATE of the PKCS#7 kind inside the file); else why not.
std::string CheckWindowsBuild(const std::string& bytes);

}  // namespace kestrom::cabinet
