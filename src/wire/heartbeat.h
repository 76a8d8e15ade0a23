// The heartbeat's wire records: what an enrolled agent posts to
// "/v1/heartbeat" and what the control plane answers, with the commands the
// answer carries. The agent's loop and the cabinet both read and write them
// through these functions, so the two sides cannot drift apart.
//
// JSON: keys in the fields' order, compact on the wire; on reading, absent
// keys and null leave a field as it was and unknown keys are ignored.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrom::wire {

// The agent's protection health as the heartbeat carries it: protected
// only when detection and enforcement hold; one line per problem for the
// operator ("not enforced: the Public profile's firewall is off",
// "detection stopped: Security log"), the most severe first. Decoding
// keeps at most kMaxProtectionWarnings lines of at most
// kMaxProtectionLineBytes each (longer ones are cut), so a rogue agent
// cannot grow the cabinet's records.
struct Protection {
  bool Protected = false;             // "protected"
  std::string State;                  // "state": "protected", "not_enforced", "not_detecting"
  std::vector<std::string> Warnings;  // "warnings", always a list
  int64_t ChangedAt = 0;              // "changed_at": the latest change of a part
  bool operator==(const Protection&) const = default;
};
inline constexpr size_t kMaxProtectionWarnings = 16;
inline constexpr size_t kMaxProtectionLineBytes = 400;
base::Json ProtectionToJson(const Protection& p);
// An error when the value is not an object or a known key has the wrong
// type.
base::Result<Protection> DecodeProtection(const base::Json& value);

struct HeartbeatRequest {
  std::string AgentID;       // "agent_id"
  std::string AgentVersion;  // "agent_version"
  std::string Health;        // "health": always "ok"
  std::map<std::string, std::vector<int64_t>> ServicePorts;  // "service_ports"
  std::string ConfigHash;    // "config_hash": the hash applied last, or empty
  int64_t PolicyVersion = 0;  // "policy_version"
  std::vector<std::string> Acked;  // "acked", left out when empty
  bool LongPoll = false;     // "long_poll"
  bool Paused = false;       // "paused"
  // "protection", left out when absent (an agent without a health record).
  std::optional<Protection> ProtectionHealth;
};
base::Json HeartbeatRequestToJson(const HeartbeatRequest& r);
// An error when a known key has the wrong type.
base::Result<HeartbeatRequest> DecodeHeartbeatRequest(const base::Json& value);

// A command of a heartbeat answer.
struct Command {
  std::string ID;       // "command_id"; an empty id is never acknowledged
  std::string Type;     // "type"
  std::string Payload;  // "payload": the raw JSON value as compact text; empty when absent
};

struct HeartbeatResponse {
  int64_t PolicyVersion = 0;
  std::string ConfigHash;
  std::vector<Command> Commands;
  bool Suspended = false;
  bool Paused = false;
  std::optional<bool> Active;
  bool Revoked = false;
  std::string Plan;

  // "active" when present, else none of suspended, paused and revoked.
  bool IsActive() const;
};
// "commands" is always written (an empty list as []); "active" only when
// set, "plan" only when not empty. A payload that is not valid JSON text
// is written as a JSON string holding it.
base::Json HeartbeatResponseToJson(const HeartbeatResponse& r);
// Reads a heartbeat answer; an error when a known key has the wrong type.
base::Result<HeartbeatResponse> DecodeHeartbeatResponse(const base::Json& value);

}  // namespace kestrom::wire
