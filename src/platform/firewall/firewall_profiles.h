// What decides whether the firewall rules the agent writes take effect:
// which network profiles are current, whether the firewall is on in each,
// whether rules from the local store are applied at all (Group Policy may
// ignore them) and whether the firewall service runs. A block rule that is
// written but not enforced protects nothing, so the agent reads this at
// start and on every periodic tick.
//
// Windows: the firewall's COM interface INetFwPolicy2 (CurrentProfileTypes,
// FirewallEnabled per profile, LocalPolicyModifyState for the current
// profiles) and the service manager's state of the firewall service
// "MpsSvc". COM is initialised for the calling thread for the duration of
// the call (or used as the thread already has it).
//
// POSIX stand-in: the machine's answer is the file "firewall.json" in the
// stand-in folder, for example
//   {"service":"running","current":["public"],
//    "enabled":{"domain":true,"private":true,"public":false},
//    "local_policy":"ok"}
// "service" is "running", "stopped" or "absent"; "local_policy" is "ok",
// "gp_override" or "inbound_blocked" (LocalPolicyModifyState's three
// values); "error" (a text), when present, makes the read fail with it, as
// a firewall that cannot be asked does. A missing file is a healthy
// firewall (service running, every profile on, the Domain profile
// current, local rules applied); a file that does not parse is a read
// error.
//
// Thread-safety: ReadFirewallProfiles may be called from any thread; the
// stand-in folder is set once before use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// One network profile of the firewall, in the order Domain, Private, Public.
struct FirewallProfile {
  std::string name;      // "Domain", "Private" or "Public"
  bool current = false;  // a connected network uses this profile now
  bool enabled = false;  // the firewall is on for this profile
};

// LocalPolicyModifyState for the current profiles.
enum class LocalPolicyState {
  kOk,              // local rules are applied
  kGroupPolicyOverride,  // Group Policy ignores local rules (local merge off)
  kInboundBlocked,  // every inbound connection is blocked (local rules moot)
};

// The firewall service's state as the service manager reports it.
enum class FirewallServiceState {
  kRunning,
  kNotRunning,  // installed, in any state but running
  kAbsent,      // no service of that name (never so on a real server)
  kUnknown,     // the service manager could not be asked
};

struct FirewallProfiles {
  FirewallServiceState service = FirewallServiceState::kUnknown;
  // Why the profiles could not be read ("<step>: <system text>"); the
  // fields below are then left empty or at their defaults. The service
  // state is read either way.
  base::Error error;
  std::vector<FirewallProfile> profiles;  // Domain, Private, Public
  LocalPolicyState local_policy = LocalPolicyState::kOk;
};

// Reads the firewall's state (see the header comment). Blocks for as long
// as the COM calls take (local calls to the firewall service).
FirewallProfiles ReadFirewallProfiles();

// The stand-in's folder (default "/var/lib/brakmor/standin"); ignored on
// Windows.
void SetFirewallStandInDir(std::string dir);

}  // namespace kestrom::platform
