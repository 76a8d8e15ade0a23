// The Filtering Platform through fwpuclnt.dll.
//
// The DLL is loaded at first use, from the system directory only (a
// LocalSystem service must never pick up a planted copy), and only then:
// an agent that never writes a filter never loads it. Every call's DWORD
// result is turned into this project's error at once, naming the call
// and the object ("FwpmFilterAdd0 Brakmor-block-rdp-3389-...: 0x80320009").
//
// A failed call inside a transaction does not abort it; Apply aborts it
// itself on the first failure, so the engine keeps exactly what it had.
#include <windows.h>

#include <fwpmu.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/firewall/wfp.h"
#include "platform/firewall/wfp_store.h"
#include "platform/firewall/wfp_win_defs.h"
#include "platform/win_util.h"

namespace kestrom::platform::wfp {
namespace {

struct Fwpuclnt {
  decltype(&::FwpmEngineOpen0) engine_open = nullptr;
  decltype(&::FwpmEngineClose0) engine_close = nullptr;
  decltype(&::FwpmTransactionBegin0) txn_begin = nullptr;
  decltype(&::FwpmTransactionCommit0) txn_commit = nullptr;
  decltype(&::FwpmTransactionAbort0) txn_abort = nullptr;
  decltype(&::FwpmProviderAdd0) provider_add = nullptr;
  decltype(&::FwpmProviderGetByKey0) provider_get = nullptr;
  decltype(&::FwpmSubLayerAdd0) sublayer_add = nullptr;
  decltype(&::FwpmSubLayerGetByKey0) sublayer_get = nullptr;
  decltype(&::FwpmFilterAdd0) filter_add = nullptr;
  decltype(&::FwpmFilterDeleteByKey0) filter_delete = nullptr;
  decltype(&::FwpmFilterCreateEnumHandle0) enum_create = nullptr;
  decltype(&::FwpmFilterEnum0) filter_enum = nullptr;
  decltype(&::FwpmFilterDestroyEnumHandle0) enum_destroy = nullptr;
  decltype(&::FwpmFreeMemory0) free_memory = nullptr;
  decltype(&::FwpmSubLayerDeleteByKey0) sublayer_delete = nullptr;
  decltype(&::FwpmProviderDeleteByKey0) provider_delete = nullptr;
  decltype(&::FwpmNetEventCreateEnumHandle0) events_create = nullptr;
  decltype(&::FwpmNetEventEnum0) events_enum = nullptr;
  decltype(&::FwpmNetEventDestroyEnumHandle0) events_destroy = nullptr;
  base::Error load_error;
};

template <typename F>
void Resolve(HMODULE dll, const char* name, F& out, bool& missing) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  missing |= out == nullptr;
}

const Fwpuclnt& Api() {
  static const Fwpuclnt api = [] {
    Fwpuclnt a;
    HMODULE dll = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      a.load_error = win::LastError("load fwpuclnt.dll");
      return a;
    }
    bool missing = false;
    Resolve(dll, "FwpmEngineOpen0", a.engine_open, missing);
    Resolve(dll, "FwpmEngineClose0", a.engine_close, missing);
    Resolve(dll, "FwpmTransactionBegin0", a.txn_begin, missing);
    Resolve(dll, "FwpmTransactionCommit0", a.txn_commit, missing);
    Resolve(dll, "FwpmTransactionAbort0", a.txn_abort, missing);
    Resolve(dll, "FwpmProviderAdd0", a.provider_add, missing);
    Resolve(dll, "FwpmProviderGetByKey0", a.provider_get, missing);
    Resolve(dll, "FwpmSubLayerAdd0", a.sublayer_add, missing);
    Resolve(dll, "FwpmSubLayerGetByKey0", a.sublayer_get, missing);
    Resolve(dll, "FwpmFilterAdd0", a.filter_add, missing);
    Resolve(dll, "FwpmFilterDeleteByKey0", a.filter_delete, missing);
    Resolve(dll, "FwpmFilterCreateEnumHandle0", a.enum_create, missing);
    Resolve(dll, "FwpmFilterEnum0", a.filter_enum, missing);
    Resolve(dll, "FwpmFilterDestroyEnumHandle0", a.enum_destroy, missing);
    Resolve(dll, "FwpmFreeMemory0", a.free_memory, missing);
    Resolve(dll, "FwpmSubLayerDeleteByKey0", a.sublayer_delete, missing);
    Resolve(dll, "FwpmProviderDeleteByKey0", a.provider_delete, missing);
    Resolve(dll, "FwpmNetEventCreateEnumHandle0", a.events_create, missing);
    Resolve(dll, "FwpmNetEventEnum0", a.events_enum, missing);
    Resolve(dll, "FwpmNetEventDestroyEnumHandle0", a.events_destroy, missing);
    if (missing) a.load_error = base::Error::New("load fwpuclnt.dll: missing Fwpm functions");
    return a;
  }();
  return api;
}

GUID ToGUID(const Guid& g) {
  GUID out;
  static_assert(sizeof out == 16);
  memcpy(&out, g.bytes.data(), 16);
  return out;
}

Guid FromGUID(const GUID& g) {
  Guid out;
  memcpy(out.bytes.data(), &g, 16);
  return out;
}

bool Same(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

// FILETIME (100 ns since 1601) and Unix seconds.
constexpr int64_t kUnixEpochAsFiletime = 116444736000000000LL;
FILETIME ToFiletime(int64_t unix_seconds) {
  unix_seconds = std::clamp<int64_t>(unix_seconds, 0, int64_t{1} << 36);
  const uint64_t t = static_cast<uint64_t>(unix_seconds * 10000000LL + kUnixEpochAsFiletime);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}
int64_t FromFiletime(const FILETIME& ft) {
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (static_cast<int64_t>(t) - kUnixEpochAsFiletime) / 10000000LL;
}

// The filter's range from its remote-address condition.
bool ReadRemote(const FWPM_FILTER_CONDITION0& c, base::IPPrefix* out) {
  if (c.conditionValue.type == FWP_V4_ADDR_MASK && c.conditionValue.v4AddrMask) {
    const UINT32 addr = c.conditionValue.v4AddrMask->addr;
    const UINT32 mask = c.conditionValue.v4AddrMask->mask;
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
    // A mask that is not a prefix is not one this facility writes.
    if (bits < 32 && (mask << bits) != 0) return false;
    *out = base::IPPrefix(base::IPAddr::V4(static_cast<uint8_t>(addr >> 24),
                                           static_cast<uint8_t>(addr >> 16),
                                           static_cast<uint8_t>(addr >> 8),
                                           static_cast<uint8_t>(addr)),
                          bits);
    return true;
  }
  if (c.conditionValue.type == FWP_V6_ADDR_MASK && c.conditionValue.v6AddrMask) {
    const FWP_V6_ADDR_AND_MASK& m = *c.conditionValue.v6AddrMask;
    if (m.prefixLength > 128) return false;
    std::array<uint8_t, 16> bytes;
    memcpy(bytes.data(), m.addr, 16);
    *out = base::IPPrefix(base::IPAddr::V6(bytes), m.prefixLength);
    return true;
  }
  return false;
}

Filter FromFilter0(const FWPM_FILTER0& f) {
  Filter out;
  out.key = FromGUID(f.filterKey);
  if (f.displayData.name) out.name = win::Narrow(f.displayData.name);
  if (f.displayData.description) out.description = win::Narrow(f.displayData.description);
  bool remote = false, tcp = false;
  std::vector<uint16_t> ports;
  bool foreign = false;
  for (UINT32 i = 0; i < f.numFilterConditions && f.filterCondition; ++i) {
    const FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
    if (Same(c.fieldKey, defs::kConditionRemoteAddress) && !remote) {
      remote = ReadRemote(c, &out.remote);
      foreign |= !remote;
    } else if (Same(c.fieldKey, defs::kConditionProtocol) && c.conditionValue.type == FWP_UINT8) {
      tcp = c.conditionValue.uint8 == defs::kProtocolTcp;
    } else if (Same(c.fieldKey, defs::kConditionLocalPort) &&
               c.conditionValue.type == FWP_UINT16 && c.matchType == FWP_MATCH_EQUAL) {
      ports.push_back(c.conditionValue.uint16);
    } else {
      foreign = true;
    }
  }
  if (remote && tcp && !foreign && f.action.type == FWP_ACTION_BLOCK) {
    out.local_ports = std::move(ports);
  } else {
    out.remote = base::IPPrefix();
  }
  return out;
}

class winEngine : public Engine {
 public:
  explicit winEngine(HANDLE h) : h_(h) {}
  ~winEngine() override { Api().engine_close(h_); }

  base::Result<std::vector<Filter>> ListFilters() override {
    std::lock_guard<std::mutex> lock(mu_);
    return list();
  }

  base::Result<std::vector<Drop>> Drops(int64_t since) override {
    std::lock_guard<std::mutex> lock(mu_);
    const Fwpuclnt& api = Api();
    std::map<UINT64, Guid> keys;
    base::Result<std::vector<Filter>> ours = list(&keys);
    if (!ours.ok()) return ours.error();
    FWPM_NET_EVENT_ENUM_TEMPLATE0 tmpl{};
    tmpl.startTime = ToFiletime(since);
    tmpl.endTime.dwLowDateTime = 0xFFFFFFFF;  // no end: the largest FILETIME
    tmpl.endTime.dwHighDateTime = 0x7FFFFFFF;
    HANDLE e = nullptr;
    if (DWORD rc = api.events_create(h_, &tmpl, &e)) {
      return CallError("FwpmNetEventCreateEnumHandle0", "", rc);
    }
    std::vector<Drop> out;
    for (;;) {
      FWPM_NET_EVENT0** entries = nullptr;
      UINT32 n = 0;
      if (DWORD rc = api.events_enum(h_, e, 1000, &entries, &n)) {
        api.events_destroy(h_, e);
        return CallError("FwpmNetEventEnum0", "", rc);
      }
      for (UINT32 i = 0; i < n; ++i) {
        const FWPM_NET_EVENT0& ev = *entries[i];
        if (ev.type != FWPM_NET_EVENT_TYPE_CLASSIFY_DROP || !ev.classifyDrop) continue;
        auto k = keys.find(ev.classifyDrop->filterId);
        if (k == keys.end()) continue;  // another provider's filter
        const FWPM_NET_EVENT_HEADER0& h = ev.header;
        if (!(h.flags & defs::kNetEventRemoteAddrSet)) continue;
        Drop d;
        d.time = FromFiletime(h.timeStamp);
        d.filter = k->second;
        if ((h.flags & defs::kNetEventIpVersionSet) && h.ipVersion == FWP_IP_VERSION_V6) {
          std::array<uint8_t, 16> b;
          memcpy(b.data(), h.remoteAddrV6.byteArray16, 16);
          d.remote = base::IPAddr::V6(b);
        } else {
          const UINT32 a = h.remoteAddrV4;  // host order
          d.remote = base::IPAddr::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                      static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a));
        }
        if (h.flags & defs::kNetEventLocalPortSet) d.local_port = h.localPort;
        out.push_back(d);
      }
      if (entries) api.free_memory(reinterpret_cast<void**>(&entries));
      if (n < 1000) break;
    }
    api.events_destroy(h_, e);
    std::stable_sort(out.begin(), out.end(),
                     [](const Drop& a, const Drop& b) { return a.time < b.time; });
    return out;
  }

  base::Error RemoveAll() override {
    std::lock_guard<std::mutex> lock(mu_);
    const Fwpuclnt& api = Api();
    base::Result<std::vector<Filter>> filters = list();
    if (!filters.ok()) return filters.error();
    if (DWORD rc = api.txn_begin(h_, 0)) return CallError("FwpmTransactionBegin0", "", rc);
    base::Error err;
    for (size_t i = 0; err.ok() && i < filters->size(); ++i) {
      GUID key = ToGUID((*filters)[i].key);
      if (DWORD rc = api.filter_delete(h_, &key)) {
        err = CallError("FwpmFilterDeleteByKey0", (*filters)[i].name, rc);
      }
    }
    GUID sublayer_key = ToGUID(kSublayerKey), provider_key = ToGUID(kProviderKey);
    FWPM_SUBLAYER0* sub = nullptr;
    if (err.ok() && api.sublayer_get(h_, &sublayer_key, &sub) == ERROR_SUCCESS) {
      api.free_memory(reinterpret_cast<void**>(&sub));
      if (DWORD rc = api.sublayer_delete(h_, &sublayer_key)) {
        err = CallError("FwpmSubLayerDeleteByKey0", kSublayerName, rc);
      }
    }
    FWPM_PROVIDER0* prov = nullptr;
    if (err.ok() && api.provider_get(h_, &provider_key, &prov) == ERROR_SUCCESS) {
      api.free_memory(reinterpret_cast<void**>(&prov));
      if (DWORD rc = api.provider_delete(h_, &provider_key)) {
        err = CallError("FwpmProviderDeleteByKey0", kProviderName, rc);
      }
    }
    if (!err.ok()) {
      api.txn_abort(h_);
      return err;
    }
    if (DWORD rc = api.txn_commit(h_)) return CallError("FwpmTransactionCommit0", "", rc);
    return {};
  }

 private:
  // Our filters; with `ids`, also their run-time ids -> keys.
  base::Result<std::vector<Filter>> list(std::map<UINT64, Guid>* ids = nullptr) {
    const Fwpuclnt& api = Api();
    GUID provider = ToGUID(kProviderKey);
    FWPM_FILTER_ENUM_TEMPLATE0 tmpl{};
    tmpl.providerKey = &provider;
    tmpl.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    tmpl.actionMask = 0xFFFFFFFF;
    std::vector<Filter> out;
    // Both layers: a template names one layer, so each is enumerated.
    for (const GUID& layer : {defs::kLayerRecvAcceptV4, defs::kLayerRecvAcceptV6}) {
      tmpl.layerKey = layer;
      HANDLE e = nullptr;
      if (DWORD rc = api.enum_create(h_, &tmpl, &e)) {
        return CallError("FwpmFilterCreateEnumHandle0", "", rc);
      }
      for (;;) {
        FWPM_FILTER0** entries = nullptr;
        UINT32 n = 0;
        if (DWORD rc = api.filter_enum(h_, e, 1000, &entries, &n)) {
          api.enum_destroy(h_, e);
          return CallError("FwpmFilterEnum0", "", rc);
        }
        for (UINT32 i = 0; i < n; ++i) {
          // The template's provider is honoured by Windows; the check keeps
          // a filter engine that ignores it from handing us others.
          if (entries[i]->providerKey && Same(*entries[i]->providerKey, provider)) {
            out.push_back(FromFilter0(*entries[i]));
            if (ids) (*ids)[entries[i]->filterId] = out.back().key;
          }
        }
        if (entries) api.free_memory(reinterpret_cast<void**>(&entries));
        if (n < 1000) break;
      }
      api.enum_destroy(h_, e);
    }
    return out;
  }

 public:
  base::Error Apply(const std::vector<Guid>& remove, const std::vector<Filter>& add) override {
    std::lock_guard<std::mutex> lock(mu_);
    const Fwpuclnt& api = Api();
    if (DWORD rc = api.txn_begin(h_, 0)) return CallError("FwpmTransactionBegin0", "", rc);
    base::Error err;
    if (!add.empty()) err = ensureObjects();
    for (size_t i = 0; err.ok() && i < remove.size(); ++i) {
      GUID key = ToGUID(remove[i]);
      if (DWORD rc = api.filter_delete(h_, &key)) {
        err = CallError("FwpmFilterDeleteByKey0", remove[i].String(), rc);
      }
    }
    for (size_t i = 0; err.ok() && i < add.size(); ++i) err = addFilter(add[i]);
    if (!err.ok()) {
      api.txn_abort(h_);
      return err;
    }
    if (DWORD rc = api.txn_commit(h_)) return CallError("FwpmTransactionCommit0", "", rc);
    return {};
  }

 private:
  base::Error ensureObjects() {
    const Fwpuclnt& api = Api();
    GUID provider_key = ToGUID(kProviderKey);
    GUID sublayer_key = ToGUID(kSublayerKey);
    std::wstring provider_name = win::Widen(kProviderName);
    std::wstring sublayer_name = win::Widen(kSublayerName);
    std::wstring description = win::Widen(kObjectDescription);
    FWPM_PROVIDER0* have_provider = nullptr;
    if (api.provider_get(h_, &provider_key, &have_provider) == ERROR_SUCCESS) {
      api.free_memory(reinterpret_cast<void**>(&have_provider));
    } else {
      FWPM_PROVIDER0 p{};
      p.providerKey = provider_key;
      p.displayData.name = provider_name.data();
      p.displayData.description = description.data();
      p.flags = defs::kProviderFlagPersistent;
      if (DWORD rc = api.provider_add(h_, &p, nullptr)) {
        return CallError("FwpmProviderAdd0", kProviderName, rc);
      }
    }
    FWPM_SUBLAYER0* have_sublayer = nullptr;
    if (api.sublayer_get(h_, &sublayer_key, &have_sublayer) == ERROR_SUCCESS) {
      api.free_memory(reinterpret_cast<void**>(&have_sublayer));
      return {};
    }
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = sublayer_key;
    s.displayData.name = sublayer_name.data();
    s.displayData.description = description.data();
    s.flags = defs::kSublayerFlagPersistent;
    s.providerKey = &provider_key;
    s.weight = kSublayerWeight;
    if (DWORD rc = api.sublayer_add(h_, &s, nullptr)) {
      return CallError("FwpmSubLayerAdd0", kSublayerName, rc);
    }
    return {};
  }

  base::Error addFilter(const Filter& f) {
    GUID provider_key = ToGUID(kProviderKey);
    std::wstring name = win::Widen(f.name);
    std::wstring description = win::Widen(f.description);
    std::vector<FWPM_FILTER_CONDITION0> conds;
    FWP_V4_ADDR_AND_MASK v4{};
    FWP_V6_ADDR_AND_MASK v6{};
    FWPM_FILTER_CONDITION0 remote{};
    remote.fieldKey = defs::kConditionRemoteAddress;
    remote.matchType = FWP_MATCH_EQUAL;
    const auto& b = f.remote.addr().bytes();
    if (f.remote.is4()) {
      // IPv4 values are host-order integers in the filter engine; an IPv4
      // IPAddr keeps its four bytes first.
      const uint8_t* p = b.data();
      v4.addr = (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | p[3];
      v4.mask = f.remote.bits() == 0 ? 0 : 0xFFFFFFFFu << (32 - f.remote.bits());
      remote.conditionValue.type = FWP_V4_ADDR_MASK;
      remote.conditionValue.v4AddrMask = &v4;
    } else {
      memcpy(v6.addr, b.data(), 16);
      v6.prefixLength = static_cast<UINT8>(f.remote.bits());
      remote.conditionValue.type = FWP_V6_ADDR_MASK;
      remote.conditionValue.v6AddrMask = &v6;
    }
    conds.push_back(remote);
    FWPM_FILTER_CONDITION0 proto{};
    proto.fieldKey = defs::kConditionProtocol;
    proto.matchType = FWP_MATCH_EQUAL;
    proto.conditionValue.type = FWP_UINT8;
    proto.conditionValue.uint8 = defs::kProtocolTcp;
    conds.push_back(proto);
    // Conditions on one field are ORed: one per port.
    for (uint16_t port : f.local_ports) {
      FWPM_FILTER_CONDITION0 c{};
      c.fieldKey = defs::kConditionLocalPort;
      c.matchType = FWP_MATCH_EQUAL;
      c.conditionValue.type = FWP_UINT16;
      c.conditionValue.uint16 = port;
      conds.push_back(c);
    }
    FWPM_FILTER0 filter{};
    filter.filterKey = ToGUID(f.key);
    filter.displayData.name = name.data();
    filter.displayData.description = description.data();
    filter.flags = defs::kFilterFlagPersistent;
    filter.providerKey = &provider_key;
    filter.layerKey = f.remote.is4() ? defs::kLayerRecvAcceptV4 : defs::kLayerRecvAcceptV6;
    filter.subLayerKey = ToGUID(kSublayerKey);
    filter.weight.type = FWP_EMPTY;  // the engine weighs by the conditions
    filter.numFilterConditions = static_cast<UINT32>(conds.size());
    filter.filterCondition = conds.data();
    filter.action.type = FWP_ACTION_BLOCK;
    UINT64 id = 0;
    if (DWORD rc = Api().filter_add(h_, &filter, nullptr, &id)) {
      return CallError("FwpmFilterAdd0", f.name, rc);
    }
    return {};
  }

  const HANDLE h_;
  std::mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<Engine>> Open() {
  const Fwpuclnt& api = Api();
  if (!api.load_error.ok()) return api.load_error;
  FWPM_SESSION0 session{};
  std::wstring name = win::Widen(kProviderName);
  session.displayData.name = name.data();
  // Not dynamic: the persistent objects written in it outlive it anyway,
  // and a dynamic session's would vanish when the service stops.
  HANDLE h = nullptr;
  if (DWORD rc = api.engine_open(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h)) {
    return CallError("FwpmEngineOpen0", "", rc);
  }
  return std::unique_ptr<Engine>(std::make_unique<winEngine>(h));
}

}  // namespace kestrom::platform::wfp
