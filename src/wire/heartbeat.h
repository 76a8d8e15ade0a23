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
