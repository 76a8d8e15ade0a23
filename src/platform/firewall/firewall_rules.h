// The Windows Firewall's rule collection, written and read in process: no
// netsh or PowerShell launch, no output to parse, no command-line limit.
//
// Windows: the firewall's COM interface (INetFwPolicy2 -> INetFwRules ->
// INetFwRule, the NetFwPolicy2 and NetFwRule classes of hnetcfg.dll /
// FirewallAPI.dll). A session initialises COM on the thread that opens it
// (multithreaded apartment) and holds one policy object and its rule
// collection until it is destroyed; every interface it obtains is released
// before the call returns. Each property change of a live rule is committed
// and validated by Windows at once: a rule whose addresses change never
// disappears. Failures are translated where they occur into errors reading
// "firewall com: <operation> <rule name>: 0x<HRESULT> <system text>",
// with the HRESULT kept (FirewallComCode).
//
// POSIX stand-in: the rules live in the same file store as the stand-in
// netsh and PowerShell programs (src/testing/fakefw: the path in the
// environment variable KESTROM_FAKEFW_STATE, "fakefw-state.tsv" in the
// working directory when unset), so a rule written here is what the
// stand-in tools list, and the other way round. It answers as Windows
// does: Add accepts a second rule of a name (Windows keeps both), Remove
// of a missing name succeeds, a change of a missing rule fails with
// 0x80070002; text its file cannot hold (tabs, line breaks) is refused
// with 0x80070057. Beside the store, "<store>.com-fail" (lines "<operation>
// <hresult in hex>"; operations open, list, add, put_RemoteAddresses,
// remove) makes operations fail with that code, and "<store>.delay-ms"
// makes each operation slow, like the stand-in tools.
//
// Thread-safety: OpenFirewallRules may be called from any thread. A session
// belongs to the thread that opened it: use and destroy it there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// One firewall rule as the agent writes and reads it.
struct FirewallRule {
  std::string name;
  std::string description;
  bool inbound = true;   // NET_FW_RULE_DIR_IN, else out
  bool block = true;     // NET_FW_ACTION_BLOCK, else allow
  int64_t protocol = 6;  // IP protocol number (6: TCP)
  std::string local_ports;
  // Comma-separated, as the firewall reports them: Windows shows an IPv4
  // range with a dotted mask ("192.0.2.0/255.255.255.0") and a single
  // address as "/255.255.255.255"; "*" is any address.
  std::string remote_addresses;
  bool enabled = true;

  bool operator==(const FirewallRule&) const = default;
};

class FirewallRules {
 public:
  virtual ~FirewallRules() = default;

  // Every rule whose name begins with `name_prefix` (exact, case-sensitive),
  // in the order the firewall enumerates them.
  virtual base::Result<std::vector<FirewallRule>> List(std::string_view name_prefix) = 0;

  // Adds a new rule with every property set before it is added.
  virtual base::Error Add(const FirewallRule& rule) = 0;

  // Replaces the remote addresses of the rule named `name` (the first of
  // that name) in place: one property change of the live rule.
  virtual base::Error SetRemoteAddresses(const std::string& name,
                                         const std::string& addresses) = 0;

  // Removes the rule named `name`; a missing name is no error.
  virtual base::Error Remove(const std::string& name) = 0;
};

// Opens a session on the system's firewall rules (see above). Blocks while
// the firewall service answers.
base::Result<std::unique_ptr<FirewallRules>> OpenFirewallRules();

// The stand-in (both builds; the POSIX build's OpenFirewallRules and the
// test suite's hnetcfg.dll use it): sessions on the file store at `store`,
// behaving as described above.
base::Result<std::unique_ptr<FirewallRules>> OpenStoreFirewallRules(const std::string& store);
// The store's path: KESTROM_FAKEFW_STATE from the process environment, or
// "fakefw-state.tsv" in the working directory.
std::string FirewallStorePath();

// The firewall profile state the stand-in reports (INetFwPolicy2's
// CurrentProfileTypes, FirewallEnabled per profile, LocalPolicyModifyState),
// read from "<store>.profiles": lines "CurrentProfileTypes <bits>",
// "FirewallEnabled <profile bits> 0|1", "LocalPolicyModifyState <n>".
// Without the file: the domain profile current, every profile enabled,
// local policy in force (0).
struct FirewallStoreProfiles {
  int32_t current_profile_types = 1;  // NET_FW_PROFILE2_DOMAIN
  bool enabled[3] = {true, true, true};  // domain, private, public
  int32_t local_policy_modify_state = 0;  // NET_FW_MODIFY_STATE_OK
};
FirewallStoreProfiles StoreProfiles(const std::string& store);

// The HRESULT behind an error of this facility (through any wrapping), or 0.
uint32_t FirewallComCode(const base::Error& err);

// HRESULTs the callers tell apart.
inline constexpr uint32_t kComAccessDenied = 0x80070005;      // E_ACCESSDENIED
inline constexpr uint32_t kComClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG
inline constexpr uint32_t kComNotFound = 0x80070002;          // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
inline constexpr uint32_t kComServiceNotActive = 0x80070426;  // HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE)
inline constexpr uint32_t kComServiceDisabled = 0x80070422;   // HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED)
inline constexpr uint32_t kComRpcUnavailable = 0x800706BA;    // RPC_S_SERVER_UNAVAILABLE
inline constexpr uint32_t kComEndpointMissing = 0x800706D9;   // EPT_S_NOT_REGISTERED

// The error "firewall com: <what>: 0x<code> <text>" carrying `code`.
base::Error FirewallComError(std::string_view what, uint32_t code, std::string_view text = {});

}  // namespace kestrom::platform
