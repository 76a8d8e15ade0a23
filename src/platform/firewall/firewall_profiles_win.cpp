// The firewall's state through INetFwPolicy2 and the service manager.
#include <windows.h>
#include <objbase.h>
#include <netfw.h>

#include "platform/firewall/firewall_profiles.h"
#include "platform/service/service.h"
#include "platform/service/service_control.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Initialises COM for this thread unless it already is (in any model), and
// undoes only its own initialisation. The service's tick thread has no COM
// of its own; the multithreaded model needs no message loop.
class comScope {
 public:
  comScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE must be balanced too; RPC_E_CHANGED_MODE means the thread
    // already has COM in the other model, which serves as well.
    owned_ = SUCCEEDED(hr);
  }
  comScope(const comScope&) = delete;
  comScope& operator=(const comScope&) = delete;
  ~comScope() {
    if (owned_) CoUninitialize();
  }

 private:
  bool owned_ = false;
};

// The identifiers of the firewall policy object and its interface, from
// Microsoft's netfw.idl (spelled out, so no GUID library is needed).
const CLSID kClsidNetFwPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac,
                                  {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
const IID kIidINetFwPolicy2 = {0x98325047, 0xc671, 0x4174,
                               {0x8d, 0x81, 0xde, 0xfc, 0xd3, 0xf0, 0x31, 0x86}};

base::Error hrError(std::string_view step, HRESULT hr) {
  return win::SysError(step, static_cast<DWORD>(hr));
}

FirewallServiceState serviceState() {
  // "MpsSvc" is the Windows Defender Firewall service on every release
  // since Vista; the rules are enforced by the kernel only while it runs.
  ServiceQuery q = QueryServiceState("MpsSvc");
  if (!q.manager) return FirewallServiceState::kUnknown;
  if (!q.installed) {
    return IsServiceNotFound(q.error) ? FirewallServiceState::kAbsent
                                      : FirewallServiceState::kUnknown;
  }
  return q.state == kServiceRunning ? FirewallServiceState::kRunning
                                    : FirewallServiceState::kNotRunning;
}

}  // namespace

void SetFirewallStandInDir(std::string) {}

FirewallProfiles ReadFirewallProfiles() {
  FirewallProfiles out;
  out.service = serviceState();

  comScope com;
  INetFwPolicy2* policy = nullptr;
  HRESULT hr = CoCreateInstance(kClsidNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                kIidINetFwPolicy2, reinterpret_cast<void**>(&policy));
  if (FAILED(hr) || policy == nullptr) {
    out.error = hrError("create firewall policy", hr);
    return out;
  }
  struct releaser {
    INetFwPolicy2* p;
    ~releaser() { p->Release(); }
  } release{policy};

  LONG current = 0;
  hr = policy->get_CurrentProfileTypes(&current);
  if (FAILED(hr)) {
    out.error = hrError("read current firewall profiles", hr);
    return out;
  }
  const struct {
    const char* name;
    NET_FW_PROFILE_TYPE2 type;
  } kinds[] = {{"Domain", NET_FW_PROFILE2_DOMAIN},
               {"Private", NET_FW_PROFILE2_PRIVATE},
               {"Public", NET_FW_PROFILE2_PUBLIC}};
  for (const auto& k : kinds) {
    VARIANT_BOOL on = VARIANT_FALSE;
    hr = policy->get_FirewallEnabled(k.type, &on);
    if (FAILED(hr)) {
      out.error = hrError(std::string("read firewall state of the ") + k.name + " profile", hr);
      out.profiles.clear();
      return out;
    }
    out.profiles.push_back(
        FirewallProfile{k.name, (current & static_cast<LONG>(k.type)) != 0, on != VARIANT_FALSE});
  }
  NET_FW_MODIFY_STATE modify = NET_FW_MODIFY_STATE_OK;
  hr = policy->get_LocalPolicyModifyState(&modify);
  if (FAILED(hr)) {
    out.error = hrError("read local firewall policy state", hr);
    out.profiles.clear();
    return out;
  }
  switch (modify) {
    case NET_FW_MODIFY_STATE_GP_OVERRIDE:
      out.local_policy = LocalPolicyState::kGroupPolicyOverride;
      break;
    case NET_FW_MODIFY_STATE_INBOUND_BLOCKED:
      out.local_policy = LocalPolicyState::kInboundBlocked;
      break;
    default:
      out.local_policy = LocalPolicyState::kOk;
      break;
  }
  return out;
}

}  // namespace kestrom::platform
