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

}  // namespace

WindowTable::WindowTable() = default;

WindowTable::~WindowTable() {
  if (slots_ != nullptr) {
    for (size_t i = 0; i < cap_; ++i) slots_[i].~Slot();
    ::operator delete(slots_, std::align_val_t(alignof(Slot)));
  }
}

std::string WindowTable::TextKey(std::string_view service, std::string_view ip_text) {
  std::string k;
  k.reserve(service.size() + 1 + ip_text.size());
  k.append(service);
  k.push_back('|');
  k.append(ip_text);
  return k;
}

std::optional<WindowTable::Key> WindowTable::BinaryKey(std::string_view service,
                                                       std::string_view ip_text,
                                                       const base::IPAddr& ip) {
  // Only an address written exactly in its canonical text maps one-to-one
  // to its binary form (a strict IPv4 parse always is; IPv6 text may differ
  // in case or zero groups, and such keys stay textual).
  if (!ip.is4() && ip.String() != ip_text) return std::nullopt;
  size_t svc = 0;
  while (svc < services_.size() && services_[svc] != service) ++svc;
  if (svc == services_.size()) {
    if (services_.size() >= kMaxServices) return std::nullopt;
    services_.emplace_back(service);
  }
  Key k;
  k.addr = ip.bytes();
  if (ip.is4()) std::fill(k.addr.begin() + 4, k.addr.end(), 0);
  k.svc = static_cast<uint8_t>(svc);
  k.is4 = ip.is4() ? 1 : 0;
  return k;
}

uint64_t WindowTable::HashKey(const Key& k) {
  uint64_t a, b;
  std::memcpy(&a, k.addr.data(), 8);
  std::memcpy(&b, k.addr.data() + 8, 8);
  return KeyedHash(a ^ (uint64_t{k.svc} << 56) ^ (uint64_t{k.is4} << 48), b);
}

void WindowTable::Prefetch(std::string_view service, const base::IPAddr& ip) const {
  if (cap_ == 0) return;
  size_t svc = 0;
  while (svc < services_.size() && services_[svc] != service) ++svc;
  if (svc == services_.size()) return;
  Key k;
  k.addr = ip.bytes();
  if (ip.is4()) std::fill(k.addr.begin() + 4, k.addr.end(), 0);
  k.svc = static_cast<uint8_t>(svc);
  k.is4 = ip.is4() ? 1 : 0;
  __builtin_prefetch(&slots_[HashKey(k) & (cap_ - 1)]);
}

size_t WindowTable::Find(const Key& k) const {
  if (cap_ == 0) return cap_;
  size_t mask = cap_ - 1;
  for (size_t i = HashKey(k) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.size() == 0) return cap_;
    if (s.svc == k.svc && s.is4 == k.is4 && s.addr == k.addr) return i;
  }
}

void WindowTable::Rehash(size_t new_cap) {
  Slot* old = slots_;
  size_t old_cap = cap_;
  slots_ = static_cast<Slot*>(::operator new(new_cap * sizeof(Slot), std::align_val_t(alignof(Slot))));
  for (size_t i = 0; i < new_cap; ++i) new (&slots_[i]) Slot();
  cap_ = new_cap;
  size_t mask = cap_ - 1;
  for (size_t j = 0; j < old_cap; ++j) {
    Slot& s = old[j];
    if (s.size() != 0) {
      Key k{s.addr, s.svc, s.is4};
      size_t i = HashKey(k) & mask;
      while (slots_[i].size() != 0) i = (i + 1) & mask;
      Slot& d = slots_[i];
      static_cast<slidingWindow&>(d) = std::move(static_cast<slidingWindow&>(s));
      d.svc = s.svc;
      d.is4 = s.is4;
      d.addr = s.addr;
    }
    s.~Slot();
  }
  if (old != nullptr) ::operator delete(old, std::align_val_t(alignof(Slot)));
}

int64_t WindowTable::Hit(std::string_view service, std::string_view ip_text,
                         const base::IPAddr& ip, int64_t t, int64_t window) {
  std::optional<Key> k = BinaryKey(service, ip_text, ip);
  if (!k) return text_[TextKey(service, ip_text)].hit(t, window);
  size_t i = Find(*k);
  if (i == cap_) {
    // Keep the load at or below one half: short probe runs.
    if ((used_ + 1) * 2 > cap_) Rehash(std::max(kMinCap, cap_ * 2));
    size_t mask = cap_ - 1;
    i = HashKey(*k) & mask;
    while (slots_[i].size() != 0) i = (i + 1) & mask;
    slots_[i].svc = k->svc;
    slots_[i].is4 = k->is4;
    slots_[i].addr = k->addr;
    ++used_;
  }
  return slots_[i].hit(t, window);
}

void WindowTable::EraseAt(size_t i) {
  // Backward-shift deletion keeps every probe run unbroken without
  // tombstones.
  size_t mask = cap_ - 1;
  slots_[i].Clear();
  --used_;
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j].size() != 0; j = (j + 1) & mask) {
    size_t home = HashKey(Key{slots_[j].addr, slots_[j].svc, slots_[j].is4}) & mask;
    // Move j into the hole when its home is not inside (hole, j].
    bool in_between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (in_between) continue;
    Slot& d = slots_[hole];
    static_cast<slidingWindow&>(d) = std::move(static_cast<slidingWindow&>(slots_[j]));
    d.svc = slots_[j].svc;
    d.is4 = slots_[j].is4;
    d.addr = slots_[j].addr;
    hole = j;
  }
}

void WindowTable::Erase(std::string_view service, std::string_view ip_text,
                        const base::IPAddr& ip) {
  std::optional<Key> k = BinaryKey(service, ip_text, ip);
  if (!k) {
    text_.erase(TextKey(service, ip_text));
    return;
  }
  size_t i = Find(*k);
  if (i != cap_) EraseAt(i);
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
  if (used_ == 0) return dropped;
  // Rebuild into a fresh table sized for the survivors: one pass, no
  // shifting, and the table shrinks after a flood has passed.
  size_t survivors = 0;
  for (size_t i = 0; i < cap_; ++i) {
    if (slots_[i].size() != 0 && slots_[i].newest() < cutoff) {
      slots_[i].Clear();
      ++dropped;
    } else if (slots_[i].size() != 0) {
      ++survivors;
    }
  }
  used_ = survivors;
  size_t want = kMinCap;
  while (survivors * 2 > want) want *= 2;
  // Re-insert everything (the cleared slots broke probe runs); shrink only
  // when the table is far larger than needed, to avoid churn.
  Rehash(want * 4 <= cap_ ? want : cap_);
  return dropped;
}

}  // namespace kestrom::engine
