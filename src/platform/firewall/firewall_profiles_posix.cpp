// Stand-in: the firewall's state read from "firewall.json" (see
// firewall_profiles.h).
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "platform/files/paths.h"
#include "platform/firewall/firewall_profiles.h"

namespace kestrom::platform {

namespace {

std::mutex mu;
std::string stand_in_dir = "/var/lib/brakmor/standin";  // Guarded by mu.

// A larger file is not a firewall's state; it is refused unread.
constexpr std::streamoff kMaxFileBytes = 64 * 1024;

const char* const kProfileNames[] = {"Domain", "Private", "Public"};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

FirewallProfiles Healthy() {
  FirewallProfiles out;
  out.service = FirewallServiceState::kRunning;
  for (const char* name : kProfileNames) {
    out.profiles.push_back(FirewallProfile{name, std::string(name) == "Domain", true});
  }
  return out;
}

}  // namespace

void SetFirewallStandInDir(std::string dir) {
  std::lock_guard<std::mutex> lock(mu);
  stand_in_dir = std::move(dir);
}

FirewallProfiles ReadFirewallProfiles() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu);
    path = JoinPath(stand_in_dir, "firewall.json");
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return Healthy();
  FirewallProfiles out;
  f.seekg(0, std::ios::end);
  if (f.tellg() > kMaxFileBytes) {
    out.error = base::Errorf("read firewall profiles: %s is too large", path);
    return out;
  }
  f.seekg(0);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  base::Result<base::Json> parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) {
    out.error = base::Errorf("read firewall profiles: %s is not a firewall state", path);
    return out;
  }
  const base::Json& j = *parsed;
  auto text_of = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string service = text_of("service");
  if (service.empty() || service == "running") {
    out.service = FirewallServiceState::kRunning;
  } else if (service == "absent") {
    out.service = FirewallServiceState::kAbsent;
  } else if (service == "unknown") {
    out.service = FirewallServiceState::kUnknown;
  } else {
    out.service = FirewallServiceState::kNotRunning;
  }
  if (auto err = text_of("error"); !err.empty()) {
    out.error = base::Errorf("read firewall profiles: %s", err);
    return out;
  }
  std::vector<std::string> current = {"domain"};
  if (auto it = j.find("current"); it != j.end() && it->is_array()) {
    current.clear();
    for (const base::Json& c : *it) {
      if (c.is_string()) current.push_back(Lower(c.get<std::string>()));
    }
  }
  const base::Json* enabled = nullptr;
  if (auto it = j.find("enabled"); it != j.end() && it->is_object()) enabled = &*it;
  for (const char* name : kProfileNames) {
    FirewallProfile p{name, false, true};
    const std::string key = Lower(name);
    for (const std::string& c : current) p.current = p.current || c == key;
    if (enabled != nullptr) {
      if (auto it = enabled->find(key); it != enabled->end() && it->is_boolean()) {
        p.enabled = it->get<bool>();
      }
    }
    out.profiles.push_back(p);
  }
  const std::string local = text_of("local_policy");
  if (local == "gp_override") out.local_policy = LocalPolicyState::kGroupPolicyOverride;
  if (local == "inbound_blocked") out.local_policy = LocalPolicyState::kInboundBlocked;
  return out;
}

}  // namespace kestrom::platform
