#include "wire/heartbeat.h"

#include <utility>

#include "wire/service_ports.h"

namespace kestrom::wire {

namespace {

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string clipUtf8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

base::Json ProtectionToJson(const Protection& p) {
  base::Json j = base::Json::object();
  j["protected"] = p.Protected;
  j["state"] = p.State;
  j["warnings"] = p.Warnings;
  j["changed_at"] = p.ChangedAt;
  return j;
}

base::Result<Protection> DecodeProtection(const base::Json& value) {
  if (!value.is_object()) return base::Error::New("decode protection: not an object");
  Protection p;
  base::JsonReader reader(value);
  reader.Bool("protected", p.Protected);
  reader.String("state", p.State);
  reader.Int("changed_at", p.ChangedAt);
  std::optional<std::vector<std::string>> warnings;
  reader.StringList("warnings", warnings);
  if (!reader.error().ok()) return base::Error::Wrap("decode protection", reader.error());
  p.State = clipUtf8(std::move(p.State), 32);
  if (warnings) {
    for (std::string& w : *warnings) {
      if (p.Warnings.size() >= kMaxProtectionWarnings) break;
      p.Warnings.push_back(clipUtf8(std::move(w), kMaxProtectionLineBytes));
    }
  }
  return p;
}

base::Json HeartbeatRequestToJson(const HeartbeatRequest& r) {
  base::Json req = base::Json::object();
  req["agent_id"] = r.AgentID;
  req["agent_version"] = r.AgentVersion;
  req["health"] = r.Health;
  req["service_ports"] = ServicePortsToJson(r.ServicePorts);
  req["config_hash"] = r.ConfigHash;
  req["policy_version"] = r.PolicyVersion;
  if (!r.Acked.empty()) req["acked"] = r.Acked;
  req["long_poll"] = r.LongPoll;
  req["paused"] = r.Paused;
  if (r.ProtectionHealth) req["protection"] = ProtectionToJson(*r.ProtectionHealth);
  return req;
}

base::Result<HeartbeatRequest> DecodeHeartbeatRequest(const base::Json& value) {
  HeartbeatRequest r;
  base::JsonReader reader(value);
  reader.String("agent_id", r.AgentID);
  reader.String("agent_version", r.AgentVersion);
  reader.String("health", r.Health);
  ReadServicePorts(reader, r.ServicePorts);
  reader.String("config_hash", r.ConfigHash);
  reader.Int("policy_version", r.PolicyVersion);
  std::optional<std::vector<std::string>> acked;
  reader.StringList("acked", acked);
  if (acked) r.Acked = std::move(*acked);
  reader.Bool("long_poll", r.LongPoll);
  reader.Bool("paused", r.Paused);
  if (!reader.error().ok()) return base::Error::Wrap("decode heartbeat", reader.error());
  if (const base::Json* p = reader.Raw("protection"); p != nullptr && !p->is_null()) {
    base::Result<Protection> prot = DecodeProtection(*p);
    if (!prot.ok()) return base::Error::Wrap("decode heartbeat", prot.error());
    r.ProtectionHealth = std::move(*prot);
  }
  return r;
}

bool HeartbeatResponse::IsActive() const {
  if (Active.has_value()) return *Active;
  return !Suspended && !Paused && !Revoked;
}

base::Json HeartbeatResponseToJson(const HeartbeatResponse& r) {
  base::Json j = base::Json::object();
  j["policy_version"] = r.PolicyVersion;
  j["config_hash"] = r.ConfigHash;
  base::Json commands = base::Json::array();
  for (const Command& c : r.Commands) {
    base::Json cmd = base::Json::object();
    cmd["command_id"] = c.ID;
    cmd["type"] = c.Type;
    if (!c.Payload.empty()) {
      base::Result<base::Json> payload = base::ParseJson(c.Payload);
      cmd["payload"] = payload.ok() ? payload.value() : base::Json(c.Payload);
    }
    commands.push_back(std::move(cmd));
  }
  j["commands"] = std::move(commands);
  j["suspended"] = r.Suspended;
  j["paused"] = r.Paused;
  if (r.Active.has_value()) j["active"] = *r.Active;
  j["revoked"] = r.Revoked;
  if (!r.Plan.empty()) j["plan"] = r.Plan;
  return j;
}

base::Result<HeartbeatResponse> DecodeHeartbeatResponse(const base::Json& value) {
  HeartbeatResponse r;
  base::JsonReader reader(value);
  reader.Int("policy_version", r.PolicyVersion);
  reader.String("config_hash", r.ConfigHash);
  if (const base::Json* list = reader.Raw("commands"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      reader.Fail("commands", "array");
    } else {
      for (const auto& entry : *list) {
        if (entry.is_null()) {
          // A null element decodes as an empty command (no id, no type),
          // like any other null value; the protector ignores it.
          r.Commands.push_back(Command{});
          continue;
        }
        if (!entry.is_object()) {
          reader.Fail("commands", "array of objects");
          continue;
        }
        base::JsonReader c(entry);
        Command cmd;
        c.String("command_id", cmd.ID);
        c.String("type", cmd.Type);
        if (const base::Json* payload = c.Raw("payload"); payload != nullptr) {
          cmd.Payload = base::DumpCompact(*payload);
        }
        if (!c.error().ok()) reader.Fail("commands", c.error().message());
        r.Commands.push_back(std::move(cmd));
      }
    }
  }
  reader.Bool("suspended", r.Suspended);
  reader.Bool("paused", r.Paused);
  if (const base::Json* active = reader.Raw("active"); active != nullptr && !active->is_null()) {
    bool a = false;
    reader.Bool("active", a);
    if (active->is_boolean()) r.Active = a;
  }
  reader.Bool("revoked", r.Revoked);
  reader.String("plan", r.Plan);
  if (!reader.error().ok()) return base::Error::Wrap("decode heartbeat answer", reader.error());
  return r;
}

}  // namespace kestrom::wire
