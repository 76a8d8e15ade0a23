// Stand-in hnetcfg.dll: the NetFwPolicy2 and NetFwRule classes of the
// Windows Firewall's COM interface over the stand-in rule store that the
// stand-in netsh and PowerShell use (platform::OpenStoreFirewallRules), so
// a rule written through COM is what netsh and PowerShell see, failures
// and slowness injected beside the store included.
//
// It behaves as Windows does where the agent depends on it: a new rule
// keeps its properties until Rules.Add writes it whole; a rule obtained
// from the collection (Item, the enumeration) is live, and a change of its
// remote addresses is written to the store at once; Rules.Item of a
// missing name fails with 0x80070002, Rules.Remove of one succeeds; the
// profile properties (CurrentProfileTypes, FirewallEnabled,
// LocalPolicyModifyState) come from "<store>.profiles". Anything the agent
// never calls answers E_NOTIMPL.
//
// The objects are free-threaded (reference counts are atomic, the store is
// locked per operation), as the real classes are ("Both").
#include <windows.h>
#include <initguid.h>
#include <oleauto.h>
#include <netfw.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/firewall/firewall_rules.h"

namespace {

using kestrom::platform::FirewallRule;

std::atomic<long> g_objects{0};

std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(BSTR b) {
  if (b == nullptr) return "";
  int len = static_cast<int>(SysStringLen(b));
  int n = WideCharToMultiByte(CP_UTF8, 0, b, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, b, len, s.data(), n, nullptr, nullptr);
  return s;
}

HRESULT Copy(const std::string& s, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::wstring w = Widen(s);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The HRESULT of a store error.
HRESULT Code(const kestrom::base::Error& err) {
  if (err.ok()) return S_OK;
  uint32_t code = kestrom::platform::FirewallComCode(err);
  return code ? static_cast<HRESULT>(code) : E_FAIL;
}

// A session on the store for one call.
HRESULT Open(std::unique_ptr<kestrom::platform::FirewallRules>* out) {
  auto session = kestrom::platform::OpenStoreFirewallRules(kestrom::platform::FirewallStorePath());
  if (!session.ok()) return Code(session.error());
  *out = std::move(session.value());
  return S_OK;
}

// IUnknown and IDispatch for one interface; IDispatch is not offered
// (the agent binds early).
template <typename Interface>
class Object : public Interface {
 public:
  Object() { ++g_objects; }
  virtual ~Object() { --g_objects; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    long n = --refs_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  std::atomic<long> refs_{1};
};

class Rule : public Object<INetFwRule> {
 public:
  Rule() = default;
  // A rule of the collection: changes are written to the store at once.
  explicit Rule(FirewallRule r) : r_(std::move(r)), live_(true) {}

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return Copy(r_.name, v); }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override {
    if (live_) return E_NOTIMPL;
    r_.name = Narrow(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Description(BSTR* v) override { return Copy(r_.description, v); }
  HRESULT STDMETHODCALLTYPE put_Description(BSTR v) override {
    if (live_) return E_NOTIMPL;
    r_.description = Narrow(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* v) override { return Copy("", v); }
  HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ServiceName(BSTR* v) override { return Copy("", v); }
  HRESULT STDMETHODCALLTYPE put_ServiceName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Protocol(LONG* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<LONG>(r_.protocol);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Protocol(LONG v) override {
    if (live_) return E_NOTIMPL;
    r_.protocol = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR* v) override { return Copy(r_.local_ports, v); }
  HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR v) override {
    if (live_) return E_NOTIMPL;
    // Windows accepts ports only on a TCP or UDP rule.
    if (r_.protocol != 6 && r_.protocol != 17) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    r_.local_ports = Narrow(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR* v) override { return Copy("*", v); }
  HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR* v) override { return Copy("*", v); }
  HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR* v) override {
    return Copy(r_.remote_addresses, v);
  }
  HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR v) override {
    std::string addresses = Narrow(v);
    if (live_) {
      std::unique_ptr<kestrom::platform::FirewallRules> session;
      if (HRESULT hr = Open(&session); FAILED(hr)) return hr;
      if (HRESULT hr = Code(session->SetRemoteAddresses(r_.name, addresses)); FAILED(hr)) return hr;
    }
    r_.remote_addresses = addresses;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR* v) override { return Copy("", v); }
  HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION* v) override {
    if (!v) return E_POINTER;
    *v = r_.inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION v) override {
    if (live_) return E_NOTIMPL;
    r_.inbound = v == NET_FW_RULE_DIR_IN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR* v) override { return Copy("All", v); }
  HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = r_.enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override {
    if (live_) return E_NOTIMPL;
    r_.enabled = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Grouping(BSTR* v) override { return Copy("", v); }
  HRESULT STDMETHODCALLTYPE put_Grouping(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Profiles(LONG* v) override {
    if (!v) return E_POINTER;
    *v = profiles_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Profiles(LONG v) override {
    if (live_) return E_NOTIMPL;
    profiles_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION* v) override {
    if (!v) return E_POINTER;
    *v = r_.block ? NET_FW_ACTION_BLOCK : NET_FW_ACTION_ALLOW;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION v) override {
    if (live_) return E_NOTIMPL;
    r_.block = v == NET_FW_ACTION_BLOCK;
    return S_OK;
  }

 private:
  FirewallRule r_;
  bool live_ = false;
  LONG profiles_ = NET_FW_PROFILE2_ALL;
};

// The rules read through any INetFwRule: what Rules.Add is handed.
HRESULT ReadProperties(INetFwRule* rule, FirewallRule* out) {
  BSTR name = nullptr, desc = nullptr, ports = nullptr, remote = nullptr;
  NET_FW_RULE_DIRECTION dir = NET_FW_RULE_DIR_IN;
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  LONG protocol = 0;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  HRESULT hr = S_OK;
  if (SUCCEEDED(hr)) hr = rule->get_Name(&name);
  if (SUCCEEDED(hr)) hr = rule->get_Description(&desc);
  if (SUCCEEDED(hr)) hr = rule->get_LocalPorts(&ports);
  if (SUCCEEDED(hr)) hr = rule->get_RemoteAddresses(&remote);
  if (SUCCEEDED(hr)) hr = rule->get_Direction(&dir);
  if (SUCCEEDED(hr)) hr = rule->get_Action(&action);
  if (SUCCEEDED(hr)) hr = rule->get_Protocol(&protocol);
  if (SUCCEEDED(hr)) hr = rule->get_Enabled(&enabled);
  if (SUCCEEDED(hr)) {
    out->name = Narrow(name);
    out->description = Narrow(desc);
    out->local_ports = Narrow(ports);
    out->remote_addresses = Narrow(remote);
    out->inbound = dir == NET_FW_RULE_DIR_IN;
    out->block = action == NET_FW_ACTION_BLOCK;
    out->protocol = protocol;
    out->enabled = enabled != VARIANT_FALSE;
    // Windows refuses a rule without a name.
    if (out->name.empty()) hr = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  }
  SysFreeString(name);
  SysFreeString(desc);
  SysFreeString(ports);
  SysFreeString(remote);
  return hr;
}

class Enum : public IEnumVARIANT {
 public:
  explicit Enum(std::vector<FirewallRule> rules) : rules_(std::move(rules)) { ++g_objects; }
  virtual ~Enum() { --g_objects; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumVARIANT)) {
      *out = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    long n = --refs_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG want, VARIANT* out, ULONG* fetched) override {
    if (out == nullptr) return E_POINTER;
    ULONG n = 0;
    while (n < want && next_ < rules_.size()) {
      VariantInit(&out[n]);
      out[n].vt = VT_DISPATCH;
      out[n].pdispVal = new Rule(rules_[next_++]);
      ++n;
    }
    if (fetched) *fetched = n;
    return n == want ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    next_ = std::min(rules_.size(), next_ + n);
    return next_ < rules_.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

 private:
  std::atomic<long> refs_{1};
  std::vector<FirewallRule> rules_;
  size_t next_ = 0;
};

class Rules : public Object<INetFwRules> {
 public:
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    std::vector<FirewallRule> all;
    if (HRESULT hr = List("", &all); FAILED(hr)) return hr;
    *count = static_cast<LONG>(all.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Add(INetFwRule* rule) override {
    if (!rule) return E_POINTER;
    FirewallRule props;
    if (HRESULT hr = ReadProperties(rule, &props); FAILED(hr)) return hr;
    std::unique_ptr<kestrom::platform::FirewallRules> session;
    if (HRESULT hr = Open(&session); FAILED(hr)) return hr;
    return Code(session->Add(props));
  }
  HRESULT STDMETHODCALLTYPE Remove(BSTR name) override {
    std::unique_ptr<kestrom::platform::FirewallRules> session;
    if (HRESULT hr = Open(&session); FAILED(hr)) return hr;
    return Code(session->Remove(Narrow(name)));
  }
  HRESULT STDMETHODCALLTYPE Item(BSTR name, INetFwRule** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::string wanted = Narrow(name);
    std::vector<FirewallRule> all;
    if (HRESULT hr = List(wanted, &all); FAILED(hr)) return hr;
    for (auto& r : all) {
      if (r.name != wanted) continue;
      *out = new Rule(std::move(r));
      return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<FirewallRule> all;
    if (HRESULT hr = List("", &all); FAILED(hr)) return hr;
    *out = new Enum(std::move(all));
    return S_OK;
  }

 private:
  static HRESULT List(const std::string& prefix, std::vector<FirewallRule>* out) {
    std::unique_ptr<kestrom::platform::FirewallRules> session;
    if (HRESULT hr = Open(&session); FAILED(hr)) return hr;
    auto listed = session->List(prefix);
    if (!listed.ok()) return Code(listed.error());
    *out = std::move(listed.value());
    return S_OK;
  }
};

class Policy : public Object<INetFwPolicy2> {
 public:
  HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG* v) override {
    if (!v) return E_POINTER;
    *v = Profiles().current_profile_types;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile,
                                                VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    int i = profile == NET_FW_PROFILE2_DOMAIN ? 0 : profile == NET_FW_PROFILE2_PRIVATE ? 1
            : profile == NET_FW_PROFILE2_PUBLIC ? 2 : -1;
    if (i < 0) return E_INVALIDARG;
    *v = Profiles().enabled[i] ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_UnicastResponsesToMulticastBroadcastDisabled(
      NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_UnicastResponsesToMulticastBroadcastDisabled(
      NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** out) override {
    if (!out) return E_POINTER;
    // Opening the store is where an unreachable firewall service shows.
    std::unique_ptr<kestrom::platform::FirewallRules> session;
    if (HRESULT hr = Open(&session); FAILED(hr)) {
      *out = nullptr;
      return hr;
    }
    *out = new Rules();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ServiceRestriction(INetFwServiceRestriction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<NET_FW_MODIFY_STATE>(Profiles().local_policy_modify_state);
    return S_OK;
  }

 private:
  static kestrom::platform::FirewallStoreProfiles Profiles() {
    return kestrom::platform::StoreProfiles(kestrom::platform::FirewallStorePath());
  }
};

class Factory : public IClassFactory {
 public:
  explicit Factory(bool policy) : policy_(policy) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factories are static objects.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    IUnknown* obj = policy_ ? static_cast<IUnknown*>(new Policy()) : static_cast<IUnknown*>(new Rule());
    HRESULT hr = obj->QueryInterface(riid, out);
    obj->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  const bool policy_;
};

Factory g_policy_factory(true);
Factory g_rule_factory(false);
HMODULE g_module = nullptr;

// HKLM\Software\Classes\CLSID\{clsid}\InprocServer32 = this DLL, Both.
HRESULT RegisterClass(REFCLSID clsid) {
  wchar_t guid[64];
  StringFromGUID2(clsid, guid, 64);
  std::wstring key = std::wstring(L"Software\\Classes\\CLSID\\") + guid + L"\\InprocServer32";
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS) {
    return E_ACCESSDENIED;
  }
  static const wchar_t kBoth[] = L"Both";
  LONG a = RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                          (n + 1) * sizeof(wchar_t));
  LONG b = RegSetValueExW(k, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(kBoth),
                          sizeof kBoth);
  RegCloseKey(k);
  return a == ERROR_SUCCESS && b == ERROR_SUCCESS ? S_OK : E_FAIL;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsEqualCLSID(clsid, CLSID_NetFwPolicy2)) return g_policy_factory.QueryInterface(riid, out);
  if (IsEqualCLSID(clsid, CLSID_NetFwRule)) return g_rule_factory.QueryInterface(riid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT WINAPI DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }

// For tests: how many of this DLL's objects are alive (a caller that
// released every interface leaves none).
LONG WINAPI KestromStandInObjects() { return g_objects.load(); }

HRESULT WINAPI DllRegisterServer() {
  HRESULT hr = RegisterClass(CLSID_NetFwPolicy2);
  if (SUCCEEDED(hr)) hr = RegisterClass(CLSID_NetFwRule);
  return hr;
}

}  // extern "C"
