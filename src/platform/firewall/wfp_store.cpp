#include "platform/firewall/wfp_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"

namespace kestrom::platform::wfp {
namespace {

// The engine's error for a call that ran out of time; the fault the
// random fault injects (a busy Base Filtering Engine answers it).
constexpr uint32_t kErrTimeout = 0x80320012;  // FWP_E_TIMEOUT

struct CodeDetail {
  uint32_t code;
};

std::optional<Guid> ParseGuid(std::string_view text) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string hex;
  for (char c : text.substr(1, 36)) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 16> canon{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    canon[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // Text order to memory order: Data1..Data3 are little-endian.
  Guid g;
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.bytes[static_cast<size_t>(i)] = canon[static_cast<size_t>(order[i])];
  return g;
}

std::string Clean(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

bool IsMutating(std::string_view call) {
  return call == "FwpmFilterAdd0" || call == "FwpmFilterDeleteByKey0" ||
         call == "FwpmTransactionCommit0" || call == "FwpmProviderAdd0" ||
         call == "FwpmSubLayerAdd0" || call == "FwpmProviderDeleteByKey0" ||
         call == "FwpmSubLayerDeleteByKey0";
}

}  // namespace

std::string Guid::String() const {
  const auto& b = bytes;
  char buf[48];
  std::snprintf(buf, sizeof buf,
                "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

Guid Guid::FromName(std::string_view name) {
  std::string digest = Sha256(name);
  std::array<uint8_t, 16> canon{};
  for (size_t i = 0; i < 16; ++i) canon[i] = static_cast<uint8_t>(digest[i]);
  canon[6] = static_cast<uint8_t>((canon[6] & 0x0f) | 0x50);  // version 5
  canon[8] = static_cast<uint8_t>((canon[8] & 0x3f) | 0x80);  // RFC 4122 variant
  Guid g;
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.bytes[static_cast<size_t>(i)] = canon[static_cast<size_t>(order[i])];
  return g;
}

// Fixed for the life of the product: filters of every release are found
// under these.
const Guid kProviderKey = *ParseGuid("{6b0f3a52-7e1d-4c8a-9d25-b4e7c1a9f301}");
const Guid kSublayerKey = *ParseGuid("{6b0f3a52-7e1d-4c8a-9d25-b4e7c1a9f302}");

base::Error CallError(std::string_view call, std::string_view what, uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", code);
  std::string text = what.empty() ? base::Sprintf("%s: %s", call, hex)
                                  : base::Sprintf("%s %s: %s", call, what, hex);
  return base::Error::WithDetail(text, CodeDetail{code});
}

uint32_t ErrorCode(const base::Error& error) {
  const CodeDetail* d = error.Find<CodeDetail>();
  return d ? d->code : 0;
}

FaultHook ParseFaults(std::string_view text) {
  std::map<std::string, uint32_t, std::less<>> always;
  int percent = 0;
  uint64_t seed = 0;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string call, a, b;
    if (!(words >> call >> a)) continue;
    if (call == "random") {
      words >> b;
      percent = std::clamp(std::atoi(a.c_str()), 0, 100);
      seed = std::strtoull(b.c_str(), nullptr, 10);
    } else {
      always[call] = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 0));
    }
  }
  if (always.empty() && percent == 0) return {};
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [always, percent, rng](std::string_view call, std::string_view) -> uint32_t {
    auto it = always.find(call);
    if (it != always.end()) return it->second;
    if (percent > 0 && IsMutating(call) && static_cast<int>((*rng)() % 100) < percent) {
      return kErrTimeout;
    }
    return 0;
  };
}

FilterStore::FilterStore(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mu_);
  load();
}

FilterStore::~FilterStore() = default;

void FilterStore::SetFault(FaultHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void FilterStore::SetObserver(StoreObserver observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

uint32_t FilterStore::observed(std::string_view call, uint32_t code) {
  if (observer_) {
    std::vector<StoredFilter> now;
    now.reserve(filters_.size());
    for (const auto& [key, f] : filters_) now.push_back(f.f);
    observer_(call, code, now);
  }
  return code;
}

uint32_t FilterStore::fault(std::string_view call, std::string_view what) {
  if (hook_) {
    if (uint32_t code = hook_(call, what)) return code;
  }
  if (file_hook_) return file_hook_(call, what);
  return 0;
}

void FilterStore::readFaultFile() {
  if (path_.empty()) return;
  std::ifstream in(path_ + ".fail", std::ios::binary);
  std::string faults;
  if (in) faults.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The same text keeps its generator, so a random fault goes on drawing.
  if (faults == file_faults_) return;
  file_faults_ = faults;
  file_hook_ = ParseFaults(faults);
}

void FilterStore::delayIfAsked() {
  if (path_.empty()) return;
  std::ifstream in(path_ + ".delay-ms");
  long ms = 0;
  if (in >> ms && ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10000L)));
  }
}

uint32_t FilterStore::OpenSession(bool dynamic, uint64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  readFaultFile();
  if (uint32_t code = fault("FwpmEngineOpen0", "")) return code;
  *id = next_session_++;
  sessions_[*id].dynamic = dynamic;
  return 0;
}

void FilterStore::CloseSession(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (writer_ == id) {
    writer_ = 0;
    cv_.notify_all();
  }
  if (it->second.dynamic) {
    std::erase_if(filters_, [id](const auto& kv) { return kv.second.session == id; });
    std::erase_if(sublayers_, [id](const auto& kv) { return kv.second.session == id; });
    std::erase_if(providers_, [id](const auto& kv) { return kv.second.session == id; });
  }
  sessions_.erase(it);
  observed("FwpmEngineClose0", 0);
}

void FilterStore::waitForWriter(std::unique_lock<std::mutex>& lock, uint64_t id) {
  cv_.wait(lock, [&] { return writer_ == 0 || writer_ == id; });
}

uint32_t FilterStore::Begin(uint64_t id) {
  delayIfAsked();
  std::unique_lock<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  if (it->second.open) return kErrTxnInProgress;
  readFaultFile();
  if (uint32_t code = fault("FwpmTransactionBegin0", "")) return code;
  waitForWriter(lock, id);
  // The session may have been closed while waiting.
  it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  writer_ = id;
  it->second.open.emplace();
  return 0;
}

uint32_t FilterStore::Commit(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  if (!it->second.open) return kErrNoTxnInProgress;
  // A commit that fails aborts the transaction, as the engine does.
  uint32_t code = fault("FwpmTransactionCommit0", "");
  if (code == 0) commitLocked(*it->second.open);
  it->second.open.reset();
  writer_ = 0;
  cv_.notify_all();
  return observed("FwpmTransactionCommit0", code);
}

uint32_t FilterStore::Abort(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  if (!it->second.open) return kErrNoTxnInProgress;
  it->second.open.reset();
  writer_ = 0;
  cv_.notify_all();
  return observed("FwpmTransactionAbort0", 0);
}

void FilterStore::commitLocked(txn& t) {
  bool persistent_changed = false;
  for (auto& [key, p] : t.providers) {
    if (p) {
      persistent_changed |= p->persistent;
      providers_[key] = *p;
    } else {
      auto old = providers_.find(key);
      if (old != providers_.end()) persistent_changed |= old->second.persistent;
      providers_.erase(key);
    }
  }
  for (auto& [key, s] : t.sublayers) {
    if (s) {
      persistent_changed |= s->persistent;
      sublayers_[key] = *s;
    } else {
      auto old = sublayers_.find(key);
      if (old != sublayers_.end()) persistent_changed |= old->second.persistent;
      sublayers_.erase(key);
    }
  }
  for (auto& [key, f] : t.filters) {
    if (f) {
      persistent_changed |= f->f.persistent;
      if (f->f.id == 0) f->f.id = next_filter_id_++;
      filters_[key] = std::move(*f);
    } else {
      auto old = filters_.find(key);
      if (old != filters_.end()) persistent_changed |= old->second.f.persistent;
      filters_.erase(key);
    }
  }
  ++commits_;
  if (persistent_changed) save();
}

uint32_t FilterStore::inTxn(uint64_t id, std::string_view call,
                            const std::function<uint32_t(txn&)>& op) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  if (it->second.open) return observed(call, op(*it->second.open));
  // A lone call: its own transaction.
  lock.unlock();
  delayIfAsked();
  lock.lock();
  waitForWriter(lock, id);
  it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  txn t;
  writer_ = id;
  uint32_t code = op(t);
  if (code == 0) commitLocked(t);
  writer_ = 0;
  cv_.notify_all();
  return observed(call, code);
}

const FilterStore::provider* FilterStore::findProvider(const txn* t, const Guid& key) const {
  if (t) {
    auto c = t->providers.find(key);
    if (c != t->providers.end()) return c->second ? &*c->second : nullptr;
  }
  auto it = providers_.find(key);
  return it == providers_.end() ? nullptr : &it->second;
}

const FilterStore::sublayer* FilterStore::findSublayer(const txn* t, const Guid& key) const {
  if (t) {
    auto c = t->sublayers.find(key);
    if (c != t->sublayers.end()) return c->second ? &*c->second : nullptr;
  }
  auto it = sublayers_.find(key);
  return it == sublayers_.end() ? nullptr : &it->second;
}

const FilterStore::filter* FilterStore::findFilter(const txn* t, const Guid& key) const {
  if (t) {
    auto c = t->filters.find(key);
    if (c != t->filters.end()) return c->second ? &*c->second : nullptr;
  }
  auto it = filters_.find(key);
  return it == filters_.end() ? nullptr : &it->second;
}

uint32_t FilterStore::AddProvider(uint64_t id, const Guid& key, const std::string& name,
                                  bool persistent) {
  return inTxn(id, "FwpmProviderAdd0", [&](txn& t) -> uint32_t {
    if (uint32_t code = fault("FwpmProviderAdd0", name)) return code;
    if (findProvider(&t, key)) return kErrAlreadyExists;
    t.providers[key] = provider{name, persistent, id};
    return 0;
  });
}

uint32_t FilterStore::AddSublayer(uint64_t id, const Guid& key, const Guid& provider_key,
                                  const std::string& name, uint16_t weight, bool persistent) {
  return inTxn(id, "FwpmSubLayerAdd0", [&](txn& t) -> uint32_t {
    if (uint32_t code = fault("FwpmSubLayerAdd0", name)) return code;
    if (findSublayer(&t, key)) return kErrAlreadyExists;
    // A sublayer may belong to no provider (a zero key).
    if (provider_key != Guid{}) {
      const provider* p = findProvider(&t, provider_key);
      if (!p) return kErrProviderNotFound;
      if (persistent && !p->persistent) return kErrLifetimeMismatch;
    }
    t.sublayers[key] = sublayer{provider_key, name, weight, persistent, id};
    return 0;
  });
}

uint32_t FilterStore::GetProvider(uint64_t id, const Guid& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  if (uint32_t code = fault("FwpmProviderGetByKey0", "")) return code;
  const txn* t = it->second.open ? &*it->second.open : nullptr;
  return findProvider(t, key) ? 0 : kErrProviderNotFound;
}

uint32_t FilterStore::GetSublayer(uint64_t id, const Guid& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  if (uint32_t code = fault("FwpmSubLayerGetByKey0", "")) return code;
  const txn* t = it->second.open ? &*it->second.open : nullptr;
  return findSublayer(t, key) ? 0 : kErrSublayerNotFound;
}

uint32_t FilterStore::AddFilter(uint64_t id, const StoredFilter& f) {
  return inTxn(id, "FwpmFilterAdd0", [&](txn& t) -> uint32_t {
    if (uint32_t code = fault("FwpmFilterAdd0", f.filter.name)) return code;
    if (f.filter.name.empty() || f.filter.local_ports.empty()) return kErrInvalidParameter;
    if (findFilter(&t, f.filter.key)) return kErrAlreadyExists;
    const provider* p = findProvider(&t, f.provider);
    if (!p) return kErrProviderNotFound;
    const sublayer* s = findSublayer(&t, f.sublayer);
    if (!s) return kErrSublayerNotFound;
    if (f.persistent && (!p->persistent || !s->persistent)) return kErrLifetimeMismatch;
    t.filters[f.filter.key] = filter{f, id};
    return 0;
  });
}

uint32_t FilterStore::DeleteFilter(uint64_t id, const Guid& key) {
  return inTxn(id, "FwpmFilterDeleteByKey0", [&](txn& t) -> uint32_t {
    const filter* f = findFilter(&t, key);
    if (uint32_t code = fault("FwpmFilterDeleteByKey0", f ? f->f.filter.name : "")) return code;
    if (!f) return kErrFilterNotFound;
    t.filters[key] = std::nullopt;
    return 0;
  });
}

uint32_t FilterStore::DeleteSublayer(uint64_t id, const Guid& key) {
  return inTxn(id, "FwpmSubLayerDeleteByKey0", [&](txn& t) -> uint32_t {
    if (uint32_t code = fault("FwpmSubLayerDeleteByKey0", "")) return code;
    if (!findSublayer(&t, key)) return kErrSublayerNotFound;
    for (const auto& [k, f] : filters_) {
      if (findFilter(&t, k) && f.f.sublayer == key) return kErrInUse;
    }
    for (const auto& [k, f] : t.filters) {
      if (f && f->f.sublayer == key) return kErrInUse;
    }
    t.sublayers[key] = std::nullopt;
    return 0;
  });
}

uint32_t FilterStore::DeleteProvider(uint64_t id, const Guid& key) {
  return inTxn(id, "FwpmProviderDeleteByKey0", [&](txn& t) -> uint32_t {
    if (uint32_t code = fault("FwpmProviderDeleteByKey0", "")) return code;
    if (!findProvider(&t, key)) return kErrProviderNotFound;
    for (const auto& [k, f] : filters_) {
      if (findFilter(&t, k) && f.f.provider == key) return kErrInUse;
    }
    for (const auto& [k, f] : t.filters) {
      if (f && f->f.provider == key) return kErrInUse;
    }
    for (const auto& [k, l] : sublayers_) {
      if (findSublayer(&t, k) && l.provider == key) return kErrInUse;
    }
    for (const auto& [k, l] : t.sublayers) {
      if (l && l->provider == key) return kErrInUse;
    }
    t.providers[key] = std::nullopt;
    return 0;
  });
}

uint32_t FilterStore::Filters(uint64_t id, const std::optional<Guid>& provider_key,
                              std::vector<StoredFilter>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return kErrInvalidHandle;
  if (uint32_t code = fault("FwpmFilterEnum0", "")) return code;
  const txn* t = it->second.open ? &*it->second.open : nullptr;
  out->clear();
  auto want = [&](const StoredFilter& f) { return !provider_key || f.provider == *provider_key; };
  if (!t || t->filters.empty()) {
    for (const auto& [key, f] : filters_) {
      if (want(f.f)) out->push_back(f.f);
    }
    return 0;
  }
  auto a = filters_.begin();
  auto b = t->filters.begin();
  while (a != filters_.end() || b != t->filters.end()) {
    if (b == t->filters.end() || (a != filters_.end() && a->first < b->first)) {
      if (want(a->second.f)) out->push_back(a->second.f);
      ++a;
    } else {
      if (a != filters_.end() && a->first == b->first) ++a;
      if (b->second && want(b->second->f)) out->push_back(b->second->f);
      ++b;
    }
  }
  return 0;
}

bool FilterStore::knockLocked(const base::IPAddr& remote, uint16_t local_port, int64_t time) {
  for (const auto& [key, f] : filters_) {
    const Filter& flt = f.f.filter;
    if (flt.local_ports.empty() || !flt.remote.Contains(remote)) continue;
    if (std::find(flt.local_ports.begin(), flt.local_ports.end(), local_port) ==
        flt.local_ports.end()) {
      continue;
    }
    events_.push_back(NetEvent{time, remote, local_port, f.f.id});
    return true;
  }
  return false;
}

bool FilterStore::Knock(const base::IPAddr& remote, uint16_t local_port, int64_t time) {
  std::lock_guard<std::mutex> lock(mu_);
  return knockLocked(remote, local_port, time);
}

void FilterStore::readKnocks() {
  if (path_.empty()) return;
  std::ifstream in(path_ + ".knocks", std::ios::binary);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    if (n++ < knocks_read_) continue;
    std::istringstream words(line);
    int64_t time = 0;
    std::string addr;
    long port = -1;
    if (!(words >> time >> addr >> port) || port < 0 || port > 65535) continue;
    auto ip = base::IPAddr::Parse(addr);
    if (ip) knockLocked(*ip, static_cast<uint16_t>(port), time);
  }
  knocks_read_ = std::max(knocks_read_, n);
}

uint32_t FilterStore::NetEvents(uint64_t id, int64_t since, std::vector<NetEvent>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sessions_.find(id) == sessions_.end()) return kErrInvalidHandle;
  if (uint32_t code = fault("FwpmNetEventEnum0", "")) return code;
  readKnocks();
  out->clear();
  for (const NetEvent& e : events_) {
    if (e.time >= since) out->push_back(e);
  }
  return 0;
}

std::vector<StoredFilter> FilterStore::Committed() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredFilter> out;
  out.reserve(filters_.size());
  for (const auto& [key, f] : filters_) out.push_back(f.f);
  return out;
}

bool FilterStore::HasCommittedProvider(const Guid& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return providers_.count(key) > 0;
}

bool FilterStore::HasCommittedSublayer(const Guid& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return sublayers_.count(key) > 0;
}

uint64_t FilterStore::Commits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commits_;
}

void FilterStore::Reboot() {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.clear();
  writer_ = 0;
  cv_.notify_all();
  if (!path_.empty()) {
    load();
    return;
  }
  std::erase_if(filters_, [](const auto& kv) { return !kv.second.f.persistent; });
  std::erase_if(sublayers_, [](const auto& kv) { return !kv.second.persistent; });
  std::erase_if(providers_, [](const auto& kv) { return !kv.second.persistent; });
}

// The file: one object per line, tab-separated:
//   P  key  name
//   S  key  provider  weight  name
//   F  key  provider  sublayer  remote  ports(comma-separated)  name  description
void FilterStore::load() {
  // Run-time ids start afresh, as after a reboot.
  next_filter_id_ = 1;
  events_.clear();
  providers_.clear();
  sublayers_.clear();
  filters_.clear();
  if (path_.empty()) return;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = Split(line, '\t');
    if (f.size() >= 3 && f[0] == "P") {
      auto key = ParseGuid(f[1]);
      if (key) providers_[*key] = provider{f[2], true, 0};
    } else if (f.size() >= 5 && f[0] == "S") {
      auto key = ParseGuid(f[1]);
      auto prov = ParseGuid(f[2]);
      if (key && prov) {
        sublayers_[*key] =
            sublayer{*prov, f[4], static_cast<uint16_t>(std::atoi(f[3].c_str())), true, 0};
      }
    } else if (f.size() >= 8 && f[0] == "F") {
      auto key = ParseGuid(f[1]);
      auto prov = ParseGuid(f[2]);
      auto sub = ParseGuid(f[3]);
      auto remote = base::IPPrefix::Parse(f[4]);
      if (!key || !prov || !sub || !remote) continue;
      StoredFilter s;
      s.filter.key = *key;
      s.filter.remote = *remote;
      for (const std::string& p : Split(f[5], ',')) {
        if (!p.empty()) s.filter.local_ports.push_back(static_cast<uint16_t>(std::atoi(p.c_str())));
      }
      s.filter.name = f[6];
      s.filter.description = f[7];
      s.provider = *prov;
      s.sublayer = *sub;
      s.persistent = true;
      s.id = next_filter_id_++;
      filters_[*key] = filter{std::move(s), 0};
    }
  }
}

void FilterStore::save() const {
  if (path_.empty()) return;
  std::string out;
  for (const auto& [key, p] : providers_) {
    if (p.persistent) out += "P\t" + key.String() + "\t" + Clean(p.name) + "\n";
  }
  for (const auto& [key, s] : sublayers_) {
    if (s.persistent) {
      out += "S\t" + key.String() + "\t" + s.provider.String() + "\t" + std::to_string(s.weight) +
             "\t" + Clean(s.name) + "\n";
    }
  }
  for (const auto& [key, f] : filters_) {
    if (!f.f.persistent) continue;
    std::string ports;
    for (uint16_t p : f.f.filter.local_ports) {
      if (!ports.empty()) ports += ",";
      ports += std::to_string(p);
    }
    out += "F\t" + key.String() + "\t" + f.f.provider.String() + "\t" + f.f.sublayer.String() +
           "\t" + f.f.filter.remote.String() + "\t" + ports + "\t" + Clean(f.f.filter.name) +
           "\t" + Clean(f.f.filter.description) + "\n";
  }
  // Whole file or nothing: a reader never sees half of it.
  (void)WriteFileAtomic(path_, out);
}

namespace {
std::mutex g_store_mu;
std::shared_ptr<FilterStore> g_store;  // Guarded by g_store_mu.
}  // namespace

std::shared_ptr<FilterStore> SystemStore() {
  std::lock_guard<std::mutex> lock(g_store_mu);
  if (!g_store) {
    const char* path = std::getenv("KESTROM_WFP_STATE");
    g_store = std::make_shared<FilterStore>(path ? path : "");
  }
  return g_store;
}

void SetSystemStore(std::shared_ptr<FilterStore> store) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  g_store = std::move(store);
}

}  // namespace kestrom::platform::wfp
