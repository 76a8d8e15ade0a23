#include "wire/events.h"

#include <utility>

#include "base/format.h"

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

namespace {
base::Result<EventItem> DecodeEventItem(const base::Json& entry);
}  // namespace

base::Result<EventBatch> DecodeEventBatch(const base::Json& value) {
  EventBatch b;
  base::JsonReader reader(value);
  reader.String("agent_id", b.AgentID);
  if (const base::Json* list = reader.Raw("events"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return base::Error::New("decode events: \"events\" is not a list");
    for (const auto& entry : *list) {
      if (!entry.is_object()) return base::Error::New("decode events: an event is not an object");
      auto e = DecodeEventItem(entry);
      if (!e.ok()) return e.error();
      b.Events.push_back(std::move(e.value()));
    }
  }
  if (!reader.error().ok()) return base::Error::Wrap("decode events", reader.error());
  return b;
}

namespace {

base::Result<EventItem> DecodeEventItem(const base::Json& entry) {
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
  return e;
}

// The SAX handler of DecodeEventBatchText. Depth counts the open arrays
// and objects: 1 inside the document's object, 2 inside "events", 3
// inside one event. An event's member that is an array or an object is
// kept as an empty one of its kind (so a known key of that type is still
// an error) and its contents skipped; so is every other top-level member.
class BatchReader {
 public:
  BatchReader(size_t max_events, EventBatch& out) : max_(max_events), out_(out) {}

  bool null() { return scalar(base::Json(nullptr)); }
  bool boolean(bool v) { return scalar(base::Json(v)); }
  bool number_integer(base::Json::number_integer_t v) { return scalar(base::Json(v)); }
  bool number_unsigned(base::Json::number_unsigned_t v) { return scalar(base::Json(v)); }
  bool number_float(base::Json::number_float_t v, const std::string&) {
    return scalar(base::Json(v));
  }
  bool string(std::string& v) { return scalar(base::Json(std::move(v))); }
  bool binary(base::Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (depth_ == 1) {
      top_key_ = std::move(k);
    } else if (depth_ == 3 && in_events_) {
      event_key_ = std::move(k);
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    return fail(std::string("invalid json: ") + ex.what());
  }

  const std::string& failure() const { return failure_; }
  bool too_many() const { return too_many_; }
  const base::Json& top() const { return top_; }

 private:
  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  bool scalar(base::Json v) {
    if (depth_ == 0) return fail("decode events: the upload is not an object");
    if (depth_ == 1) {
      if (top_key_ == "events") {
        if (!v.is_null()) return fail("decode events: \"events\" is not a list");
        return noteEvents();
      }
      top_[top_key_] = std::move(v);
      return true;
    }
    if (depth_ == 2 && in_events_) return fail("decode events: an event is not an object");
    if (depth_ == 3 && in_events_) event_[event_key_] = std::move(v);
    return true;
  }

  bool open(bool object) {
    if (depth_ >= base::kMaxJsonDepth) {
      return fail(base::Sprintf("invalid json: nested deeper than %d levels", base::kMaxJsonDepth));
    }
    if (depth_ == 0 && !object) return fail("decode events: the upload is not an object");
    if (depth_ == 1 && top_key_ == "events") {
      if (object) return fail("decode events: \"events\" is not a list");
      if (!noteEvents()) return false;
      in_events_ = true;
    } else if (depth_ == 2 && in_events_) {
      if (!object) return fail("decode events: an event is not an object");
      if (out_.Events.size() >= max_) {
        too_many_ = true;
        return fail(base::Sprintf("decode events: more than %d events", max_));
      }
      event_ = base::Json::object();
    } else if (depth_ == 3 && in_events_) {
      event_[event_key_] = object ? base::Json::object() : base::Json::array();
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && in_events_) {
      auto e = DecodeEventItem(event_);
      if (!e.ok()) return fail(e.error().message());
      out_.Events.push_back(std::move(e.value()));
    } else if (depth_ == 1 && in_events_) {
      in_events_ = false;
    }
    return true;
  }

  bool noteEvents() {
    if (seen_events_) return fail("decode events: \"events\" given twice");
    seen_events_ = true;
    return true;
  }

  const size_t max_;
  EventBatch& out_;
  size_t depth_ = 0;
  bool in_events_ = false;
  bool seen_events_ = false;
  bool too_many_ = false;
  std::string top_key_, event_key_, failure_;
  base::Json top_ = base::Json::object();
  base::Json event_;
};

}  // namespace

base::Result<EventBatch> DecodeEventBatchText(std::string_view text, size_t max_events,
                                              bool* too_many) {
  EventBatch b;
  BatchReader reader(max_events, b);
  bool ok = false;
  try {
    ok = base::Json::sax_parse(text.begin(), text.end(), &reader, base::Json::input_format_t::json,
                               true);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("invalid json: ") + e.what());
  }
  if (too_many != nullptr) *too_many = reader.too_many();
  if (!ok) {
    return base::Error::New(reader.failure().empty() ? "invalid json: parse error"
                                                     : reader.failure());
  }
  base::JsonReader top(reader.top());
  top.String("agent_id", b.AgentID);
  if (!top.error().ok()) return base::Error::Wrap("decode events", top.error());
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
