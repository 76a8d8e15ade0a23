#include "ipc/records.h"

namespace kestrom::ipc {

using base::JsonReader;

Json ToJson(const Request& v) {
  Json j = Json::object();
  j["command"] = v.command;
  if (v.args) j["args"] = *v.args;
  return j;
}

Json ToJson(const Response& v) {
  Json j = Json::object();
  j["ok"] = v.ok;
  if (!v.error.empty()) j["error"] = v.error;
  if (v.data) j["data"] = *v.data;
  return j;
}

Json ToJson(const RecentBan& v) {
  Json j = Json::object();
  j["cidr"] = v.cidr;
  j["country"] = v.country;
  j["service"] = v.service;
  j["reason"] = v.reason;
  j["banned_at"] = v.banned_at;
  return j;
}

Json ToJson(const ProtectionPart& v) {
  Json j = Json::object();
  j["verdict"] = v.verdict;
  if (!v.reason.empty()) j["reason"] = v.reason;
  j["changed_at"] = v.changed_at;
  return j;
}

Json ToJson(const ProtectionSource& v) {
  Json j = Json::object();
  j["source"] = v.source;
  j["log"] = v.log;
  j["required"] = v.required;
  j["subscribed"] = v.subscribed;
  j["retrying_since"] = v.retrying_since;
  j["last_record_time"] = v.last_record_time;
  if (!v.last_error.empty()) j["last_error"] = v.last_error;
  return j;
}

Json ToJson(const Protection& v) {
  Json j = Json::object();
  j["protected"] = v.is_protected;
  j["state"] = v.state;
  j["warnings"] = v.warnings;
  j["detection"] = ToJson(v.detection);
  Json sources = Json::array();
  for (const ProtectionSource& s : v.sources) sources.push_back(ToJson(s));
  j["sources"] = std::move(sources);
  j["enforcement"] = ToJson(v.enforcement);
  j["auditing"] = ToJson(v.auditing);
  j["changed_at"] = v.changed_at;
  return j;
}

Json ToJson(const Status& v) {
  Json j = Json::object();
  j["state"] = v.state;
  j["plan"] = v.plan;
  j["server_online"] = v.server_online;
  j["rdp_port"] = base::OptionalList(v.rdp_port);
  j["banned_today"] = v.banned_today;
  j["banned_total"] = v.banned_total;
  j["banned_last_24h"] = v.banned_last_24h;
  j["attempts_total"] = v.attempts_total;
  j["attempts_last_24h"] = v.attempts_last_24h;
  j["paused"] = v.paused;
  j["agent_version"] = v.agent_version;
  Json recent = Json::array();
  for (const RecentBan& b : v.recent) recent.push_back(ToJson(b));
  j["recent"] = std::move(recent);
  if (!v.hourly.empty()) j["hourly"] = v.hourly;
  if (!v.update_available.empty()) j["update_available"] = v.update_available;
  j["enrolled"] = v.enrolled;
  j["ever_enrolled"] = v.ever_enrolled;
  j["enrollment_known"] = v.enrollment_known;
  j["server_rejected"] = v.server_rejected;
  if (v.protection) j["protection"] = ToJson(*v.protection);
  return j;
}

Json ToJson(const Settings& v) {
  Json j = Json::object();
  j["tray_autostart"] = v.tray_autostart;
  j["windows_notifications"] = v.windows_notifications;
  j["language"] = v.language;
  j["log_path"] = v.log_path;
  j["auto_restart_disabled"] = v.auto_restart_disabled;
  return j;
}

Json ToJson(const PolicyView& v) {
  Json j = Json::object();
  j["mode"] = v.mode;
  j["attempts"] = v.attempts;
  j["window_seconds"] = v.window_seconds;
  j["enrolled"] = v.enrolled;
  j["ever_enrolled"] = v.ever_enrolled;
  j["enrollment_known"] = v.enrollment_known;
  j["server_managed"] = v.server_managed;
  j["always_on"] = v.always_on;
  j["always_on_lockout_threshold"] = v.always_on_lockout_threshold;
  if (!v.always_on_accounts.empty()) j["always_on_accounts"] = v.always_on_accounts;
  return j;
}

Json ToJson(const PolicyEdit& v) {
  Json j = Json::object();
  j["mode"] = v.mode;
  j["attempts"] = v.attempts;
  j["window_seconds"] = v.window_seconds;
  if (v.always_on) j["always_on"] = *v.always_on;
  return j;
}

Json ToJson(const EnrollArgs& v) {
  Json j = Json::object();
  j["token"] = v.token;
  if (!v.server.empty()) j["server"] = v.server;
  return j;
}

Json ToJson(const EnrollResult& v) {
  Json j = Json::object();
  j["agent_id"] = v.agent_id;
  j["hostname"] = v.hostname;
  return j;
}

Json ToJson(const PauseArgs& v) { return Json::object({{"minutes", v.minutes}}); }

Json ToJson(const SetSettingArgs& v) {
  Json j = Json::object();
  j["key"] = v.key;
  j["value"] = v.value;
  return j;
}

Json ToJson(const ProtectIPArgs& v) { return Json::object({{"ip", v.ip}}); }

namespace {

// `j` belongs to the caller, who hands it over (rvalue overloads) or keeps
// it (const overloads): `take` says whether the raw value may be moved.
base::Error ReadRequest(const Json& j, Request& out, bool take) {
  JsonReader r(j);
  r.String("command", out.command);
  if (const Json* args = r.Raw("args")) {
    out.args = take ? std::move(const_cast<Json&>(*args)) : *args;
  }
  return r.error();
}

base::Error ReadResponse(const Json& j, Response& out, bool take) {
  JsonReader r(j);
  r.Bool("ok", out.ok);
  r.String("error", out.error);
  if (const Json* data = r.Raw("data")) {
    out.data = take ? std::move(const_cast<Json&>(*data)) : *data;
  }
  return r.error();
}

}  // namespace

base::Error FromJson(const Json& j, Request& out) { return ReadRequest(j, out, false); }
base::Error FromJson(Json&& j, Request& out) { return ReadRequest(j, out, true); }
base::Error FromJson(const Json& j, Response& out) { return ReadResponse(j, out, false); }
base::Error FromJson(Json&& j, Response& out) { return ReadResponse(j, out, true); }

base::Error FromJson(const Json& j, RecentBan& out) {
  JsonReader r(j);
  r.String("cidr", out.cidr);
  r.String("country", out.country);
  r.String("service", out.service);
  r.String("reason", out.reason);
  r.Int("banned_at", out.banned_at);
  return r.error();
}

base::Error FromJson(const Json& j, ProtectionPart& out) {
  JsonReader r(j);
  r.String("verdict", out.verdict);
  r.String("reason", out.reason);
  r.Int("changed_at", out.changed_at);
  return r.error();
}

base::Error FromJson(const Json& j, ProtectionSource& out) {
  JsonReader r(j);
  r.String("source", out.source);
  r.String("log", out.log);
  r.Bool("required", out.required);
  r.Bool("subscribed", out.subscribed);
  r.Int("retrying_since", out.retrying_since);
  r.Int("last_record_time", out.last_record_time);
  r.String("last_error", out.last_error);
  return r.error();
}

base::Error FromJson(const Json& j, Protection& out) {
  if (!j.is_object()) return base::Error::New("json: cannot read protection: not an object");
  JsonReader r(j);
  r.Bool("protected", out.is_protected);
  r.String("state", out.state);
  r.Int("changed_at", out.changed_at);
  base::Error err = r.error();
  auto keep = [&err](base::Error e) {
    if (err.ok()) err = std::move(e);
  };
  if (const Json* w = r.Raw("warnings"); w != nullptr && w->is_array()) {
    out.warnings.clear();
    for (const Json& line : *w) {
      if (out.warnings.size() >= kMaxProtectionItems) break;
      if (line.is_string()) out.warnings.push_back(line.get<std::string>());
    }
  }
  if (const Json* s = r.Raw("sources"); s != nullptr && s->is_array()) {
    out.sources.clear();
    for (const Json& item : *s) {
      if (out.sources.size() >= kMaxProtectionItems) break;
      ProtectionSource src;
      if (item.is_object()) keep(FromJson(item, src));
      out.sources.push_back(std::move(src));
    }
  }
  const std::pair<const char*, ProtectionPart*> parts[] = {
      {"detection", &out.detection}, {"enforcement", &out.enforcement}, {"auditing", &out.auditing}};
  for (const auto& [key, part] : parts) {
    if (const Json* p = r.Raw(key); p != nullptr && p->is_object()) keep(FromJson(*p, *part));
  }
  return err;
}

base::Error FromJson(const Json& j, Status& out) {
  JsonReader r(j);
  r.String("state", out.state);
  r.String("plan", out.plan);
  r.Bool("server_online", out.server_online);
  r.IntList("rdp_port", out.rdp_port);
  r.Int("banned_today", out.banned_today);
  r.Int("banned_total", out.banned_total);
  r.Int("banned_last_24h", out.banned_last_24h);
  r.Int("attempts_total", out.attempts_total);
  r.Int("attempts_last_24h", out.attempts_last_24h);
  r.Bool("paused", out.paused);
  r.String("agent_version", out.agent_version);
  base::Error err = r.error();
  if (const Json* recent = r.Raw("recent"); recent != nullptr && !recent->is_null()) {
    if (recent->is_array()) {
      out.recent.clear();
      for (const Json& item : *recent) {
        RecentBan b;
        base::Error e = FromJson(item, b);
        if (err.ok()) err = e;
        out.recent.push_back(std::move(b));
      }
    } else if (err.ok()) {
      err = base::Error::New("json: cannot read field \"recent\" as []RecentBan");
    }
  }
  JsonReader rest(j);
  std::optional<std::vector<int64_t>> hourly;
  rest.IntList("hourly", hourly);
  if (hourly) out.hourly = std::move(*hourly);
  rest.String("update_available", out.update_available);
  rest.Bool("enrolled", out.enrolled);
  rest.Bool("ever_enrolled", out.ever_enrolled);
  rest.Bool("enrollment_known", out.enrollment_known);
  rest.Bool("server_rejected", out.server_rejected);
  if (err.ok()) err = rest.error();
  if (const Json* p = rest.Raw("protection"); p != nullptr && p->is_object()) {
    Protection prot;
    base::Error e = FromJson(*p, prot);
    if (err.ok()) err = e;
    out.protection = std::move(prot);
  }
  return err;
}

base::Error FromJson(const Json& j, Settings& out) {
  JsonReader r(j);
  r.Bool("tray_autostart", out.tray_autostart);
  r.Bool("windows_notifications", out.windows_notifications);
  r.String("language", out.language);
  r.String("log_path", out.log_path);
  r.Bool("auto_restart_disabled", out.auto_restart_disabled);
  return r.error();
}

base::Error FromJson(const Json& j, PolicyView& out) {
  JsonReader r(j);
  r.String("mode", out.mode);
  r.Int("attempts", out.attempts);
  r.Int("window_seconds", out.window_seconds);
  r.Bool("enrolled", out.enrolled);
  r.Bool("ever_enrolled", out.ever_enrolled);
  r.Bool("enrollment_known", out.enrollment_known);
  r.Bool("server_managed", out.server_managed);
  r.Bool("always_on", out.always_on);
  r.Int("always_on_lockout_threshold", out.always_on_lockout_threshold);
  std::optional<std::vector<std::string>> accounts;
  r.StringList("always_on_accounts", accounts);
  if (accounts) out.always_on_accounts = std::move(*accounts);
  return r.error();
}

base::Error FromJson(const Json& j, PolicyEdit& out) {
  JsonReader r(j);
  r.String("mode", out.mode);
  r.Int("attempts", out.attempts);
  r.Int("window_seconds", out.window_seconds);
  // Absent and null both mean "keep the current value".
  if (const Json* v = r.Raw("always_on"); v != nullptr && !v->is_null()) {
    bool b = false;
    r.Bool("always_on", b);
    if (v->is_boolean()) out.always_on = b;
  }
  return r.error();
}

base::Error FromJson(const Json& j, EnrollArgs& out) {
  JsonReader r(j);
  r.String("token", out.token);
  r.String("server", out.server);
  return r.error();
}

base::Error FromJson(const Json& j, EnrollResult& out) {
  JsonReader r(j);
  r.String("agent_id", out.agent_id);
  r.String("hostname", out.hostname);
  return r.error();
}

base::Error FromJson(const Json& j, PauseArgs& out) {
  JsonReader r(j);
  r.Int("minutes", out.minutes);
  return r.error();
}

base::Error FromJson(const Json& j, SetSettingArgs& out) {
  JsonReader r(j);
  r.String("key", out.key);
  r.String("value", out.value);
  return r.error();
}

base::Error FromJson(const Json& j, ProtectIPArgs& out) {
  JsonReader r(j);
  r.String("ip", out.ip);
  return r.error();
}

std::string EncodeWire(const Json& value) { return base::EscapeHTML(base::DumpCompact(value)); }

}  // namespace kestrom::ipc
