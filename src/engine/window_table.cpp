#include "engine/window_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/util.h"

namespace kestrom::engine {

slidingWindow& slidingWindow::operator=(slidingWindow&& other) noexcept {
  if (this != &other) {
    Clear();
    n_ = other.n_;
    if (n_ == 1) {
      one_ = other.one_;
    } else if (n_ > 1) {
      many_ = other.many_;
    }
    other.n_ = 0;
  }
  return *this;
}

void slidingWindow::Clear() {
  if (n_ > 1) delete many_;
  n_ = 0;
}

int64_t slidingWindow::newest() const { return n_ == 1 ? one_ : many_->back(); }

int64_t slidingWindow::hit(int64_t t, int64_t window) {
  int64_t oldest_kept;
  if (__builtin_sub_overflow(t, window, &oldest_kept)) oldest_kept = INT64_MIN;
  if (n_ == 0) {
    one_ = t;
    n_ = 1;
    return 1;
  }
  if (n_ == 1) {
    if (one_ < oldest_kept) {
      one_ = t;
      return 1;
    }
    int64_t first = one_;
    // Equal timestamps: the new one goes after the stored one.
    many_ = first <= t ? new std::vector<int64_t>{first, t} : new std::vector<int64_t>{t, first};
    n_ = 2;
    return 2;
  }
  std::vector<int64_t>& ts = *many_;
  auto keep = std::lower_bound(ts.begin(), ts.end(), oldest_kept);
  ts.erase(ts.begin(), keep);
  ts.insert(std::upper_bound(ts.begin(), ts.end(), t), t);
  const size_t size = ts.size();
  if (size == 1) {  // back to the inline form
    int64_t only = ts.front();
    delete many_;
    one_ = only;
    n_ = 1;
    return 1;
  }
  // n_ > 1 marks the heap form; the vector holds the true count.
  n_ = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
  return static_cast<int64_t>(size);
}

namespace {

struct HashKeys {
  uint64_t k[3];
  HashKeys() {
    std::string bytes = base::RandomBytes(sizeof(k));
    std::memcpy(k, bytes.data(), sizeof(k));
  }
};

// Drawn on first use, before the engine's first lookup (static
// initialisation is thread-safe).
const HashKeys& Keys() {
  static const HashKeys keys;
  return keys;
}

// The folded 128-bit product of two words: a multiply-and-fold step keyed
// by the secrets XORed into its inputs, as in wyhash.
inline uint64_t Mix(uint64_t x, uint64_t y) {
  __extension__ typedef unsigned __int128 u128;
  u128 m = static_cast<u128>(x) * y;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

}  // namespace

uint64_t KeyedHash(uint64_t a, uint64_t b) {
  const HashKeys& keys = Keys();
  uint64_t h = Mix(a ^ keys.k[0], b ^ keys.k[1]);
  return Mix(h ^ keys.k[2], 0x9E3779B97F4A7C15ull);
}

namespace {

constexpr size_t kMinCap = 16;
constexpr uint8_t kMaxServices = 255;

// The timestamp lists of windows that hold more than one failure, or one
// that does not fit in 32 bits, addressed by index so a slot stays small.
class timestampPool {
 public:
  uint32_t Take() {
    if (!free_.empty()) {
      uint32_t i = free_.back();
      free_.pop_back();
      return i;
    }
    lists_.emplace_back();
    return static_cast<uint32_t>(lists_.size() - 1);
  }
  void Give(uint32_t i) {
    std::vector<int64_t>().swap(lists_[i]);
    free_.push_back(i);
  }
  std::vector<int64_t>& At(uint32_t i) { return lists_[i]; }
  const std::vector<int64_t>& At(uint32_t i) const { return lists_[i]; }
  // Drops the storage of released lists once no list is in use.
  void ResetIfUnused(size_t in_use) {
    if (in_use == 0) {
      lists_.clear();
      lists_.shrink_to_fit();
      free_.clear();
      free_.shrink_to_fit();
    }
  }

 private:
  std::vector<std::vector<int64_t>> lists_;
  std::vector<uint32_t> free_;
};

// A window in 8 bytes: n == 0 is empty; without kPooled, n == 1 and `v` is
// the one timestamp; with it, `v` indexes the pool and n's other bits are
// the count. The answers are slidingWindow::hit's exactly.
struct compactWindow {
  static constexpr uint32_t kPooled = 0x80000000u;
  uint32_t v = 0;
  uint32_t n = 0;

  static bool Fits(int64_t t) { return t >= 0 && t <= static_cast<int64_t>(UINT32_MAX); }
  bool empty() const { return n == 0; }
  bool pooled() const { return (n & kPooled) != 0; }

  int64_t newest(const timestampPool& pool) const {
    return pooled() ? pool.At(v).back() : static_cast<int64_t>(v);
  }
  void clear(timestampPool& pool, size_t& pooled_count) {
    if (pooled()) {
      pool.Give(v);
      --pooled_count;
    }
    n = 0;
  }
  // One timestamp, inline when it fits.
  void setOne(int64_t t, timestampPool& pool, size_t& pooled_count) {
    if (Fits(t)) {
      if (pooled()) {
        pool.Give(v);
        --pooled_count;
      }
      v = static_cast<uint32_t>(t);
      n = 1;
      return;
    }
    if (!pooled()) {
      v = pool.Take();
      ++pooled_count;
    }
    pool.At(v).assign(1, t);
    n = 1 | kPooled;
  }
  int64_t hit(int64_t t, int64_t window, timestampPool& pool, size_t& pooled_count) {
    int64_t oldest_kept;
    if (__builtin_sub_overflow(t, window, &oldest_kept)) oldest_kept = INT64_MIN;
    if (n == 0) {
      setOne(t, pool, pooled_count);
      return 1;
    }
    if (!pooled()) {
      int64_t one = v;
      if (one < oldest_kept) {
        setOne(t, pool, pooled_count);
        return 1;
      }
      v = pool.Take();
      ++pooled_count;
      // Equal timestamps: the new one goes after the stored one.
      std::vector<int64_t>& ts = pool.At(v);
      if (one <= t) {
        ts = {one, t};
      } else {
        ts = {t, one};
      }
      n = 2 | kPooled;
      return 2;
    }
    std::vector<int64_t>& ts = pool.At(v);
    ts.erase(ts.begin(), std::lower_bound(ts.begin(), ts.end(), oldest_kept));
    ts.insert(std::upper_bound(ts.begin(), ts.end(), t), t);
    const size_t size = ts.size();
    if (size == 1 && Fits(ts.front())) {  // back to the inline form
      int64_t only = ts.front();
      pool.Give(v);
      --pooled_count;
      v = static_cast<uint32_t>(only);
      n = 1;
      return 1;
    }
    n = static_cast<uint32_t>(std::min<size_t>(size, kPooled - 1)) | kPooled;
    return static_cast<int64_t>(size);
  }
};

}  // namespace

// An open-addressing table (linear probing, at most half full, backward
// shift on erase) of windows keyed by (service index, N address bytes).
// Slots are plain bytes: 16 for IPv4, 28 for IPv6.
template <size_t N>
class WindowTable::binaryTable {
 public:
  struct Key {
    std::array<uint8_t, N> addr{};
    uint8_t svc = 0;
    bool operator==(const Key&) const = default;
  };

  static Key MakeKey(const base::IPAddr& ip, int svc) {
    Key k;
    std::memcpy(k.addr.data(), ip.bytes().data(), N);
    k.svc = static_cast<uint8_t>(svc);
    return k;
  }

  int64_t Hit(const Key& k, int64_t t, int64_t window) {
    size_t i = Find(k);
    if (i == slots_.size()) {
      // Keep the load at or below one half: short probe runs.
      if ((used_ + 1) * 2 > slots_.size()) Rehash(std::max(kMinCap, slots_.size() * 2));
      size_t mask = slots_.size() - 1;
      i = Hash(k) & mask;
      while (!slots_[i].w.empty()) i = (i + 1) & mask;
      slots_[i].key = k;
      ++used_;
    }
    return slots_[i].w.hit(t, window, pool_, pooled_);
  }
  void Prefetch(const Key& k) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Hash(k) & (slots_.size() - 1)]);
  }
  void Erase(const Key& k) {
    size_t i = Find(k);
    if (i != slots_.size()) EraseAt(i);
  }
  size_t DropOlderThan(int64_t cutoff) {
    if (used_ == 0) return 0;
    size_t dropped = 0;
    for (Slot& s : slots_) {
      if (!s.w.empty() && s.w.newest(pool_) < cutoff) {
        s.w.clear(pool_, pooled_);
        ++dropped;
      }
    }
    used_ -= dropped;
    pool_.ResetIfUnused(pooled_);
    size_t want = kMinCap;
    while (used_ * 2 > want) want *= 2;
    // Re-insert everything (the cleared slots broke probe runs); shrink only
    // when the table is far larger than needed, to avoid churn.
    Rehash(want * 4 <= slots_.size() ? want : slots_.size());
    return dropped;
  }
  size_t size() const { return used_; }
  size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    compactWindow w;
    Key key;
  };

  static uint64_t Hash(const Key& k) {
    uint64_t a = 0, b = 0;
    if constexpr (N == 4) {
      uint32_t x;
      std::memcpy(&x, k.addr.data(), 4);
      a = x;
    } else {
      std::memcpy(&a, k.addr.data(), 8);
      std::memcpy(&b, k.addr.data() + 8, 8);
    }
    return KeyedHash(a ^ (uint64_t{k.svc} << 56), b);
  }
  size_t Find(const Key& k) const {
    if (slots_.empty()) return 0;
    size_t mask = slots_.size() - 1;
    for (size_t i = Hash(k) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.w.empty()) return slots_.size();
      if (s.key == k) return i;
    }
  }
  void Rehash(size_t new_cap) {
    std::vector<Slot> old(new_cap);
    old.swap(slots_);
    size_t mask = new_cap - 1;
    for (const Slot& s : old) {
      if (s.w.empty()) continue;
      size_t i = Hash(s.key) & mask;
      while (!slots_[i].w.empty()) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  void EraseAt(size_t i) {
    // Backward-shift deletion keeps every probe run unbroken without
    // tombstones.
    size_t mask = slots_.size() - 1;
    slots_[i].w.clear(pool_, pooled_);
    --used_;
    size_t hole = i;
    for (size_t j = (i + 1) & mask; !slots_[j].w.empty(); j = (j + 1) & mask) {
      size_t home = Hash(slots_[j].key) & mask;
      // Move j into the hole when its home is not inside (hole, j].
      bool in_between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (in_between) continue;
      slots_[hole] = slots_[j];
      slots_[j].w.n = 0;  // moved, not released: its pool list now belongs to the hole
      hole = j;
    }
  }

  std::vector<Slot> slots_;  // size a power of two, or empty
  size_t used_ = 0;
  timestampPool pool_;
  size_t pooled_ = 0;  // windows whose timestamps live in the pool
};

WindowTable::WindowTable()
    : v4_(std::make_unique<binaryTable<4>>()), v6_(std::make_unique<binaryTable<16>>()) {}

WindowTable::~WindowTable() = default;

std::string WindowTable::TextKey(std::string_view service, std::string_view ip_text) {
  std::string k;
  k.reserve(service.size() + 1 + ip_text.size());
  k.append(service);
  k.push_back('|');
  k.append(ip_text);
  return k;
}

bool WindowTable::Canonical(std::string_view ip_text, const base::IPAddr& ip) {
  // A strict IPv4 parse is always canonical; IPv6 text may differ in case
  // or zero groups, and such keys stay textual.
  return ip.is4() || ip.String() == ip_text;
}

int WindowTable::FindService(std::string_view service) const {
  for (size_t i = 0; i < services_.size(); ++i) {
    if (services_[i] == service) return static_cast<int>(i);
  }
  return -1;
}

int WindowTable::InternService(std::string_view service) {
  int i = FindService(service);
  if (i >= 0) return i;
  if (services_.size() >= kMaxServices) return -1;
  services_.emplace_back(service);
  return static_cast<int>(services_.size() - 1);
}

void WindowTable::Prefetch(std::string_view service, const base::IPAddr& ip) const {
  int svc = FindService(service);
  if (svc < 0) return;
  if (ip.is4()) {
    v4_->Prefetch(binaryTable<4>::MakeKey(ip, svc));
  } else {
    v6_->Prefetch(binaryTable<16>::MakeKey(ip, svc));
  }
}

int64_t WindowTable::Hit(std::string_view service, std::string_view ip_text,
                         const base::IPAddr& ip, int64_t t, int64_t window) {
  int svc = Canonical(ip_text, ip) ? InternService(service) : -1;
  if (svc < 0) return text_[TextKey(service, ip_text)].hit(t, window);
  if (ip.is4()) return v4_->Hit(binaryTable<4>::MakeKey(ip, svc), t, window);
  return v6_->Hit(binaryTable<16>::MakeKey(ip, svc), t, window);
}

void WindowTable::Erase(std::string_view service, std::string_view ip_text,
                        const base::IPAddr& ip) {
  int svc = Canonical(ip_text, ip) ? FindService(service) : -1;
  if (svc < 0) {
    text_.erase(TextKey(service, ip_text));
    return;
  }
  if (ip.is4()) {
    v4_->Erase(binaryTable<4>::MakeKey(ip, svc));
  } else {
    v6_->Erase(binaryTable<16>::MakeKey(ip, svc));
  }
}

size_t WindowTable::DropOlderThan(int64_t cutoff) {
  size_t dropped = 0;
  for (auto it = text_.begin(); it != text_.end();) {
    if (it->second.size() == 0 || it->second.newest() < cutoff) {
      it = text_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped + v4_->DropOlderThan(cutoff) + v6_->DropOlderThan(cutoff);
}

size_t WindowTable::size() const { return v4_->size() + v6_->size() + text_.size(); }

size_t WindowTable::Capacity() const { return v4_->capacity() + v6_->capacity(); }

}  // namespace kestrom::engine
