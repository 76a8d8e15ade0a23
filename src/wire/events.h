// The event upload's wire records: the batch an agent posts, gzip
// compressed, to "/v1/events", and the answer carrying range bans back.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrom::wire {

struct EventItem {
  std::string UUID;     // "uuid": 32 lower-case hexadecimal digits
  std::string IP;       // "ip" (always written; empty for a repeat)
  std::string CIDR;     // "cidr", left out when empty
  std::string Service;  // "service"
  std::string Reason;   // "reason"
  int64_t TSUnix = 0;   // "ts"
  int64_t Attempts = 0;  // "attempts", left out when 0
  bool Repeat = false;   // "repeat", left out when false
};
base::Json EventItemToJson(const EventItem& e);

struct EventBatch {
  std::string AgentID;  // "agent_id"
  std::vector<EventItem> Events;  // "events"
};
base::Json EventBatchToJson(const EventBatch& b);
// An error when a known key has the wrong type or an event is not an
// object.
base::Result<EventBatch> DecodeEventBatch(const base::Json& value);

// Decodes an upload's JSON text as it is read, without building the
// document: each event is decoded when its object closes, and nothing of
// a value the batch does not use is kept. Parsing stops at the first event
// beyond `max_events` (*too_many is then set and an error returned), at
// nesting deeper than base::kMaxJsonDepth, and at anything
// DecodeEventBatch refuses; it accepts what DecodeEventBatch of
// base::ParseJson(text) accepts, except a second "events" key.
base::Result<EventBatch> DecodeEventBatchText(std::string_view text, size_t max_events,
                                              bool* too_many);

// One range ban of an upload answer.
struct CIDRBan {
  std::string CIDR;     // "cidr"
  std::string Service;  // "service"
  uint32_t ASN = 0;     // "asn", left out when 0; read and not used
};

struct EventBatchResponse {
  std::vector<CIDRBan> BanCIDRs;  // "ban_cidrs"
};
base::Json EventBatchResponseToJson(const EventBatchResponse& r);
// Reads the "ban_cidrs" of an upload answer. Entries that are not objects
// are skipped; a missing or null list gives none.
std::vector<CIDRBan> DecodeBanCIDRs(const base::Json& answer);

}  // namespace kestrom::wire
