#include "wire/events.h"

#include <utility>

namespace kestrom::wire {

base::Json EventItemToJson(const EventItem& e) {
  base::Json item = base::Json::object();
  item["uuid"] = e.UUID;
  item["ip"] = e.IP;
  if (!e.CIDR.empty()) item["cidr"] = e.CIDR;
  item["service"] = e.Service;
  item["reason"] = e.Reason;
  item["ts"] = e.TSUnix;
  if (e.Attempts != 0) item["attempts"] = e.Attempts;
  if (e.Repeat) item["repeat"] = true;
  return item;
}

base::Json EventBatchToJson(const EventBatch& b) {
  base::Json events = base::Json::array();
  for (const auto& e : b.Events) events.push_back(EventItemToJson(e));
  base::Json batch = base::Json::object();
  batch["agent_id"] = b.AgentID;
  batch["events"] = std::move(events);
  return batch;
}

base::Result<EventBatch> DecodeEventBatch(const base::Json& value) {
  EventBatch b;
  base::JsonReader reader(value);
  reader.String("agent_id", b.AgentID);
  if (const base::Json* list = reader.Raw("events"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return base::Error::New("decode events: \"events\" is not a list");
    for (const auto& entry : *list) {
      if (!entry.is_object()) return base::Error::New("decode events: an event is not an object");
      base::JsonReader r(entry);
      EventItem e;
      r.String("uuid", e.UUID);
      r.String("ip", e.IP);
      r.String("cidr", e.CIDR);
      r.String("service", e.Service);
      r.String("reason", e.Reason);
      r.Int("ts", e.TSUnix);
      r.Int("attempts", e.Attempts);
      r.Bool("repeat", e.Repeat);
      if (!r.error().ok()) return base::Error::Wrap("decode events", r.error());
      b.Events.push_back(std::move(e));
    }
  }
  if (!reader.error().ok()) return base::Error::Wrap("decode events", reader.error());
  return b;
}

base::Json EventBatchResponseToJson(const EventBatchResponse& r) {
  base::Json list = base::Json::array();
  for (const auto& ban : r.BanCIDRs) {
    base::Json b = base::Json::object();
    b["cidr"] = ban.CIDR;
    b["service"] = ban.Service;
    if (ban.ASN != 0) b["asn"] = ban.ASN;
    list.push_back(std::move(b));
  }
  base::Json j = base::Json::object();
  j["ban_cidrs"] = std::move(list);
  return j;
}

std::vector<CIDRBan> DecodeBanCIDRs(const base::Json& answer) {
  std::vector<CIDRBan> out;
  base::JsonReader reader(answer);
  const base::Json* list = reader.Raw("ban_cidrs");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    base::JsonReader e(entry);
    CIDRBan ban;
    e.String("cidr", ban.CIDR);
    e.String("service", ban.Service);
    uint64_t asn = 0;
    e.Uint("asn", asn);
    ban.ASN = static_cast<uint32_t>(asn);
    out.push_back(std::move(ban));
  }
  return out;
}

}  // namespace kestrom::wire
