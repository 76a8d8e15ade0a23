#include "geo/mmdb.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/format.h"
#include "base/netip.h"

namespace kestrom::geo {
namespace {

constexpr std::string_view kMarker("\xAB\xCD\xEFMaxMind.com", 14);
// The metadata sits within the last 128 KiB of the file.
constexpr size_t kMetadataWindow = 128 * 1024;
// Maps and arrays nested deeper than this are refused (real databases nest
// three or four levels).
constexpr int kMaxDepth = 32;

enum Type : int {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kContainer = 12,
  kEndMarker = 13,
  kBool = 14,
  kFloat = 15,
};

base::Error Bad(std::string what) { return base::Error::New("country database: " + what); }
base::Error Plain(std::string what) { return base::Error::New(std::move(what)); }

// One section of the file (the data section, or the metadata), decoded
// with every offset checked against its end. `budget` bounds the steps of
// all decoding done through it, so a hostile data section costs at most a
// fixed multiple of its size.
class Section {
 public:
  Section(const uint8_t* base, size_t size, uint64_t budget)
      : base_(base), size_(size), budget_(budget) {}

  struct Item {
    int type = 0;
    uint64_t size = 0;    // bytes of a string/bytes/number; entries of a map/array; a bool's value
    size_t payload = 0;   // offset of what follows the control bytes
  };

  // Reads the control bytes at `off` (a pointer is returned as kPointer
  // with its target in `size`).
  base::Error Control(size_t off, Item& out) {
    if (budget_ == 0) return Plain("data section too costly to check");
    --budget_;
    if (off >= size_) return Plain("data offset outside its section");
    uint8_t ctrl = base_[off++];
    int type = ctrl >> 5;
    if (type == kPointer) {
      int ss = (ctrl >> 3) & 3;
      uint64_t v = ctrl & 7;
      size_t n = static_cast<size_t>(ss) + 1;
      if (off + n > size_) return Plain("pointer cut off");
      uint64_t p = 0;
      for (size_t i = 0; i < n; ++i) p = (p << 8) | base_[off + i];
      static const uint64_t kAdd[4] = {0, 2048, 526336, 0};
      if (ss < 3) p = ((v << (8 * n)) | p) + kAdd[ss];
      out.type = kPointer;
      out.size = p;
      out.payload = off + n;
      return {};
    }
    if (type == 0) {
      if (off >= size_) return Plain("extended type cut off");
      type = 7 + base_[off++];
      if (type < 8 || type > kFloat) return Plain(base::Sprintf("unknown data type %d", type));
    }
    uint64_t size = ctrl & 31;
    if (size >= 29) {
      size_t n = static_cast<size_t>(size - 28);
      if (off + n > size_) return Plain("data size cut off");
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | base_[off + i];
      off += n;
      static const uint64_t kAdd[4] = {0, 29, 285, 65821};
      size = kAdd[n] + v;
    }
    out.type = type;
    out.size = size;
    out.payload = off;
    return {};
  }

  // Follows one pointer; a pointer to a pointer is invalid.
  base::Error Resolve(size_t off, Item& out) {
    if (auto e = Control(off, out); !e.ok()) return e;
    if (out.type != kPointer) return {};
    if (out.size >= size_) return Plain("pointer outside its section");
    if (auto e = Control(static_cast<size_t>(out.size), out); !e.ok()) return e;
    if (out.type == kPointer) return Plain("pointer to a pointer");
    return {};
  }

  // The offset just past the value at `off` (a pointer is skipped as its
  // own bytes; its target is not read).
  base::Error Skip(size_t off, int depth, size_t& next) {
    if (depth > kMaxDepth) return Plain("data nested too deep");
    Item it;
    if (auto e = Control(off, it); !e.ok()) return e;
    size_t p = it.payload;
    switch (it.type) {
      case kPointer:
        if (it.size >= size_) return Plain("pointer outside its section");
        next = p;
        return {};
      case kMap:
      case kArray: {
        uint64_t entries = it.type == kMap ? it.size * 2 : it.size;
        // Every entry takes at least one byte.
        if (entries > size_ - p) return Plain("map or array larger than its section");
        for (uint64_t i = 0; i < entries; ++i) {
          if (auto e = Skip(p, depth + 1, p); !e.ok()) return e;
        }
        next = p;
        return {};
      }
      case kBool:
        if (it.size > 1) return Plain("boolean with a size");
        next = p;
        return {};
      case kContainer:
      case kEndMarker:
        return Plain("data cache container or end marker inside data");
      case kDouble:
        if (it.size != 8) return Plain("double of the wrong size");
        break;
      case kFloat:
        if (it.size != 4) return Plain("float of the wrong size");
        break;
      case kUint16:
        if (it.size > 2) return Plain("integer too long");
        break;
      case kUint32:
      case kInt32:
        if (it.size > 4) return Plain("integer too long");
        break;
      case kUint64:
        if (it.size > 8) return Plain("integer too long");
        break;
      case kUint128:
        if (it.size > 16) return Plain("integer too long");
        break;
      default:
        break;
    }
    if (it.size > size_ - p) return Plain("value cut off");
    next = p + static_cast<size_t>(it.size);
    return {};
  }

  // The string at `off` (through one pointer).
  base::Error String(size_t off, std::string_view& out) {
    Item it;
    if (auto e = Resolve(off, it); !e.ok()) return e;
    if (it.type != kString) return Plain("map key or value is not a string");
    if (it.size > size_ - it.payload) return Plain("string cut off");
    out = std::string_view(reinterpret_cast<const char*>(base_ + it.payload),
                           static_cast<size_t>(it.size));
    return {};
  }

  // An unsigned integer of any width up to 64 bits (through one pointer).
  base::Error Unsigned(size_t off, uint64_t& out) {
    Item it;
    if (auto e = Resolve(off, it); !e.ok()) return e;
    if (it.type != kUint16 && it.type != kUint32 && it.type != kUint64 && it.type != kUint128) {
      return Plain("metadata number is not an unsigned integer");
    }
    if (it.size > size_ - it.payload) return Plain("integer cut off");
    uint64_t v = 0;
    for (uint64_t i = 0; i < it.size; ++i) {
      if (v >> 56) return Plain("metadata number too large");
      v = (v << 8) | base_[it.payload + i];
    }
    out = v;
    return {};
  }

  // Calls fn(key, value offset) for each entry of the map at `off` (through
  // one pointer), until fn returns false. Errors: not a map, malformed.
  template <typename Fn>
  base::Error ForEachEntry(size_t off, Fn&& fn) {
    Item it;
    if (auto e = Resolve(off, it); !e.ok()) return e;
    if (it.type != kMap) return Plain("record is not a map");
    if (it.size * 2 > size_ - it.payload) return Plain("map larger than its section");
    size_t p = it.payload;
    for (uint64_t i = 0; i < it.size; ++i) {
      std::string_view key;
      if (auto e = String(p, key); !e.ok()) return e;
      if (auto e = Skip(p, 0, p); !e.ok()) return e;
      size_t value = p;
      if (!fn(key, value)) return {};
      if (auto e = Skip(p, 0, p); !e.ok()) return e;
    }
    return {};
  }

 private:
  const uint8_t* base_;
  size_t size_;
  uint64_t budget_;
};

// The code under `key` ("country" or "registered_country") → "iso_code"
// of the record at `off`, or empty.
base::Error FindCode(Section& s, size_t off, std::string_view key, CountryCode& code, bool& found) {
  found = false;
  size_t inner = 0;
  bool has = false;
  if (auto e = s.ForEachEntry(off, [&](std::string_view k, size_t v) {
        if (k != key) return true;
        inner = v;
        has = true;
        return false;
      });
      !e.ok()) {
    return e;
  }
  if (!has) return {};
  std::string_view iso;
  bool has_iso = false;
  base::Error inner_error;
  if (auto e = s.ForEachEntry(inner, [&](std::string_view k, size_t v) {
        if (k != "iso_code") return true;
        inner_error = s.String(v, iso);
        has_iso = true;
        return false;
      });
      !e.ok()) {
    return e;
  }
  if (!inner_error.ok()) return inner_error;
  if (!has_iso || iso.size() != 2) return {};
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!upper(iso[0]) || !upper(iso[1])) return {};
  code = {iso[0], iso[1]};
  found = true;
  return {};
}

}  // namespace

uint32_t Database::Record(uint32_t node, int bit) const {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes_.data());
  switch (meta_.record_size) {
    case 24: {
      const uint8_t* n = p + static_cast<size_t>(node) * 6 + (bit ? 3 : 0);
      return (uint32_t{n[0]} << 16) | (uint32_t{n[1]} << 8) | n[2];
    }
    case 28: {
      const uint8_t* n = p + static_cast<size_t>(node) * 7;
      if (bit == 0) {
        return ((uint32_t{n[3]} & 0xF0) << 20) | (uint32_t{n[0]} << 16) | (uint32_t{n[1]} << 8) |
               n[2];
      }
      return ((uint32_t{n[3]} & 0x0F) << 24) | (uint32_t{n[4]} << 16) | (uint32_t{n[5]} << 8) |
             n[6];
    }
    default: {
      const uint8_t* n = p + static_cast<size_t>(node) * 8 + (bit ? 4 : 0);
      return (uint32_t{n[0]} << 24) | (uint32_t{n[1]} << 16) | (uint32_t{n[2]} << 8) | n[3];
    }
  }
}

base::Result<std::shared_ptr<const Database>> Database::FromBytes(std::string bytes) {
  if (bytes.size() > kMaxDatabaseBytes) {
    return Bad(base::Sprintf("larger than %d MiB", static_cast<int64_t>(kMaxDatabaseBytes >> 20)));
  }
  std::shared_ptr<Database> db(new Database());
  db->bytes_ = std::move(bytes);
  const std::string& b = db->bytes_;
  size_t window_start = b.size() > kMetadataWindow ? b.size() - kMetadataWindow : 0;
  size_t marker = b.rfind(kMarker);
  if (marker == std::string::npos || marker < window_start) {
    return Bad("no metadata (not a MaxMind DB file, or cut off)");
  }
  size_t meta_start = marker + kMarker.size();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(b.data());
  Section meta(base + meta_start, b.size() - meta_start, 1u << 20);
  Metadata& m = db->meta_;
  bool has_nodes = false, has_record = false, has_ip = false, has_major = false;
  base::Error field_error;
  auto e = meta.ForEachEntry(0, [&](std::string_view k, size_t v) {
    uint64_t n = 0;
    auto num = [&](uint64_t max, auto& out, bool& seen) {
      field_error = meta.Unsigned(v, n);
      if (field_error.ok() && n > max) field_error = Plain(std::string(k) + " out of range");
      if (field_error.ok()) {
        out = static_cast<std::remove_reference_t<decltype(out)>>(n);
        seen = true;
      }
    };
    bool ignored = false;
    if (k == "node_count") {
      num(UINT32_MAX, m.node_count, has_nodes);
    } else if (k == "record_size") {
      num(UINT16_MAX, m.record_size, has_record);
    } else if (k == "ip_version") {
      num(UINT16_MAX, m.ip_version, has_ip);
    } else if (k == "binary_format_major_version") {
      num(UINT16_MAX, m.format_major, has_major);
    } else if (k == "binary_format_minor_version") {
      num(UINT16_MAX, m.format_minor, ignored);
    } else if (k == "build_epoch") {
      num(UINT64_MAX, m.build_epoch, ignored);
    } else if (k == "database_type") {
      std::string_view t;
      field_error = meta.String(v, t);
      if (field_error.ok()) m.database_type = std::string(t.substr(0, 256));
    }
    return field_error.ok();
  });
  if (!e.ok()) return base::Error::Wrap("country database: metadata", e);
  if (!field_error.ok()) return base::Error::Wrap("country database: metadata", field_error);
  if (!has_nodes || !has_record || !has_ip || !has_major) {
    return Bad("metadata lacks node_count, record_size, ip_version or binary_format_major_version");
  }
  if (m.format_major != 2) return Bad(base::Sprintf("format version %d is not 2", m.format_major));
  if (m.record_size != 24 && m.record_size != 28 && m.record_size != 32) {
    return Bad(base::Sprintf("record size %d is not 24, 28 or 32", m.record_size));
  }
  if (m.ip_version != 4 && m.ip_version != 6) {
    return Bad(base::Sprintf("ip_version %d is not 4 or 6", m.ip_version));
  }
  if (m.node_count == 0) return Bad("empty search tree");
  uint64_t tree = uint64_t{m.node_count} * m.record_size / 4;
  if (tree + 16 > marker) return Bad("search tree larger than the file (cut off?)");
  db->tree_bytes_ = static_cast<size_t>(tree);
  db->data_start_ = db->tree_bytes_ + 16;
  db->data_size_ = marker - db->data_start_;

  // Every record of the tree: a node, "not found", or a data record inside
  // the data section; each distinct data record is marked once.
  std::vector<bool> marked(db->data_size_, false);
  const uint64_t nodes = m.node_count;
  for (uint32_t node = 0; node < m.node_count; ++node) {
    for (int bit = 0; bit < 2; ++bit) {
      uint64_t r = db->Record(node, bit);
      if (r <= nodes) continue;
      if (r < nodes + 16 || r - nodes - 16 >= db->data_size_) {
        return Bad(base::Sprintf("search tree node %d points outside the data section",
                                 static_cast<int64_t>(node)));
      }
      marked[static_cast<size_t>(r - nodes - 16)] = true;
    }
  }
  Section data(base + db->data_start_, db->data_size_, 4 * uint64_t{db->data_size_} + (1u << 20));
  for (size_t off = 0; off < marked.size(); ++off) {
    if (!marked[off]) continue;
    CountryCode code{};
    bool found = false;
    if (auto err = FindCode(data, off, "country", code, found); !err.ok()) {
      return base::Error::Wrap(base::Sprintf("country database: data record at %d", static_cast<int64_t>(off)), err);
    }
    if (!found) {
      if (auto err = FindCode(data, off, "registered_country", code, found); !err.ok()) {
        return base::Error::Wrap(
            base::Sprintf("country database: data record at %d", static_cast<int64_t>(off)), err);
      }
    }
    db->codes_.emplace_back(static_cast<uint32_t>(off), found ? code : CountryCode{});
  }

  // IPv4 addresses in an IPv6 tree live under 96 zero bits.
  db->ipv4_start_ = 0;
  if (m.ip_version == 6) {
    uint32_t n = 0;
    for (int i = 0; i < 96 && n < m.node_count; ++i) n = db->Record(n, 0);
    db->ipv4_start_ = n;
  }
  return std::shared_ptr<const Database>(std::move(db));
}

base::Result<std::shared_ptr<const Database>> Database::Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Bad("cannot open " + path);
  // Refuse an oversized file before reading any of it.
  std::streamoff length = in.tellg();
  if (length < 0) return Bad("cannot read " + path);
  if (static_cast<uint64_t>(length) > kMaxDatabaseBytes) {
    return Bad(base::Sprintf("larger than %d MiB", static_cast<int64_t>(kMaxDatabaseBytes >> 20)));
  }
  in.seekg(0);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(length));
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxDatabaseBytes) {
      return Bad(base::Sprintf("larger than %d MiB",
                               static_cast<int64_t>(kMaxDatabaseBytes >> 20)));
    }
  }
  if (in.bad()) return Bad("read error on " + path);
  return FromBytes(std::move(bytes));
}

std::string_view Database::CountryOfBytes(const uint8_t* addr, size_t len) const {
  uint32_t node = 0;
  int bits = 0;
  if (len == 4) {
    node = ipv4_start_;
    bits = 32;
  } else if (len == 16) {
    if (meta_.ip_version == 4) return {};
    bits = 128;
  } else {
    return {};
  }
  for (int i = 0; i < bits && node < meta_.node_count; ++i) {
    int bit = (addr[i >> 3] >> (7 - (i & 7))) & 1;
    node = Record(node, bit);
  }
  if (node <= meta_.node_count) return {};  // not found, or a tree deeper than the address
  uint32_t off = node - meta_.node_count - 16;
  auto it = std::lower_bound(codes_.begin(), codes_.end(), off,
                             [](const auto& e, uint32_t o) { return e.first < o; });
  if (it == codes_.end() || it->first != off || it->second[0] == 0) return {};
  return std::string_view(it->second.data(), 2);
}

std::string_view Database::Country(std::string_view ip) const {
  std::optional<base::IPAddr> a = base::IPAddr::Parse(ip);
  if (!a) return {};
  base::IPAddr u = a->Unmap();
  return CountryOfBytes(u.bytes().data(), u.is4() ? 4 : 16);
}

}  // namespace kestrom::geo
