#include "engine/ranges.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <array>
#include <compare>
#include <cstring>
#include <utility>

#include "base/util.h"

namespace kestrom::engine {

std::optional<Net> parseNet(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return std::nullopt;
  if (t.find('/') == std::string_view::npos) {
    std::optional<base::IPAddr> ip = base::IPAddr::Parse(t);
    if (!ip) return std::nullopt;
    base::IPAddr a = ip->Unmap();
    return Net(a, a.BitLen());
  }
  return base::IPPrefix::Parse(t);
}

std::string HostCIDR(std::string_view s) {
  std::optional<Net> n = parseNet(s);
  return n ? n->String() : std::string();
}

std::string SubnetCIDR(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return "";
  if (t.find('/') == std::string_view::npos) {
    std::optional<base::IPAddr> ip = base::IPAddr::Parse(t);
    if (!ip) return "";
    base::IPAddr a = ip->Unmap();
    return Net(a, a.is4() ? 24 : 64).String();
  }
  std::optional<Net> n = base::IPPrefix::Parse(t);
  return n ? n->String() : std::string();
}

std::string banBaseIP(std::string_view s) {
  std::optional<Net> n = parseNet(s);
  return n ? n->addr().String() : std::string();
}

bool netContains(const Net& a, const Net& b) {
  return a.addr().BitLen() == b.addr().BitLen() && b.bits() >= a.bits() && a.Contains(b.addr());
}

bool netsOverlap(const Net& a, const Net& b) {
  // Ranges of the other family never overlap.
  if (a.addr().BitLen() != b.addr().BitLen()) return false;
  return a.Contains(b.addr()) || b.Contains(a.addr());
}

std::optional<std::pair<Net, Net>> splitNet(const Net& n) {
  int p = n.bits();
  if (p >= n.addr().BitLen()) return std::nullopt;
  return std::make_pair(Net(n.addr(), p + 1), Net(n.addr().WithBit(p, true), p + 1));
}

bool subtractNet(const Net& n, const std::vector<Net>& allow, std::vector<Net>& out) {
  bool overlaps = false;
  for (const Net& a : allow) {
    if (netContains(a, n)) return true;
    if (!overlaps && netsOverlap(a, n)) overlaps = true;
  }
  if (!overlaps) {
    out.push_back(n);
    return true;
  }
  if (out.size() >= 256) return false;
  std::optional<std::pair<Net, Net>> halves = splitNet(n);
  if (!halves) return true;
  if (!subtractNet(halves->first, allow, out)) return false;
  return subtractNet(halves->second, allow, out);
}

namespace {

// Orders ranges by family, then network address, the wider first. A range
// of IPv4-mapped addresses is a family of its own: it neither contains nor
// overlaps the plain IPv6 ranges around it (see Net::Contains), and within
// each family containment follows the address bits.
struct NetOrder {
  static int Family(const Net& n) { return n.is4() ? 0 : n.addr().is4in6() ? 1 : 2; }
  // The address bytes as two big-endian words: integer compares instead of
  // a memcmp call (this order is the hot spot of the subtraction).
  static uint64_t Word(const Net& n, size_t at) {
    uint64_t w;
    std::memcpy(&w, n.addr().bytes().data() + at, 8);
    return __builtin_bswap64(w);
  }
  bool operator()(const Net& a, const Net& b) const {
    int fa = Family(a), fb = Family(b);
    if (fa != fb) return fa < fb;
    uint64_t ha = Word(a, 0), hb = Word(b, 0);
    if (ha != hb) return ha < hb;
    uint64_t la = Word(a, 8), lb = Word(b, 8);
    if (la != lb) return la < lb;
    return a.bits() < b.bits();
  }
};

}  // namespace

std::vector<Net> subtractWhitelistNets(const std::vector<Net>& ranges,
                                       const std::vector<Net>& allow) {
  // Two ranges of one family either nest or are disjoint, and the pieces of
  // a range depend only on the union of the allowed ranges. So the allowed
  // ranges are reduced once to the widest ones (disjoint, sorted by start),
  // and each range is then cut only by those that overlap it: the one just
  // before its network address if that one reaches it, and those starting
  // inside it. Each range costs a binary search instead of a scan of the
  // whole allow-list, with the same pieces as the plain walk.
  std::vector<Net> sorted = allow;
  std::sort(sorted.begin(), sorted.end(), NetOrder());
  std::vector<Net> widest;
  for (const Net& a : sorted) {
    if (!widest.empty() && netContains(widest.back(), a)) continue;
    widest.push_back(a);
  }

  std::vector<Net> result;
  result.reserve(ranges.size());
  std::vector<Net> pieces;
  std::vector<Net> relevant;
  for (const Net& n : ranges) {
    relevant.clear();
    auto it = std::lower_bound(widest.begin(), widest.end(), n, NetOrder());
    if (it != widest.begin() && netsOverlap(*std::prev(it), n)) relevant.push_back(*std::prev(it));
    for (; it != widest.end() && netsOverlap(*it, n); ++it) relevant.push_back(*it);
    if (relevant.empty()) {  // the common case: untouched
      result.push_back(n);
      continue;
    }
    pieces.clear();
    if (!subtractNet(n, relevant, pieces)) continue;  // too fragmented: dropped
    result.insert(result.end(), pieces.begin(), pieces.end());
  }
  // Equal ranges have equal keys, so sorting makes repeats adjacent.
  std::sort(result.begin(), result.end(), NetOrder());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

std::vector<std::string> subtractWhitelist(const std::vector<Net>& ranges,
                                           const std::vector<Net>& allow) {
  std::vector<Net> nets = subtractWhitelistNets(ranges, allow);
  std::vector<std::string> result;
  result.reserve(nets.size());
  for (const Net& n : nets) result.push_back(n.String());
  std::sort(result.begin(), result.end());
  return result;
}

// ---------------------------------------------------------------------------
// CIDRSet lookup structure.
//
// CIDR ranges of one family either nest or are disjoint, so the members
// reduce to a sorted list of disjoint [start, end] intervals (nested ranges
// fold into the range that contains them). A lookup is "the last interval
// starting at or before x, and does it reach x". A table over the top 16
// bits of the address narrows the binary search to the intervals starting
// in x's /16 (IPv4) or /16 of the IPv6 space.

namespace {

struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  auto operator<=>(const U128&) const = default;
};

uint32_t V4Key(const base::IPAddr& a) {
  const auto& b = a.bytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

U128 V6Key(const base::IPAddr& a) {
  const auto& b = a.bytes();
  U128 k;
  for (int i = 0; i < 8; ++i) k.hi = (k.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) k.lo = (k.lo << 8) | b[i];
  return k;
}

uint32_t Top16(uint32_t k) { return k >> 16; }
uint32_t Top16(const U128& k) { return static_cast<uint32_t>(k.hi >> 48); }

// The last address of a range given its network key and prefix length.
uint32_t EndV4(uint32_t start, int bits) {
  if (bits >= 32) return start;
  return start | static_cast<uint32_t>(0xFFFFFFFFull >> bits);
}

U128 EndV6(U128 start, int bits) {
  U128 end = start;
  if (bits < 64) {
    end.hi |= bits == 0 ? ~uint64_t{0} : (~uint64_t{0} >> bits);
    end.lo = ~uint64_t{0};
  } else if (bits < 128) {
    end.lo |= ~uint64_t{0} >> (bits - 64);
  }
  return end;
}

template <typename K>
class Intervals {
 public:
  // `spans` in any order; nested ones are folded.
  void Build(std::vector<std::pair<K, K>> spans) {
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second > b.second;  // the widest first among equal starts
    });
    starts_.clear();
    ends_.clear();
    for (const auto& [s, e] : spans) {
      if (!ends_.empty() && s <= ends_.back()) continue;  // nested in the last one
      starts_.push_back(s);
      ends_.push_back(e);
    }
    buckets_.clear();
    // Small sets are searched directly; the table pays off for large ones.
    if (starts_.size() >= 64) {
      buckets_.resize(kBuckets + 1);
      size_t i = 0;
      for (uint32_t b = 0; b < kBuckets; ++b) {
        while (i < starts_.size() && Top16(starts_[i]) < b) ++i;
        buckets_[b] = static_cast<uint32_t>(i);
      }
      buckets_[kBuckets] = static_cast<uint32_t>(starts_.size());
    }
  }

  bool Contains(const K& x) const {
    size_t lo = 0;
    size_t hi = starts_.size();
    if (!buckets_.empty()) {
      uint32_t b = Top16(x);
      lo = buckets_[b];
      hi = buckets_[b + 1];
    }
    // First start greater than x within [lo, hi); every start before lo is
    // at most x and every start from hi on is greater.
    auto it = std::upper_bound(starts_.begin() + lo, starts_.begin() + hi, x);
    size_t pos = static_cast<size_t>(it - starts_.begin());
    if (pos == 0) return false;
    return x <= ends_[pos - 1];
  }

 private:
  static constexpr uint32_t kBuckets = 1u << 16;
  std::vector<K> starts_;
  std::vector<K> ends_;
  std::vector<uint32_t> buckets_;
};

}  // namespace

struct CIDRSet::Index {
  Intervals<uint32_t> v4;
  Intervals<U128> v6;
};

CIDRSet::CIDRSet() = default;
CIDRSet::~CIDRSet() = default;

CIDRSet::CIDRSet(const CIDRSet& other) : members_(other.members_) {}

CIDRSet& CIDRSet::operator=(const CIDRSet& other) {
  if (this != &other) {
    members_ = other.members_;
    dirty_.store(true);
  }
  return *this;
}

CIDRSet::CIDRSet(CIDRSet&& other) noexcept : members_(std::move(other.members_)) {
  other.dirty_.store(true);
}

CIDRSet& CIDRSet::operator=(CIDRSet&& other) noexcept {
  if (this != &other) {
    members_ = std::move(other.members_);
    other.members_.clear();
    other.dirty_.store(true);
    dirty_.store(true);
  }
  return *this;
}

std::string CIDRSet::Add(std::string_view s) {
  std::optional<Net> n = parseNet(s);
  if (!n) return "";
  std::string key = n->String();
  members_.insert_or_assign(key, *n);
  dirty_.store(true);
  return key;
}

bool CIDRSet::Remove(std::string_view s) {
  std::optional<Net> n = parseNet(s);
  if (!n) return false;
  if (members_.erase(n->String()) == 0) return false;
  dirty_.store(true);
  return true;
}

const CIDRSet::Index& CIDRSet::index() const {
  if (dirty_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(build_mu_);
    if (dirty_.load(std::memory_order_relaxed)) {
      auto idx = std::make_unique<Index>();
      std::vector<std::pair<uint32_t, uint32_t>> v4;
      std::vector<std::pair<U128, U128>> v6;
      for (const auto& [key, n] : members_) {
        // A range of IPv4-mapped addresses holds exactly the IPv4 range it
        // maps (see Net::Contains), so it is indexed as that range.
        if (n.is4() || (n.addr().is4in6() && n.bits() >= 96)) {
          int bits = n.is4() ? n.bits() : n.bits() - 96;
          uint32_t s = V4Key(n.addr().Unmap());
          v4.emplace_back(s, EndV4(s, bits));
        } else {
          U128 s = V6Key(n.addr());
          v6.emplace_back(s, EndV6(s, n.bits()));
        }
      }
      idx->v4.Build(std::move(v4));
      idx->v6.Build(std::move(v6));
      index_ = std::move(idx);
      dirty_.store(false, std::memory_order_release);
    }
  }
  return *index_;
}

bool CIDRSet::Contains(const base::IPAddr& ip) const {
  if (members_.empty()) return false;
  const Index& idx = index();
  // Same answers as Net::Contains: a mapped address is its IPv4 address,
  // and otherwise the families never mix.
  if (ip.is4()) return idx.v4.Contains(V4Key(ip));
  if (ip.is4in6()) return idx.v4.Contains(V4Key(ip.Unmap()));
  return idx.v6.Contains(V6Key(ip));
}

bool CIDRSet::Contains(std::string_view ip) const {
  if (members_.empty()) return false;
  std::optional<base::IPAddr> a = base::IPAddr::Parse(base::TrimSpace(ip));
  if (!a) return false;
  return Contains(*a);
}

std::vector<std::string> CIDRSet::List() const {
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& [key, n] : members_) out.push_back(key);
  return out;
}

std::vector<Net> CIDRSet::Nets() const {
  std::vector<Net> out;
  out.reserve(members_.size());
  for (const auto& [key, n] : members_) out.push_back(n);
  return out;
}

}  // namespace kestrom::engine
