// The enrollment wire records: "/enroll/claim" exchanges a personalized
// installer's claim id for a token, "/enroll" turns a token and a
// description of the machine into an agent id, an agent key, the control
// plane's signing key, a policy and bans to restore.
//
// JSON: keys in the fields' order; on reading, absent keys leave a field
// empty, unknown keys are ignored, a value of the wrong type is an error.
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
#include "engine/policy.h"

namespace kestrom::wire {

struct ClaimRequest {
  std::string ClaimID;  // "claim_id"
};

struct ClaimResponse {
  std::string Token;  // "token"
};

struct EnrollRequest {
  std::string Token;         // "token", trimmed
  std::string Hostname;      // "hostname"; empty when unreadable
  std::string OSVersion;     // "os_version": always "windows"
  std::string Arch;          // "arch": always "amd64"
  std::string AgentVersion;  // "agent_version", left out when empty
  std::string MachineFP;     // "machine_fingerprint"
  // "service_ports": service name -> ports; never empty.
  std::map<std::string, std::vector<int64_t>> ServicePorts;
  std::string CSRPEM;   // "csr_pem", left out when empty (always empty)
  std::string AdminIP;  // "admin_ip", left out when empty
  // The agent this host ran as before and its key, left out when empty:
  // the proof that lets the enrollment replace (revoke) it. Without it, a
  // machine fingerprint the control plane knows gets a new agent beside
  // the old one.
  std::string PreviousAgentID;   // "previous_agent_id"
  std::string PreviousAgentKey;  // "previous_agent_key" (secret)
};
base::Json EnrollRequestToJson(const EnrollRequest& r);
base::Result<EnrollRequest> EnrollRequestFromJson(const base::Json& j);

struct EnrollResponse {
  std::string AgentID;   // "agent_id"
  std::string AgentKey;  // "agent_key" (secret)
  std::string CertPEM;   // "cert_pem", read and not used
  engine::Policy Policy;  // "policy"
  std::string ServerPub;  // "server_pubkey", hexadecimal
  std::optional<std::vector<std::string>> RestoreBans;  // "restore_bans"
};
// "cert_pem" left out when empty, "restore_bans" when never set.
base::Json EnrollResponseToJson(const EnrollResponse& r);
base::Result<EnrollResponse> EnrollResponseFromJson(const base::Json& j);

}  // namespace kestrom::wire
