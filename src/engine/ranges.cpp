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

bool RangeWithin(const Net& n, int prefix4, int prefix6) {
  if (n.is4()) return n.bits() >= prefix4;
  // The IPv4-mapped block ::ffff:0:0/96: a range inside it is measured as
  // the IPv4 range it maps, a range around it as all of IPv4.
  static const base::IPAddr mapped = *base::IPAddr::Parse("::ffff:0.0.0.0");
  if (n.bits() <= 96 && mapped.Masked(n.bits()) == n.addr()) return false;
  if (n.bits() > 96 && n.addr().Masked(96) == mapped) return n.bits() - 96 >= prefix4;
  return n.bits() >= prefix6;
}

bool ServerRangeAllowed(const Net& n) {
  return RangeWithin(n, kWidestServerPrefix4, kWidestServerPrefix6);
}

bool ReportedRangeAllowed(const Net& n) {
  return RangeWithin(n, kWidestReportPrefix4, kWidestReportPrefix6);
}

std::string FleetRangeRefusal(std::string_view cidr) {
  std::optional<Net> n = parseNet(cidr);
  if (!n) return std::string(cidr) + " is not an address or range";
  if (ServerRangeAllowed(*n)) return "";
  return std::string(cidr) +
         " is too wide: a fleet-wide range may be at most /8 (IPv4) or /32 (IPv6)";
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
  // No bound on the pieces: a banned range that is left out is not
  // blocked at all. The walk splits only halves that an allowed range
  // overlaps, so the pieces number at most the prefix depth times the
  // allowed ranges inside n.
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

namespace {

// A range as integers: its family (as NetOrder), its network address as
// two big-endian words (an IPv4 address in the top 32 bits of `hi`, the
// rest zero) and its prefix length counted over those 128 bits. Within a
// family, a range contains an address exactly when the address's top
// `bits` bits equal the network's: for IPv4 the bits line up at the top,
// and a mapped range (::ffff:a.b.c.d/n, n >= 96) compares the same bits as
// the IPv4 range it stands for.
struct RangeKey {
  uint64_t hi = 0, lo = 0;
  int bits = 0;
  int family = 0;

  static RangeKey Of(const Net& n) {
    RangeKey k;
    k.family = NetOrder::Family(n);
    k.hi = NetOrder::Word(n, 0);
    k.lo = NetOrder::Word(n, 8);
    k.bits = n.bits();
    return k;
  }
  // x's network address lies inside this range (families equal).
  bool HoldsStartOf(const RangeKey& x) const {
    if (bits == 0) return true;
    if (bits <= 64) return ((x.hi ^ hi) >> (64 - bits)) == 0;
    return x.hi == hi && (bits == 128 ? x.lo == lo : ((x.lo ^ lo) >> (128 - bits)) == 0);
  }
  // netsOverlap: same family, and one range holds the other's start.
  bool Overlaps(const RangeKey& x) const {
    return family == x.family && (HoldsStartOf(x) || x.HoldsStartOf(*this));
  }
  // The range itself.
  Net ToNet() const {
    if (family == 0) {
      return Net(base::IPAddr::V4(static_cast<uint8_t>(hi >> 56), static_cast<uint8_t>(hi >> 48),
                                  static_cast<uint8_t>(hi >> 40), static_cast<uint8_t>(hi >> 32)),
                 bits);
    }
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 8; ++i) {
      b[static_cast<size_t>(i)] = static_cast<uint8_t>(hi >> (56 - 8 * i));
      b[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    }
    return Net(base::IPAddr::V6(b), bits);
  }
  // NetOrder.
  bool operator<(const RangeKey& x) const {
    if (family != x.family) return family < x.family;
    if (hi != x.hi) return hi < x.hi;
    if (lo != x.lo) return lo < x.lo;
    return bits < x.bits;
  }
};

// subtractNet over integer keys, for the ranges an allowed range touches:
// the same walk, every allowed range given of n's family.
bool SubtractKey(const RangeKey& n, const std::vector<RangeKey>& allow,
                 std::vector<RangeKey>& out) {
  bool overlaps = false;
  for (const RangeKey& a : allow) {
    if (a.bits <= n.bits && a.HoldsStartOf(n)) return true;
    if (!overlaps && a.Overlaps(n)) overlaps = true;
  }
  if (!overlaps) {
    out.push_back(n);
    return true;
  }
  if (n.bits >= (n.family == 0 ? 32 : 128)) return true;  // a single address: no halves
  RangeKey low = n, high = n;
  low.bits = high.bits = n.bits + 1;
  if (n.bits < 64) {
    high.hi |= uint64_t{1} << (63 - n.bits);
  } else {
    high.lo |= uint64_t{1} << (127 - n.bits);
  }
  if (!SubtractKey(low, allow, out)) return false;
  return SubtractKey(high, allow, out);
}

// Which blocks of 2^16 (the top 16 bits of each family's addresses: of the
// IPv4 address for IPv4 and mapped ranges, of the 128 bits for IPv6) hold
// any part of the allowed ranges. A range no wider than one block that
// starts in an unmarked block overlaps no allowed range: an allowed range
// holding its start would mark that block, and one starting inside it
// lies in that block.
class AllowedBlocks {
 public:
  void Mark(const RangeKey& k) {
    uint32_t first = Block(k);
    int width = RelativeBits(k);
    uint32_t last = width >= 16 ? first : first | ((1u << (16 - width)) - 1);
    for (uint32_t b = first; b <= last; ++b) map_[k.family][b / 64] |= uint64_t{1} << (b % 64);
  }
  // True when `k` is certainly untouched by every marked range.
  bool Clear(const RangeKey& k) const {
    if (RelativeBits(k) < 16) return false;
    uint32_t b = Block(k);
    return (map_[k.family][b / 64] >> (b % 64) & 1) == 0;
  }

 private:
  static int RelativeBits(const RangeKey& k) { return k.family == 1 ? k.bits - 96 : k.bits; }
  static uint32_t Block(const RangeKey& k) {
    return static_cast<uint32_t>(k.family == 1 ? (k.lo >> 16) & 0xFFFF : k.hi >> 48);
  }
  std::array<std::array<uint64_t, 1024>, 3> map_{};
};

// Sorts `nets` into NetOrder and drops repeats. IPv4 and mapped ranges are
// one 64-bit key each (32 address bits, 6 bits of prefix length, the
// position), sorted by radix; plain IPv6 ranges are few in practice and
// sorted by comparison.
std::vector<Net> SortUniqueNets(const std::vector<Net>& nets) {
  constexpr int kIndexBits = 26;
  std::vector<Net> out;
  out.reserve(nets.size());
  if (nets.size() >= (size_t{1} << kIndexBits)) {  // beyond the packed keys
    out = nets;
    std::sort(out.begin(), out.end(), NetOrder());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::vector<uint64_t> v4, mapped;
  std::vector<std::pair<RangeKey, uint32_t>> v6;
  v4.reserve(nets.size());
  for (uint32_t i = 0; i < nets.size(); ++i) {
    RangeKey k = RangeKey::Of(nets[i]);
    if (k.family == 2) {
      v6.emplace_back(k, i);
      continue;
    }
    uint32_t addr = k.family == 0 ? static_cast<uint32_t>(k.hi >> 32) : static_cast<uint32_t>(k.lo);
    uint64_t bits = static_cast<uint64_t>(k.family == 0 ? k.bits : k.bits - 96);
    uint64_t packed = (uint64_t{addr} << 32) | (bits << kIndexBits) | i;
    (k.family == 0 ? v4 : mapped).push_back(packed);
  }
  auto take = [&](std::vector<uint64_t>& keys) {
    base::RadixSort(keys, kIndexBits);
    for (size_t j = 0; j < keys.size(); ++j) {
      if (j > 0 && (keys[j] >> kIndexBits) == (keys[j - 1] >> kIndexBits)) continue;
      out.push_back(nets[keys[j] & ((uint64_t{1} << kIndexBits) - 1)]);
    }
  };
  take(v4);
  take(mapped);
  std::sort(v6.begin(), v6.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t j = 0; j < v6.size(); ++j) {
    if (j > 0 && !(v6[j - 1].first < v6[j].first)) continue;
    out.push_back(nets[v6[j].second]);
  }
  return out;
}

}  // namespace

std::vector<Net> subtractWhitelistNets(const std::vector<Net>& ranges,
                                       const std::vector<Net>& allow) {
  // Two ranges of one family either nest or are disjoint, and the pieces of
  // a range depend only on the union of the allowed ranges. So the allowed
  // ranges are reduced once to the widest ones (disjoint, sorted by start),
  // and each range is then cut only by those that overlap it: the one just
  // before its network address if that one reaches it, and those starting
  // inside it. Each range costs a binary search over integer keys instead
  // of a scan of the whole allow-list, with the same pieces as the plain
  // walk.
  std::vector<Net> sorted = allow;
  std::sort(sorted.begin(), sorted.end(), NetOrder());
  std::vector<Net> widest;
  for (const Net& a : sorted) {
    if (!widest.empty() && netContains(widest.back(), a)) continue;
    widest.push_back(a);
  }
  std::vector<RangeKey> keys;
  keys.reserve(widest.size());
  // The block table pays off for long lists only (it is 24 KB to clear).
  std::unique_ptr<AllowedBlocks> blocks;
  if (ranges.size() >= 1024) blocks = std::make_unique<AllowedBlocks>();
  for (const Net& a : widest) {
    keys.push_back(RangeKey::Of(a));
    if (blocks) blocks->Mark(keys.back());
  }

  std::vector<Net> result;
  result.reserve(ranges.size());
  std::vector<RangeKey> pieces;
  std::vector<RangeKey> relevant;
  for (const Net& n : ranges) {
    const RangeKey k = RangeKey::Of(n);
    if (blocks && blocks->Clear(k)) {  // the common case: far from every allowed range
      result.push_back(n);
      continue;
    }
    size_t at = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
    bool before = at > 0 && keys[at - 1].Overlaps(k);
    bool inside = at < keys.size() && keys[at].Overlaps(k);
    if (!before && !inside) {  // the common case: untouched
      result.push_back(n);
      continue;
    }
    relevant.clear();
    if (before) relevant.push_back(keys[at - 1]);
    for (; at < keys.size() && keys[at].Overlaps(k); ++at) relevant.push_back(keys[at]);
    pieces.clear();
    SubtractKey(k, relevant, pieces);
    for (const RangeKey& p : pieces) result.push_back(p.ToNet());
  }
  return SortUniqueNets(result);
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
