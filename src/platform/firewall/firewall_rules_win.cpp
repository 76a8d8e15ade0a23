// The rule collection through the Windows Firewall's COM interface.
//
// hnetcfg.dll (FirewallAPI.dll behind it on current Windows) is an
// in-process server marked "Both": it works in a multithreaded apartment,
// so each session joins the MTA on its thread and leaves it when destroyed
// (a thread already in a single-threaded apartment keeps it: the calls
// work there too). Every interface pointer is held by a ComPtr and released
// on every path; every BSTR by a Bstr.
#include <windows.h>
#include <initguid.h>  // the class and interface ids of netfw.h, defined here
#include <oleauto.h>
#include <netfw.h>

#include <memory>
#include <utility>

#include "platform/firewall/firewall_rules.h"
#include "platform/win_util.h"

namespace kestrom::platform {
namespace {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) {
    std::wstring w = win::Widen(utf8);
    b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }
  BSTR* out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::string str() const { return b_ ? win::Narrow(std::wstring_view(b_, SysStringLen(b_))) : ""; }
  // A string the allocation failed for.
  bool failed(std::string_view wanted) const { return b_ == nullptr && !wanted.empty(); }

 private:
  BSTR b_ = nullptr;
};

base::Error ComError(std::string_view what, HRESULT hr) {
  const auto code = static_cast<uint32_t>(hr);
  return FirewallComError(what, code, win::ErrorText(static_cast<DWORD>(code)));
}

base::Error OutOfMemory(std::string_view what) {
  return ComError(what, E_OUTOFMEMORY);
}

// One rule's properties read through its interface.
base::Result<FirewallRule> ReadRule(INetFwRule* rule) {
  FirewallRule out;
  Bstr name, desc, ports, remote;
  NET_FW_RULE_DIRECTION dir = NET_FW_RULE_DIR_IN;
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  LONG protocol = 0;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  HRESULT hr = rule->get_Name(name.out());
  if (FAILED(hr)) return ComError("get Name", hr);
  out.name = name.str();
  if (FAILED(hr = rule->get_Description(desc.out()))) return ComError("get Description " + out.name, hr);
  if (FAILED(hr = rule->get_Direction(&dir))) return ComError("get Direction " + out.name, hr);
  if (FAILED(hr = rule->get_Action(&action))) return ComError("get Action " + out.name, hr);
  if (FAILED(hr = rule->get_Protocol(&protocol))) return ComError("get Protocol " + out.name, hr);
  if (FAILED(hr = rule->get_LocalPorts(ports.out()))) return ComError("get LocalPorts " + out.name, hr);
  if (FAILED(hr = rule->get_RemoteAddresses(remote.out()))) {
    return ComError("get RemoteAddresses " + out.name, hr);
  }
  if (FAILED(hr = rule->get_Enabled(&enabled))) return ComError("get Enabled " + out.name, hr);
  out.description = desc.str();
  out.inbound = dir == NET_FW_RULE_DIR_IN;
  out.block = action == NET_FW_ACTION_BLOCK;
  out.protocol = protocol;
  out.local_ports = ports.str();
  out.remote_addresses = remote.str();
  out.enabled = enabled != VARIANT_FALSE;
  return out;
}

class ComRules : public FirewallRules {
 public:
  ComRules(bool uninitialize, ComPtr<INetFwPolicy2> policy, ComPtr<INetFwRules> rules)
      : uninitialize_(uninitialize), policy_(std::move(policy)), rules_(std::move(rules)) {}

  ~ComRules() override {
    rules_.reset();
    policy_.reset();
    if (uninitialize_) CoUninitialize();
  }

  base::Result<std::vector<FirewallRule>> List(std::string_view name_prefix) override {
    ComPtr<IUnknown> unknown;
    HRESULT hr = rules_->get__NewEnum(unknown.out());
    if (FAILED(hr)) return ComError("Rules._NewEnum", hr);
    ComPtr<IEnumVARIANT> items;
    hr = unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(items.out()));
    if (FAILED(hr)) return ComError("Rules._NewEnum IEnumVARIANT", hr);
    std::vector<FirewallRule> out;
    const std::wstring prefix = win::Widen(name_prefix);
    while (true) {
      VARIANT v;
      VariantInit(&v);
      ULONG fetched = 0;
      hr = items->Next(1, &v, &fetched);
      if (FAILED(hr)) return ComError("Rules enumerate", hr);
      if (hr == S_FALSE || fetched == 0) break;
      ComPtr<INetFwRule> rule;
      HRESULT qi = E_NOINTERFACE;
      if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal != nullptr) {
        qi = v.punkVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(rule.out()));
      }
      VariantClear(&v);
      if (FAILED(qi)) continue;  // not a rule: nothing of ours
      // The name first: most of the machine's rules are not ours, and
      // reading all of their properties would cost most of the walk.
      Bstr name;
      hr = rule->get_Name(name.out());
      if (FAILED(hr)) return ComError("get Name", hr);
      const UINT len = name.get() ? SysStringLen(name.get()) : 0;
      if (len < prefix.size() ||
          std::wstring_view(name.get(), prefix.size()) != std::wstring_view(prefix)) {
        continue;
      }
      base::Result<FirewallRule> read = ReadRule(rule.get());
      if (!read.ok()) return read.error();
      out.push_back(std::move(read.value()));
    }
    return out;
  }

  base::Error Add(const FirewallRule& wanted) override {
    const std::string what = wanted.name;
    ComPtr<INetFwRule> rule;
    HRESULT hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                  reinterpret_cast<void**>(rule.out()));
    if (FAILED(hr)) return ComError("CoCreateInstance NetFwRule " + what, hr);
    Bstr name(wanted.name), desc(wanted.description), ports(wanted.local_ports),
        remote(wanted.remote_addresses.empty() ? "*" : wanted.remote_addresses);
    if (name.failed(wanted.name) || desc.failed(wanted.description) ||
        ports.failed(wanted.local_ports) || remote.get() == nullptr) {
      return OutOfMemory("Rules.Add " + what);
    }
    // Every property before the rule is added: Windows validates and
    // commits a rule as a whole when it joins the collection, so no
    // half-made rule is ever enforced. The protocol goes before the ports,
    // which Windows accepts only for TCP and UDP.
    if (FAILED(hr = rule->put_Name(name.get()))) return ComError("put Name " + what, hr);
    if (FAILED(hr = rule->put_Description(desc.get()))) return ComError("put Description " + what, hr);
    if (FAILED(hr = rule->put_Direction(wanted.inbound ? NET_FW_RULE_DIR_IN
                                                       : NET_FW_RULE_DIR_OUT))) {
      return ComError("put Direction " + what, hr);
    }
    if (FAILED(hr = rule->put_Action(wanted.block ? NET_FW_ACTION_BLOCK : NET_FW_ACTION_ALLOW))) {
      return ComError("put Action " + what, hr);
    }
    if (FAILED(hr = rule->put_Protocol(static_cast<LONG>(wanted.protocol)))) {
      return ComError("put Protocol " + what, hr);
    }
    if (!wanted.local_ports.empty() && FAILED(hr = rule->put_LocalPorts(ports.get()))) {
      return ComError("put LocalPorts " + what, hr);
    }
    if (FAILED(hr = rule->put_RemoteAddresses(remote.get()))) {
      return ComError("put RemoteAddresses " + what, hr);
    }
    if (FAILED(hr = rule->put_Profiles(NET_FW_PROFILE2_ALL))) return ComError("put Profiles " + what, hr);
    if (FAILED(hr = rule->put_Enabled(wanted.enabled ? VARIANT_TRUE : VARIANT_FALSE))) {
      return ComError("put Enabled " + what, hr);
    }
    if (FAILED(hr = rules_->Add(rule.get()))) return ComError("Rules.Add " + what, hr);
    return base::Error();
  }

  base::Error SetRemoteAddresses(const std::string& name, const std::string& addresses) override {
    Bstr bname(name), remote(addresses.empty() ? "*" : addresses);
    if (bname.failed(name) || remote.get() == nullptr) return OutOfMemory("put RemoteAddresses " + name);
    ComPtr<INetFwRule> rule;
    HRESULT hr = rules_->Item(bname.get(), rule.out());
    if (FAILED(hr)) return ComError("Rules.Item " + name, hr);
    if (FAILED(hr = rule->put_RemoteAddresses(remote.get()))) {
      return ComError("put RemoteAddresses " + name, hr);
    }
    return base::Error();
  }

  base::Error Remove(const std::string& name) override {
    Bstr bname(name);
    if (bname.failed(name)) return OutOfMemory("Rules.Remove " + name);
    HRESULT hr = rules_->Remove(bname.get());
    // Windows answers a missing name with success; some versions say
    // "not found" instead, which means the same here.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return base::Error();
    if (FAILED(hr)) return ComError("Rules.Remove " + name, hr);
    return base::Error();
  }

 private:
  const bool uninitialize_;
  ComPtr<INetFwPolicy2> policy_;
  ComPtr<INetFwRules> rules_;
};

}  // namespace

base::Result<std::unique_ptr<FirewallRules>> OpenFirewallRules() {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_OK and S_FALSE both count and must be balanced; a thread already in
  // a single-threaded apartment (RPC_E_CHANGED_MODE) keeps it.
  const bool uninitialize = SUCCEEDED(init);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return ComError("CoInitializeEx", init);
  auto leave = [&] {
    if (uninitialize) CoUninitialize();
  };
  ComPtr<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_INetFwPolicy2, reinterpret_cast<void**>(policy.out()));
  if (FAILED(hr)) {
    leave();
    return ComError("CoCreateInstance NetFwPolicy2", hr);
  }
  ComPtr<INetFwRules> rules;
  hr = policy->get_Rules(rules.out());
  if (FAILED(hr) || rules.get() == nullptr) {
    policy.reset();
    leave();
    return ComError("get Rules", FAILED(hr) ? hr : E_POINTER);
  }
  return std::unique_ptr<FirewallRules>(
      std::make_unique<ComRules>(uninitialize, std::move(policy), std::move(rules)));
}

}  // namespace kestrom::platform
