#include "wire/enrollment.h"

#include <utility>

#include "wire/service_ports.h"

namespace kestrom::wire {

base::Json EnrollRequestToJson(const EnrollRequest& r) {
  base::Json j = base::Json::object();
  j["token"] = r.Token;
  j["hostname"] = r.Hostname;
  j["os_version"] = r.OSVersion;
  j["arch"] = r.Arch;
  if (!r.AgentVersion.empty()) j["agent_version"] = r.AgentVersion;
  j["machine_fingerprint"] = r.MachineFP;
  j["service_ports"] = ServicePortsToJson(r.ServicePorts);
  if (!r.CSRPEM.empty()) j["csr_pem"] = r.CSRPEM;
  if (!r.AdminIP.empty()) j["admin_ip"] = r.AdminIP;
  if (!r.PreviousAgentID.empty()) j["previous_agent_id"] = r.PreviousAgentID;
  if (!r.PreviousAgentKey.empty()) j["previous_agent_key"] = r.PreviousAgentKey;
  return j;
}

base::Result<EnrollRequest> EnrollRequestFromJson(const base::Json& j) {
  EnrollRequest r;
  base::JsonReader reader(j);
  reader.String("token", r.Token);
  reader.String("hostname", r.Hostname);
  reader.String("os_version", r.OSVersion);
  reader.String("arch", r.Arch);
  reader.String("agent_version", r.AgentVersion);
  reader.String("machine_fingerprint", r.MachineFP);
  ReadServicePorts(reader, r.ServicePorts);
  reader.String("csr_pem", r.CSRPEM);
  reader.String("admin_ip", r.AdminIP);
  reader.String("previous_agent_id", r.PreviousAgentID);
  reader.String("previous_agent_key", r.PreviousAgentKey);
  if (!reader.error().ok()) return reader.error();
  return r;
}

base::Json EnrollResponseToJson(const EnrollResponse& r) {
  base::Json j = base::Json::object();
  j["agent_id"] = r.AgentID;
  j["agent_key"] = r.AgentKey;
  if (!r.CertPEM.empty()) j["cert_pem"] = r.CertPEM;
  j["policy"] = engine::PolicyToJson(r.Policy);
  j["server_pubkey"] = r.ServerPub;
  if (r.RestoreBans) j["restore_bans"] = *r.RestoreBans;
  return j;
}

base::Result<EnrollResponse> EnrollResponseFromJson(const base::Json& j) {
  EnrollResponse r;
  base::JsonReader reader(j);
  reader.String("agent_id", r.AgentID);
  reader.String("agent_key", r.AgentKey);
  reader.String("cert_pem", r.CertPEM);
  if (const base::Json* policy = reader.Raw("policy")) {
    base::Result<engine::Policy> p = engine::PolicyFromJson(*policy, &r.Policy);
    if (!p.ok()) return p.error();
    r.Policy = p.value();
  }
  reader.String("server_pubkey", r.ServerPub);
  reader.StringList("restore_bans", r.RestoreBans);
  if (!reader.error().ok()) return reader.error();
  return r;
}

}  // namespace kestrom::wire
