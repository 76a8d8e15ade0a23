#include "firewall/rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"

namespace kestrom::firewall {

std::string RulePrefix(std::string_view direction, std::string_view category, int64_t port) {
  return base::Sprintf("%s-%s-%s-%d-", kRuleWord, direction, category, port);
}

std::string RuleName(std::string_view direction, std::string_view category, int64_t port,
                     int64_t index) {
  return base::Sprintf("%s-%s-%s-%d-%d", kRuleWord, direction, category, port, index);
}

namespace {

// True when `bits` is a prefix length written the canonical way: decimal,
// no sign, no leading zero.
bool CanonicalBits(std::string_view bits) {
  if (bits.empty() || bits.size() > 3) return false;
  if (bits.size() > 1 && bits[0] == '0') return false;
  return bits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Eight bytes of `s` from `from` as a big-endian number (zero-padded), so
// comparing keys agrees with comparing the texts byte-wise as far as the
// keys go. Canonical address text never holds a NUL byte.
uint64_t SortKey(const std::string& s, size_t from) {
  uint64_t key = 0;
  for (size_t i = from; i < from + 8; ++i) {
    key = (key << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  }
  return key;
}

}  // namespace

std::string canonicalAddress(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return "";
  size_t slash = s.find('/');
  if (slash != std::string_view::npos) {
    auto prefix = base::IPPrefix::Parse(s);
    if (!prefix) return "";
    // The strict parser accepts IPv4 only in its canonical dotted form, so
    // an IPv4 range without host bits and with a plainly written length is
    // already canonical; this spares formatting for the common case.
    std::string_view addr_text = s.substr(0, slash);
    if (prefix->is4() && CanonicalBits(s.substr(slash + 1))) {
      auto addr = base::IPAddr::Parse(addr_text);
      if (addr && addr->is4() && *addr == prefix->addr()) return std::string(s);
    }
    return prefix->String();
  }
  auto addr = base::IPAddr::Parse(s);
  if (!addr) return "";
  if (addr->is4()) return std::string(s);
  return addr->String();
}

namespace {

// Sorts texts in ascending byte order through a small key, so most
// comparisons are one integer compare instead of a memcmp; equal texts end
// up side by side and are kept once.
std::vector<std::string> SortUnique(std::vector<std::string> canon) {
  struct Item {
    uint64_t hi, lo;  // the first sixteen bytes
    size_t index;
  };
  std::vector<Item> items(canon.size());
  for (size_t i = 0; i < canon.size(); ++i) {
    items[i] = Item{SortKey(canon[i], 0), SortKey(canon[i], 8), i};
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return canon[a.index] < canon[b.index];
  });
  std::vector<std::string> out;
  out.reserve(canon.size());
  for (const auto& item : items) {
    std::string& c = canon[item.index];
    if (!out.empty() && out.back() == c) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<std::string> dedupeSort(const std::vector<std::string>& addresses) {
  std::vector<std::string> canon;
  canon.reserve(addresses.size());
  for (const auto& entry : addresses) {
    std::string c = canonicalAddress(entry);
    if (!c.empty()) canon.push_back(std::move(c));
  }
  return SortUnique(std::move(canon));
}

namespace {

// Range text written by hand into one shared buffer: the same text as
// IPPrefix::String, without a string per range while the list is sorted.
constexpr size_t kMaxRangeText = 48;  // "1111:...:8888/128" is 43

char* PutDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* PutV4(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = PutDecimal(p, b[i]);
  }
  return p;
}

char* PutHexGroup(char* p, unsigned v) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      *p++ = kDigits[d];
      started = true;
    }
  }
  return p;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more
// zero groups (the first on a tie) as "::"; a mapped address keeps the
// ::ffff: form with its IPv4 part dotted.
char* PutV6(char* p, const std::array<uint8_t, 16>& b) {
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) {
    for (char c : std::string_view("::ffff:")) *p++ = c;
    return PutV4(p, &b[12]);
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(b[2 * g] << 8 | b[2 * g + 1]);
  int best_start = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > best_len && g - start >= 2) {
      best_start = start;
      best_len = g - start;
    }
  }
  char* const begin = p;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      *p++ = ':';
      *p++ = ':';
      g += best_len - 1;
      continue;
    }
    if (p != begin && p[-1] != ':') *p++ = ':';
    p = PutHexGroup(p, groups[g]);
  }
  return p;
}

size_t PutRange(char* out, const Net& n) {
  char* p = n.is4() ? PutV4(out, n.addr().bytes().data()) : PutV6(out, n.addr().bytes());
  *p++ = '/';
  p = PutDecimal(p, static_cast<unsigned>(n.bits()));
  return static_cast<size_t>(p - out);
}

// The byte order of IPv4 range texts as an integer. Each part of
// "a.b.c.d/n" is followed by '.', '/' or the end, all of which sort before
// every digit, so two texts compare as their first differing part's
// decimal texts do; ranking 0-255 (and 0-32) by their decimal text turns
// the text order into the order of five one-byte ranks.
struct TextRanks {
  uint8_t octet[256];
  uint8_t bits[33];
  TextRanks() {
    Rank(octet, 256);
    Rank(bits, 33);
  }
  static void Rank(uint8_t* rank, int n) {
    std::vector<std::string> texts;
    for (int v = 0; v < n; ++v) texts.push_back(std::to_string(v));
    std::vector<int> order(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) order[static_cast<size_t>(v)] = v;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      return texts[static_cast<size_t>(a)] < texts[static_cast<size_t>(b)];
    });
    for (int r = 0; r < n; ++r) rank[order[static_cast<size_t>(r)]] = static_cast<uint8_t>(r);
  }
};

uint64_t V4TextRank(const Net& n) {
  static const TextRanks ranks;
  const auto& b = n.addr().bytes();
  return uint64_t{ranks.octet[b[0]]} << 32 | uint64_t{ranks.octet[b[1]]} << 24 |
         uint64_t{ranks.octet[b[2]]} << 16 | uint64_t{ranks.octet[b[3]]} << 8 |
         ranks.bits[n.bits()];
}

// Eight bytes of `s` from `from` as a big-endian number, zero-padded (as
// SortKey).
uint64_t ViewKey(std::string_view s, size_t from) {
  if (s.size() >= from + 8) {  // the usual case: one load
    uint64_t word;
    std::memcpy(&word, s.data() + from, 8);
    return __builtin_bswap64(word);
  }
  uint64_t key = 0;
  for (size_t i = from; i < from + 8; ++i) {
    key = (key << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  }
  return key;
}

}  // namespace

namespace {

// The texts of a list of ranges in one buffer, and the order in which they
// are planned: ascending byte order, each text once.
class OrderedTexts {
 public:
  explicit OrderedTexts(const std::vector<Net>& ranges);
  size_t size() const { return order_.size(); }
  std::string_view operator[](size_t k) const { return Text(order_[k]); }

 private:
  std::string_view Text(uint32_t i) const {
    return std::string_view(buffer_.get() + start_[i], start_[i + 1] - start_[i]);
  }
  std::unique_ptr<char[]> buffer_;
  std::vector<uint32_t> start_;  // text i is [start_[i], start_[i + 1])
  std::vector<uint32_t> order_;
};

constexpr int kIndexBits = 24;
constexpr size_t kMaxOrdered = size_t{1} << kIndexBits;

OrderedTexts::OrderedTexts(const std::vector<Net>& ranges)
    : buffer_(new char[ranges.size() * kMaxRangeText]), start_(ranges.size() + 1) {
  // IPv4 ranges are ordered by their text rank (one radix-sorted integer
  // each, the range's position in the low bits), the others by the text's
  // first sixteen bytes and then the whole text; the two runs are merged.
  std::vector<uint64_t> v4;
  struct Item {
    uint64_t hi, lo;
    uint32_t index;
  };
  std::vector<Item> v6;
  v4.reserve(ranges.size());
  uint32_t used = 0;
  for (uint32_t i = 0; i < ranges.size(); ++i) {
    const Net& n = ranges[i];
    start_[i] = used;
    size_t len = PutRange(buffer_.get() + used, n);
    if (n.is4()) {
      v4.push_back(V4TextRank(n) << kIndexBits | i);
    } else {
      std::string_view t(buffer_.get() + used, len);
      v6.push_back(Item{ViewKey(t, 0), ViewKey(t, 8), i});
    }
    used += static_cast<uint32_t>(len);
  }
  start_[ranges.size()] = used;
  base::RadixSort(v4, kIndexBits);
  std::sort(v6.begin(), v6.end(), [&](const Item& a, const Item& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return Text(a.index) < Text(b.index);
  });
  // Repeats are side by side: equal ranks (IPv4) or equal texts (the rest).
  order_.reserve(ranges.size());
  const uint32_t kIndexMask = (uint32_t{1} << kIndexBits) - 1;
  size_t a = 0, b = 0;
  uint64_t v6_head = v6.empty() ? 0 : v6[0].hi;  // first eight bytes of the next IPv6 text
  while (a < v4.size() || b < v6.size()) {
    bool take4 = b == v6.size();
    if (!take4 && a < v4.size()) {
      std::string_view t4 = Text(static_cast<uint32_t>(v4[a]) & kIndexMask);
      uint64_t head = ViewKey(t4, 0);
      take4 = head != v6_head ? head < v6_head : t4 < Text(v6[b].index);
    }
    if (take4) {
      if (a == 0 || (v4[a] >> kIndexBits) != (v4[a - 1] >> kIndexBits)) {
        order_.push_back(static_cast<uint32_t>(v4[a]) & kIndexMask);
      }
      ++a;
    } else {
      if (b == 0 || v6[b].hi != v6[b - 1].hi || v6[b].lo != v6[b - 1].lo ||
          Text(v6[b].index) != Text(v6[b - 1].index)) {
        order_.push_back(v6[b].index);
      }
      ++b;
      if (b < v6.size()) v6_head = v6[b].hi;
    }
  }
}

// Cuts `count` cleaned, sorted addresses into the triple's chunks;
// length(i) is the size of address i, take(i) gives it.
template <typename Length, typename Take>
std::vector<PlannedRule> Chunk(const Direction& direction, const std::string& category,
                               int64_t port, size_t count, Length length_of, Take take) {
  std::vector<PlannedRule> rules;
  const size_t kArgumentWord = std::string_view("remoteip=").size();
  size_t i = 0;
  while (i < count) {
    PlannedRule rule;
    rule.Name = RuleName(direction, category, port, static_cast<int64_t>(rules.size()));
    rule.Direction = direction;
    rule.Service = category;
    rule.Port = port;
    // Greedy over the sorted list: take addresses while the chunk has room
    // for another and its joined text stays within the argument limit. The
    // first address always goes in (no canonical address comes close to
    // the limit), so every chunk is non-empty and the cut is deterministic.
    size_t length = kArgumentWord;
    rule.RemoteIPs.reserve(std::min(kMaxAddressesPerRule, count - i));
    while (i < count && rule.RemoteIPs.size() < kMaxAddressesPerRule) {
      size_t add = length_of(i) + (rule.RemoteIPs.empty() ? 0 : 1);
      if (!rule.RemoteIPs.empty() && length + add > kMaxRemoteIPArgument) break;
      length += add;
      rule.RemoteIPs.push_back(take(i));
      ++i;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

std::vector<std::string> rangeTexts(const std::vector<Net>& ranges) {
  if (ranges.size() >= kMaxOrdered) {  // beyond the packed keys
    std::vector<std::string> canon;
    canon.reserve(ranges.size());
    for (const Net& n : ranges) canon.push_back(n.String());
    return SortUnique(std::move(canon));
  }
  OrderedTexts texts(ranges);
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (size_t k = 0; k < texts.size(); ++k) out.emplace_back(texts[k]);
  return out;
}

std::vector<PlannedRule> chunkRules(const Direction& direction, const std::string& category,
                                 int64_t port, std::vector<std::string> cleaned) {
  return Chunk(
      direction, category, port, cleaned.size(), [&](size_t i) { return cleaned[i].size(); },
      [&](size_t i) { return std::move(cleaned[i]); });
}

std::vector<PlannedRule> PlanRules(const Direction& direction, const std::string& category,
                                int64_t port, const std::vector<std::string>& addresses) {
  return chunkRules(direction, category, port, dedupeSort(addresses));
}

std::vector<PlannedRule> PlanRangeRules(const Direction& direction, const std::string& category,
                                     int64_t port, const std::vector<Net>& ranges) {
  if (ranges.size() >= kMaxOrdered) return chunkRules(direction, category, port, rangeTexts(ranges));
  // The texts go straight from the buffer into the rules.
  OrderedTexts texts(ranges);
  return Chunk(
      direction, category, port, texts.size(), [&](size_t i) { return texts[i].size(); },
      [&](size_t i) { return std::string(texts[i]); });
}

}  // namespace kestrom::firewall
