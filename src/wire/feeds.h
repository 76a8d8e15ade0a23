// The smaller wire records: the reputation feed and the global blocklist
// ("/v1/reputation", "/v1/global-blocklist"), the release manifest
// ("/v1/update-manifest") and the payloads of the heartbeat's commands.
// The policy record itself is engine::Policy with its JSON.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrom::wire {

struct ReputationEntry {
  std::string CIDR;  // "cidr"
  double Score = 0;  // "score"; read and not used by the agent
};

struct ReputationFeed {
  std::vector<std::string> CIDRs;         // "cidrs"
  std::vector<ReputationEntry> Reputation;  // "reputation"
};
base::Json ReputationFeedToJson(const ReputationFeed& f);

// GET "/v1/global-blocklist": {"cidrs": [...]}.
base::Json CIDRListToJson(const std::vector<std::string>& cidrs);

// The answer of GET "/v1/update-manifest".
struct UpdateManifest {
  std::string Version;  // "version"
  std::string URL;      // "url": an absolute download URL
  std::string SHA256;   // "sha256": 64 lower-case hexadecimal digits
};
base::Json UpdateManifestToJson(const UpdateManifest& m);

// The command types of the heartbeat answer.
inline constexpr char kCommandPause[] = "pause";
inline constexpr char kCommandResume[] = "resume";
inline constexpr char kCommandUnban[] = "unban";
inline constexpr char kCommandGrant[] = "grant_access";
inline constexpr char kCommandRevoke[] = "revoke_access";
inline constexpr char kCommandApplyPolicy[] = "apply_policy";
inline constexpr char kCommandRotateKey[] = "rotate_key";
inline constexpr char kCommandUpdate[] = "update_agent";

// Payloads, as compact JSON text.
std::string UnbanPayload(const std::string& cidr, const std::string& service);
std::string GrantPayload(const std::string& cidr, int64_t expires_at);
std::string RevokePayload(const std::string& cidr);
std::string UpdatePayload(const UpdateManifest& m, bool force);

}  // namespace kestrom::wire
