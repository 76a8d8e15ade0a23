// The filter engine of the POSIX build: the process's FilterStore, called
// the way wfp_win.cpp calls fwpuclnt.dll (the same steps, the same codes).
#include <map>
#include <mutex>

#include "platform/firewall/wfp.h"
#include "platform/firewall/wfp_store.h"

namespace kestrom::platform::wfp {
namespace {

class storeEngine : public Engine {
 public:
  storeEngine(std::shared_ptr<FilterStore> store, uint64_t session)
      : store_(std::move(store)), session_(session) {}
  ~storeEngine() override { store_->CloseSession(session_); }

  base::Result<std::vector<Filter>> ListFilters() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<StoredFilter> stored;
    if (uint32_t code = store_->Filters(session_, kProviderKey, &stored)) {
      return CallError("FwpmFilterEnum0", "", code);
    }
    std::vector<Filter> out;
    out.reserve(stored.size());
    for (StoredFilter& s : stored) out.push_back(std::move(s.filter));
    return out;
  }

  base::Error Apply(const std::vector<Guid>& remove, const std::vector<Filter>& add) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (uint32_t code = store_->Begin(session_)) {
      return CallError("FwpmTransactionBegin0", "", code);
    }
    base::Error err;
    if (!add.empty()) err = ensureObjects();
    for (size_t i = 0; err.ok() && i < remove.size(); ++i) {
      const Guid& key = remove[i];
      if (uint32_t code = store_->DeleteFilter(session_, key)) {
        err = CallError("FwpmFilterDeleteByKey0", key.String(), code);
      }
    }
    for (size_t i = 0; err.ok() && i < add.size(); ++i) {
      StoredFilter s{add[i], kProviderKey, kSublayerKey, true};
      if (uint32_t code = store_->AddFilter(session_, s)) {
        err = CallError("FwpmFilterAdd0", add[i].name, code);
      }
    }
    if (!err.ok()) {
      // A failed call leaves the transaction open: abort it, so nothing of
      // it lands.
      (void)store_->Abort(session_);
      return err;
    }
    if (uint32_t code = store_->Commit(session_)) {
      return CallError("FwpmTransactionCommit0", "", code);
    }
    return {};
  }

  base::Result<std::vector<Drop>> Drops(int64_t since) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<StoredFilter> ours;
    if (uint32_t code = store_->Filters(session_, kProviderKey, &ours)) {
      return CallError("FwpmFilterEnum0", "", code);
    }
    std::map<uint64_t, Guid> keys;
    for (const StoredFilter& f : ours) keys[f.id] = f.filter.key;
    std::vector<NetEvent> events;
    if (uint32_t code = store_->NetEvents(session_, since, &events)) {
      return CallError("FwpmNetEventEnum0", "", code);
    }
    std::vector<Drop> out;
    for (const NetEvent& e : events) {
      auto k = keys.find(e.filter_id);
      if (k != keys.end()) out.push_back(Drop{e.time, e.remote, e.local_port, k->second});
    }
    return out;
  }

  base::Error RemoveAll() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<StoredFilter> stored;
    if (uint32_t code = store_->Filters(session_, kProviderKey, &stored)) {
      return CallError("FwpmFilterEnum0", "", code);
    }
    if (uint32_t code = store_->Begin(session_)) {
      return CallError("FwpmTransactionBegin0", "", code);
    }
    base::Error err;
    for (size_t i = 0; err.ok() && i < stored.size(); ++i) {
      if (uint32_t code = store_->DeleteFilter(session_, stored[i].filter.key)) {
        err = CallError("FwpmFilterDeleteByKey0", stored[i].filter.name, code);
      }
    }
    if (err.ok() && store_->GetSublayer(session_, kSublayerKey) == 0) {
      if (uint32_t code = store_->DeleteSublayer(session_, kSublayerKey)) {
        err = CallError("FwpmSubLayerDeleteByKey0", kSublayerName, code);
      }
    }
    if (err.ok() && store_->GetProvider(session_, kProviderKey) == 0) {
      if (uint32_t code = store_->DeleteProvider(session_, kProviderKey)) {
        err = CallError("FwpmProviderDeleteByKey0", kProviderName, code);
      }
    }
    if (!err.ok()) {
      (void)store_->Abort(session_);
      return err;
    }
    if (uint32_t code = store_->Commit(session_)) {
      return CallError("FwpmTransactionCommit0", "", code);
    }
    return {};
  }

 private:
  // Inside the open transaction: the persistent provider and sublayer,
  // added when missing.
  base::Error ensureObjects() {
    if (store_->GetProvider(session_, kProviderKey) != 0) {
      if (uint32_t code = store_->AddProvider(session_, kProviderKey, kProviderName, true)) {
        return CallError("FwpmProviderAdd0", kProviderName, code);
      }
    }
    if (store_->GetSublayer(session_, kSublayerKey) != 0) {
      if (uint32_t code = store_->AddSublayer(session_, kSublayerKey, kProviderKey, kSublayerName,
                                              kSublayerWeight, true)) {
        return CallError("FwpmSubLayerAdd0", kSublayerName, code);
      }
    }
    return {};
  }

  const std::shared_ptr<FilterStore> store_;
  const uint64_t session_;
  std::mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<Engine>> Open() {
  std::shared_ptr<FilterStore> store = SystemStore();
  uint64_t session = 0;
  if (uint32_t code = store->OpenSession(false, &session)) {
    return CallError("FwpmEngineOpen0", "", code);
  }
  return std::unique_ptr<Engine>(std::make_unique<storeEngine>(store, session));
}

}  // namespace kestrom::platform::wfp
