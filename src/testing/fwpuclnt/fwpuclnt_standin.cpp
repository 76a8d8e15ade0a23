// A stand-in for the system's fwpuclnt.dll, for the Windows tests under
// Wine, whose own filter engine fails or aborts: the Fwpm functions the
// agent calls, answering as Windows does, over the FilterStore of
// platform/firewall/wfp_store.h (transactions, lifetimes, codes, faults).
//
// Where the state lives (read at every FwpmEngineOpen0 while no session
// is open, which is when a restarted service would find the engine anew):
// the file named by KESTROM_WFP_STATE; else the path written in
// "fwpuclnt.dll.state" beside this DLL (a service does not inherit the
// test's environment); else beside the stand-in firewall tools' store,
// "<KESTROM_FAKEFW_STATE or fakefw-state.tsv>.wfp". Faults and slowness
// come from "<state>.fail" and "<state>.delay-ms" (wfp_store.h).
//
// The DLL checks what it is handed as the real engine does: layer and
// address family, action, conditions, the lifetime of provider, sublayer
// and filter.
#include <windows.h>

#include <fwpmu.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/firewall/wfp_store.h"
#include "platform/firewall/wfp_win_defs.h"
#include "platform/win_util.h"

namespace wfp = kestrom::platform::wfp;
namespace wdefs = kestrom::platform::wfp::defs;

namespace {

constexpr DWORD kErrLayerNotFound = 0x80320004;     // FWP_E_LAYER_NOT_FOUND
constexpr DWORD kErrInvalidNetMask = 0x8032001F;    // FWP_E_INVALID_NET_MASK
constexpr DWORD kErrNullDisplayName = 0x80320023;   // FWP_E_NULL_DISPLAY_NAME
constexpr DWORD kErrInvalidAction = 0x80320024;     // FWP_E_INVALID_ACTION_TYPE
constexpr DWORD kErrInvalidEnumerator = 0x8032001D; // FWP_E_INVALID_ENUMERATOR

struct Session {
  std::shared_ptr<wfp::FilterStore> store;
  uint64_t id = 0;
};

struct Enumeration {
  std::vector<wfp::StoredFilter> filters;
  size_t next = 0;
};

// Everything one FwpmFilterEnum0 answer points into, freed as one block
// by FwpmFreeMemory0 (as the real DLL's single allocation is).
struct Answer {
  std::vector<FWPM_FILTER0> filters;
  std::vector<FWPM_FILTER0*> pointers;
  std::vector<std::vector<FWPM_FILTER_CONDITION0>> conditions;
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> v4;
  std::vector<std::unique_ptr<FWP_V6_ADDR_AND_MASK>> v6;
  std::vector<std::unique_ptr<std::wstring>> texts;
  std::vector<std::unique_ptr<GUID>> guids;
};

struct EventEnumeration {
  std::vector<wfp::NetEvent> events;
  size_t next = 0;
};

// One FwpmNetEventEnum0 answer, freed as one block.
struct EventAnswer {
  std::vector<FWPM_NET_EVENT0> events;
  std::vector<FWPM_NET_EVENT0*> pointers;
  std::vector<FWPM_NET_EVENT_CLASSIFY_DROP0> drops;
};

constexpr int64_t kUnixEpochAsFiletime = 116444736000000000LL;

std::mutex g_mu;
std::shared_ptr<wfp::FilterStore> g_store;  // Guarded by g_mu.
std::string g_path;                          // Guarded by g_mu.
int g_open = 0;                              // Guarded by g_mu.
std::map<void*, std::unique_ptr<Answer>> g_answers;  // Guarded by g_mu.
std::map<void*, std::shared_ptr<void>> g_objects;  // Guarded by g_mu.
std::map<void*, std::unique_ptr<EventAnswer>> g_event_answers;  // Guarded by g_mu.

HMODULE g_self = nullptr;

std::string EnvVar(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  if (n == 0 || n >= 4096) return "";
  return kestrom::platform::win::Narrow(std::wstring_view(buf, n));
}

std::string StatePath() {
  std::string p = EnvVar(L"KESTROM_WFP_STATE");
  if (!p.empty()) return p;
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(g_self, self, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wstring beside = std::wstring(self, n) + L".state";
    std::ifstream in(beside.c_str());
    std::string line;
    if (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
      }
      if (!line.empty()) return line;
    }
  }
  std::string fw = EnvVar(L"KESTROM_FAKEFW_STATE");
  return (fw.empty() ? std::string("fakefw-state.tsv") : fw) + ".wfp";
}

Session* AsSession(HANDLE h) { return static_cast<Session*>(h); }

wfp::Guid FromGUID(const GUID& g) {
  wfp::Guid out;
  memcpy(out.bytes.data(), &g, 16);
  return out;
}

GUID ToGUID(const wfp::Guid& g) {
  GUID out;
  memcpy(&out, g.bytes.data(), 16);
  return out;
}

bool Same(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string Text(const wchar_t* s) { return s ? kestrom::platform::win::Narrow(s) : ""; }

// The filter the caller described, or the code the engine would answer.
DWORD Decode(const FWPM_FILTER0& f, wfp::StoredFilter* out) {
  if (!f.displayData.name) return kErrNullDisplayName;
  const bool v4 = Same(f.layerKey, wdefs::kLayerRecvAcceptV4);
  const bool v6 = Same(f.layerKey, wdefs::kLayerRecvAcceptV6);
  if (!v4 && !v6) return kErrLayerNotFound;
  if (f.action.type != FWP_ACTION_BLOCK) return kErrInvalidAction;
  out->filter.key = FromGUID(f.filterKey);
  out->filter.name = Text(f.displayData.name);
  out->filter.description = Text(f.displayData.description);
  out->provider = f.providerKey ? FromGUID(*f.providerKey) : wfp::Guid{};
  out->sublayer = FromGUID(f.subLayerKey);
  out->persistent = (f.flags & wdefs::kFilterFlagPersistent) != 0;
  bool remote = false, tcp = false;
  for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
    if (!f.filterCondition) return wfp::kErrInvalidParameter;
    const FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
    if (Same(c.fieldKey, wdefs::kConditionRemoteAddress)) {
      if (remote) return wfp::kErrInvalidParameter;  // this stand-in keeps one range
      if (c.conditionValue.type == FWP_V4_ADDR_MASK && c.conditionValue.v4AddrMask && v4) {
        UINT32 mask = c.conditionValue.v4AddrMask->mask, addr = c.conditionValue.v4AddrMask->addr;
        int bits = 0;
        while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
        if (bits < 32 && (mask << bits) != 0) return kErrInvalidNetMask;
        out->filter.remote = kestrom::base::IPPrefix(
            kestrom::base::IPAddr::V4(static_cast<uint8_t>(addr >> 24),
                                      static_cast<uint8_t>(addr >> 16),
                                      static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)),
            bits);
      } else if (c.conditionValue.type == FWP_V6_ADDR_MASK && c.conditionValue.v6AddrMask && v6) {
        if (c.conditionValue.v6AddrMask->prefixLength > 128) return kErrInvalidNetMask;
        std::array<uint8_t, 16> b;
        memcpy(b.data(), c.conditionValue.v6AddrMask->addr, 16);
        out->filter.remote = kestrom::base::IPPrefix(kestrom::base::IPAddr::V6(b),
                                                     c.conditionValue.v6AddrMask->prefixLength);
      } else {
        return wfp::kErrInvalidParameter;  // FWP_E_TYPE_MISMATCH on Windows for a wrong family
      }
      remote = true;
    } else if (Same(c.fieldKey, wdefs::kConditionProtocol)) {
      if (c.conditionValue.type != FWP_UINT8) return wfp::kErrInvalidParameter;
      tcp = c.conditionValue.uint8 == wdefs::kProtocolTcp;
    } else if (Same(c.fieldKey, wdefs::kConditionLocalPort)) {
      if (c.conditionValue.type != FWP_UINT16) return wfp::kErrInvalidParameter;
      out->filter.local_ports.push_back(c.conditionValue.uint16);
    } else {
      return wfp::kErrInvalidParameter;
    }
  }
  if (!remote || !tcp) return wfp::kErrInvalidParameter;
  return 0;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

DWORD WINAPI FwpmEngineOpen0(const wchar_t* server, UINT32, SEC_WINNT_AUTH_IDENTITY_W*,
                             const FWPM_SESSION0* session, HANDLE* engine) {
  if (!engine) return ERROR_INVALID_PARAMETER;
  if (server) return RPC_S_SERVER_UNAVAILABLE;  // remote engines are not served here
  std::shared_ptr<wfp::FilterStore> store;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string path = StatePath();
    if (!g_store || (g_open == 0) || path != g_path) {
      g_store = std::make_shared<wfp::FilterStore>(path);
      g_path = path;
    }
    store = g_store;
  }
  const bool dynamic = session && (session->flags & 0x00000001);  // FWPM_SESSION_FLAG_DYNAMIC
  uint64_t id = 0;
  if (DWORD rc = store->OpenSession(dynamic, &id)) return rc;
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_open;
  *engine = new Session{store, id};
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmEngineClose0(HANDLE engine) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  s->store->CloseSession(s->id);
  delete s;
  std::lock_guard<std::mutex> lock(g_mu);
  --g_open;
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmTransactionBegin0(HANDLE engine, UINT32) {
  Session* s = AsSession(engine);
  return s ? s->store->Begin(s->id) : ERROR_INVALID_HANDLE;
}

DWORD WINAPI FwpmTransactionCommit0(HANDLE engine) {
  Session* s = AsSession(engine);
  return s ? s->store->Commit(s->id) : ERROR_INVALID_HANDLE;
}

DWORD WINAPI FwpmTransactionAbort0(HANDLE engine) {
  Session* s = AsSession(engine);
  return s ? s->store->Abort(s->id) : ERROR_INVALID_HANDLE;
}

DWORD WINAPI FwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* p, PSECURITY_DESCRIPTOR) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!p) return ERROR_INVALID_PARAMETER;
  if (!p->displayData.name) return kErrNullDisplayName;
  return s->store->AddProvider(s->id, FromGUID(p->providerKey), Text(p->displayData.name),
                               (p->flags & wdefs::kProviderFlagPersistent) != 0);
}

DWORD WINAPI FwpmProviderGetByKey0(HANDLE engine, const GUID* key, FWPM_PROVIDER0** out) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!key || !out) return ERROR_INVALID_PARAMETER;
  if (DWORD rc = s->store->GetProvider(s->id, FromGUID(*key))) return rc;
  auto p = std::make_shared<FWPM_PROVIDER0>();
  p->providerKey = *key;
  *out = p.get();
  std::lock_guard<std::mutex> lock(g_mu);
  g_objects[p.get()] = p;
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sub, PSECURITY_DESCRIPTOR) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!sub) return ERROR_INVALID_PARAMETER;
  if (!sub->displayData.name) return kErrNullDisplayName;
  return s->store->AddSublayer(s->id, FromGUID(sub->subLayerKey),
                               sub->providerKey ? FromGUID(*sub->providerKey) : wfp::Guid{},
                               Text(sub->displayData.name), sub->weight,
                               (sub->flags & wdefs::kSublayerFlagPersistent) != 0);
}

DWORD WINAPI FwpmSubLayerGetByKey0(HANDLE engine, const GUID* key, FWPM_SUBLAYER0** out) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!key || !out) return ERROR_INVALID_PARAMETER;
  if (DWORD rc = s->store->GetSublayer(s->id, FromGUID(*key))) return rc;
  auto p = std::make_shared<FWPM_SUBLAYER0>();
  p->subLayerKey = *key;
  *out = p.get();
  std::lock_guard<std::mutex> lock(g_mu);
  g_objects[p.get()] = p;
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR,
                            UINT64* id) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!filter) return ERROR_INVALID_PARAMETER;
  wfp::StoredFilter f;
  if (DWORD rc = Decode(*filter, &f)) return rc;
  if (DWORD rc = s->store->AddFilter(s->id, f)) return rc;
  if (id) *id = 0;
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE engine, const GUID* key) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!key) return ERROR_INVALID_PARAMETER;
  return s->store->DeleteFilter(s->id, FromGUID(*key));
}

DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engine, const GUID* key) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!key) return ERROR_INVALID_PARAMETER;
  return s->store->DeleteSublayer(s->id, FromGUID(*key));
}

DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE engine, const GUID* key) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!key) return ERROR_INVALID_PARAMETER;
  return s->store->DeleteProvider(s->id, FromGUID(*key));
}

DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engine, const FWPM_FILTER_ENUM_TEMPLATE0* tmpl,
                                         HANDLE* out) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!out) return ERROR_INVALID_PARAMETER;
  std::optional<wfp::Guid> provider;
  if (tmpl && tmpl->providerKey) provider = FromGUID(*tmpl->providerKey);
  auto e = std::make_unique<Enumeration>();
  if (DWORD rc = s->store->Filters(s->id, provider, &e->filters)) return rc;
  if (tmpl) {
    // A template names one layer: keep that layer's family.
    const bool v4 = Same(tmpl->layerKey, wdefs::kLayerRecvAcceptV4);
    const bool v6 = Same(tmpl->layerKey, wdefs::kLayerRecvAcceptV6);
    if (!v4 && !v6) return kErrLayerNotFound;
    std::erase_if(e->filters, [v4](const wfp::StoredFilter& f) { return f.filter.remote.is4() != v4; });
  }
  *out = e.release();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterEnum0(HANDLE engine, HANDLE enum_handle, UINT32 requested,
                             FWPM_FILTER0*** entries, UINT32* returned) {
  if (!AsSession(engine)) return ERROR_INVALID_HANDLE;
  auto* e = static_cast<Enumeration*>(enum_handle);
  if (!e) return kErrInvalidEnumerator;
  if (!entries || !returned) return ERROR_INVALID_PARAMETER;
  auto a = std::make_unique<Answer>();
  const size_t n = std::min<size_t>(requested, e->filters.size() - e->next);
  a->filters.resize(n);
  a->conditions.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const wfp::StoredFilter& s = e->filters[e->next + i];
    FWPM_FILTER0& f = a->filters[i];
    f = FWPM_FILTER0{};
    f.filterKey = ToGUID(s.filter.key);
    a->texts.push_back(std::make_unique<std::wstring>(kestrom::platform::win::Widen(s.filter.name)));
    f.displayData.name = a->texts.back()->data();
    a->texts.push_back(
        std::make_unique<std::wstring>(kestrom::platform::win::Widen(s.filter.description)));
    f.displayData.description = a->texts.back()->data();
    f.flags = s.persistent ? wdefs::kFilterFlagPersistent : 0;
    a->guids.push_back(std::make_unique<GUID>(ToGUID(s.provider)));
    f.providerKey = a->guids.back().get();
    f.layerKey = s.filter.remote.is4() ? wdefs::kLayerRecvAcceptV4 : wdefs::kLayerRecvAcceptV6;
    f.subLayerKey = ToGUID(s.sublayer);
    f.action.type = FWP_ACTION_BLOCK;
    f.filterId = s.id;
    std::vector<FWPM_FILTER_CONDITION0>& conds = a->conditions[i];
    FWPM_FILTER_CONDITION0 remote{};
    remote.fieldKey = wdefs::kConditionRemoteAddress;
    remote.matchType = FWP_MATCH_EQUAL;
    const auto& b = s.filter.remote.addr().bytes();
    if (s.filter.remote.is4()) {
      auto v4 = std::make_unique<FWP_V4_ADDR_AND_MASK>();
      v4->addr = (UINT32(b[0]) << 24) | (UINT32(b[1]) << 16) | (UINT32(b[2]) << 8) | b[3];
      const int bits = s.filter.remote.bits();
      v4->mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
      remote.conditionValue.type = FWP_V4_ADDR_MASK;
      remote.conditionValue.v4AddrMask = v4.get();
      a->v4.push_back(std::move(v4));
    } else {
      auto v6 = std::make_unique<FWP_V6_ADDR_AND_MASK>();
      memcpy(v6->addr, b.data(), 16);
      v6->prefixLength = static_cast<UINT8>(s.filter.remote.bits());
      remote.conditionValue.type = FWP_V6_ADDR_MASK;
      remote.conditionValue.v6AddrMask = v6.get();
      a->v6.push_back(std::move(v6));
    }
    conds.push_back(remote);
    FWPM_FILTER_CONDITION0 proto{};
    proto.fieldKey = wdefs::kConditionProtocol;
    proto.conditionValue.type = FWP_UINT8;
    proto.conditionValue.uint8 = wdefs::kProtocolTcp;
    conds.push_back(proto);
    for (uint16_t port : s.filter.local_ports) {
      FWPM_FILTER_CONDITION0 c{};
      c.fieldKey = wdefs::kConditionLocalPort;
      c.conditionValue.type = FWP_UINT16;
      c.conditionValue.uint16 = port;
      conds.push_back(c);
    }
    f.numFilterConditions = static_cast<UINT32>(conds.size());
    f.filterCondition = conds.data();
  }
  for (FWPM_FILTER0& f : a->filters) a->pointers.push_back(&f);
  e->next += n;
  *returned = static_cast<UINT32>(n);
  if (n == 0) {
    *entries = nullptr;
    return ERROR_SUCCESS;
  }
  *entries = a->pointers.data();
  std::lock_guard<std::mutex> lock(g_mu);
  g_answers[*entries] = std::move(a);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engine, HANDLE enum_handle) {
  if (!AsSession(engine)) return ERROR_INVALID_HANDLE;
  delete static_cast<Enumeration*>(enum_handle);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmNetEventCreateEnumHandle0(HANDLE engine, const FWPM_NET_EVENT_ENUM_TEMPLATE0* tmpl,
                                           HANDLE* out) {
  Session* s = AsSession(engine);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!out) return ERROR_INVALID_PARAMETER;
  int64_t since = 0;
  if (tmpl) {
    const uint64_t t = (static_cast<uint64_t>(tmpl->startTime.dwHighDateTime) << 32) |
                       tmpl->startTime.dwLowDateTime;
    since = (static_cast<int64_t>(t) - kUnixEpochAsFiletime) / 10000000LL;
  }
  auto e = std::make_unique<EventEnumeration>();
  if (DWORD rc = s->store->NetEvents(s->id, since, &e->events)) return rc;
  *out = e.release();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmNetEventEnum0(HANDLE engine, HANDLE enum_handle, UINT32 requested,
                               FWPM_NET_EVENT0*** entries, UINT32* returned) {
  if (!AsSession(engine)) return ERROR_INVALID_HANDLE;
  auto* e = static_cast<EventEnumeration*>(enum_handle);
  if (!e) return kErrInvalidEnumerator;
  if (!entries || !returned) return ERROR_INVALID_PARAMETER;
  const size_t n = std::min<size_t>(requested, e->events.size() - e->next);
  auto a = std::make_unique<EventAnswer>();
  a->events.resize(n);
  a->drops.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const wfp::NetEvent& ev = e->events[e->next + i];
    FWPM_NET_EVENT0& out = a->events[i];
    out = FWPM_NET_EVENT0{};
    const uint64_t t = static_cast<uint64_t>(ev.time * 10000000LL + kUnixEpochAsFiletime);
    out.header.timeStamp.dwLowDateTime = static_cast<DWORD>(t);
    out.header.timeStamp.dwHighDateTime = static_cast<DWORD>(t >> 32);
    out.header.flags = wdefs::kNetEventRemoteAddrSet | wdefs::kNetEventLocalPortSet |
                       wdefs::kNetEventIpVersionSet;
    out.header.ipProtocol = wdefs::kProtocolTcp;
    const auto& b = ev.remote.bytes();
    if (ev.remote.is4()) {
      out.header.ipVersion = FWP_IP_VERSION_V4;
      out.header.remoteAddrV4 = (UINT32(b[0]) << 24) | (UINT32(b[1]) << 16) | (UINT32(b[2]) << 8) | b[3];
    } else {
      out.header.ipVersion = FWP_IP_VERSION_V6;
      memcpy(out.header.remoteAddrV6.byteArray16, b.data(), 16);
    }
    out.header.localPort = ev.local_port;
    out.type = FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
    a->drops[i].filterId = ev.filter_id;
    out.classifyDrop = &a->drops[i];
  }
  for (FWPM_NET_EVENT0& ev : a->events) a->pointers.push_back(&ev);
  e->next += n;
  *returned = static_cast<UINT32>(n);
  if (n == 0) {
    *entries = nullptr;
    return ERROR_SUCCESS;
  }
  *entries = a->pointers.data();
  std::lock_guard<std::mutex> lock(g_mu);
  g_event_answers[*entries] = std::move(a);
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmNetEventDestroyEnumHandle0(HANDLE engine, HANDLE enum_handle) {
  if (!AsSession(engine)) return ERROR_INVALID_HANDLE;
  delete static_cast<EventEnumeration*>(enum_handle);
  return ERROR_SUCCESS;
}

void WINAPI FwpmFreeMemory0(void** p) {
  if (!p || !*p) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_event_answers.erase(*p);
  g_answers.erase(*p);
  g_objects.erase(*p);
  *p = nullptr;
}

}  // extern "C"
