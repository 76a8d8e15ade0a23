// The records exchanged over the control pipe and their JSON forms.
//
// Encoding writes the keys in the order the fields are declared, leaves out
// the keys marked "omitted when empty", and writes null for a list that was
// never set (std::nullopt) but [] for an empty one. Decoding is lenient:
// unknown keys are ignored, absent keys and null leave the field as it is,
// and a value of the wrong type is skipped; the first such mismatch is
// reported as the decoding error while the other fields are still read.
//
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrom::ipc {

using base::Json;

// Client to server. `args` is the command's argument object, left out of
// the JSON when absent.
struct Request {
  std::string command;
  std::optional<Json> args;
};

// Server to client. `error` is left out when empty, `data` when absent.
struct Response {
  bool ok = false;
  std::string error;
  std::optional<Json> data;
};

// One entry of Status::recent.
struct RecentBan {
  std::string cidr;
  std::string country;
  std::string service;
  std::string reason;
  int64_t banned_at = 0;
};

// One part of the protection health (detection, enforcement, auditing).
struct ProtectionPart {
  std::string verdict;  // "ok", "failed", "unknown", or empty before the first reading
  std::string reason;   // omitted when empty
  int64_t changed_at = 0;
};

// One event source's detection state.
struct ProtectionSource {
  std::string source;
  std::string log;
  bool required = false;
  bool subscribed = false;
  int64_t retrying_since = 0;
  int64_t last_record_time = 0;
  std::string last_error;  // omitted when empty
};

// The service's protection health: "protected" is true only when
// detection and enforcement both hold; each warning is one line for
// people, the most severe first. Decoding keeps at most
// kMaxProtectionItems warnings and sources.
struct Protection {
  bool is_protected = false;              // "protected"
  std::string state;                      // "protected", "not_enforced" or "not_detecting"
  std::vector<std::string> warnings;      // always a list
  ProtectionPart detection;
  std::vector<ProtectionSource> sources;  // always a list
  ProtectionPart enforcement;
  ProtectionPart auditing;
  int64_t changed_at = 0;
};
inline constexpr size_t kMaxProtectionItems = 64;

// The answer to "status".
struct Status {
  // "protected", "paused" or "offline"; "not_enforced" or "not_detecting"
  // when the protection health says the server is not protected.
  std::string state;
  std::string plan;
  bool server_online = false;
  std::optional<std::vector<int64_t>> rdp_port;  // null when none
  int64_t banned_today = 0;
  int64_t banned_total = 0;
  int64_t banned_last_24h = 0;
  int64_t attempts_total = 0;
  int64_t attempts_last_24h = 0;
  bool paused = false;
  std::string agent_version;
  std::vector<RecentBan> recent;  // always a list, [] when empty
  std::vector<int64_t> hourly;    // omitted when empty
  std::string update_available;   // omitted when empty
  bool enrolled = false;
  bool ever_enrolled = false;
  bool enrollment_known = false;
  bool server_rejected = false;
  // Omitted when absent (a service that keeps no health record); older
  // clients ignore it.
  std::optional<Protection> protection;
};

// The answer to "get_settings" and the content of the tray settings file.
struct Settings {
  bool tray_autostart = false;
  bool windows_notifications = false;
  std::string language;
  std::string log_path;
  bool auto_restart_disabled = false;
};

// The answer to "get_policy".
struct PolicyView {
  std::string mode;
  int64_t attempts = 0;
  int64_t window_seconds = 0;
  bool enrolled = false;
  bool ever_enrolled = false;
  bool enrollment_known = false;
  bool server_managed = false;
  bool always_on = false;
  int64_t always_on_lockout_threshold = 0;
  std::vector<std::string> always_on_accounts;  // omitted when empty
};

// The arguments of "set_policy": a zero value (absent for always_on) keeps
// the current value.
struct PolicyEdit {
  std::string mode;
  int64_t attempts = 0;
  int64_t window_seconds = 0;
  std::optional<bool> always_on;  // omitted when absent
};

// The arguments of "enroll". `server` is omitted when empty.
struct EnrollArgs {
  std::string token;
  std::string server;
};

// The answer to "enroll".
struct EnrollResult {
  std::string agent_id;
  std::string hostname;
};

// The argument records without a name of their own.
struct PauseArgs {
  int64_t minutes = 0;
};
struct SetSettingArgs {
  std::string key;
  std::string value;
};
struct ProtectIPArgs {
  std::string ip;
};

Json ToJson(const Request& v);
Json ToJson(const Response& v);
Json ToJson(const RecentBan& v);
Json ToJson(const ProtectionPart& v);
Json ToJson(const ProtectionSource& v);
Json ToJson(const Protection& v);
Json ToJson(const Status& v);
Json ToJson(const Settings& v);
Json ToJson(const PolicyView& v);
Json ToJson(const PolicyEdit& v);
Json ToJson(const EnrollArgs& v);
Json ToJson(const EnrollResult& v);
Json ToJson(const PauseArgs& v);
Json ToJson(const SetSettingArgs& v);
Json ToJson(const ProtectIPArgs& v);

// Each reads what it can into `out` (see the header comment) and returns
// the first mismatch, or "no error".
base::Error FromJson(const Json& j, Request& out);
base::Error FromJson(const Json& j, Response& out);
base::Error FromJson(const Json& j, RecentBan& out);
base::Error FromJson(const Json& j, ProtectionPart& out);
base::Error FromJson(const Json& j, ProtectionSource& out);
base::Error FromJson(const Json& j, Protection& out);
base::Error FromJson(const Json& j, Status& out);
base::Error FromJson(const Json& j, Settings& out);
base::Error FromJson(const Json& j, PolicyView& out);
base::Error FromJson(const Json& j, PolicyEdit& out);
base::Error FromJson(const Json& j, EnrollArgs& out);
base::Error FromJson(const Json& j, EnrollResult& out);
base::Error FromJson(const Json& j, PauseArgs& out);
base::Error FromJson(const Json& j, SetSettingArgs& out);
base::Error FromJson(const Json& j, ProtectIPArgs& out);

// The same, moving "args" and "data" out of `j` instead of copying them
// (they may be large, and a decoded message is not needed afterwards).
base::Error FromJson(Json&& j, Request& out);
base::Error FromJson(Json&& j, Response& out);

// The wire text of a value: compact JSON with '<', '>' and '&' escaped as
// \u003c, \u003e and \u0026, without the line feed.
std::string EncodeWire(const Json& value);

}  // namespace kestrom::ipc
