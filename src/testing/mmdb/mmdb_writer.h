// Writes small country databases in the MaxMind DB format for tests: a
// table of (prefix, country code) rows becomes a search tree, a data
// section and the metadata, with the shapes the published country
// databases use (a "country" map with "geoname_id", "iso_code" and
// "names"; key strings shared through pointers; a "continent" map first,
// so readers must skip what they do not need).
//
// Rows are applied in order, so a later, longer prefix carves its range
// out of an earlier one. An empty code writes a record without "country"
// (only "registered_country" when `registered` is set, else nothing).
//
// Header-only and test-only; never linked into the product.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/netip.h"

namespace kestrom::testing {

struct MmdbRow {
  std::string prefix;        // "203.0.113.0/24", "2001:db8::/32"
  std::string country;       // "DE", or "" for no country
  std::string registered;    // registered_country's code, or ""
};

struct MmdbOptions {
  int ip_version = 6;   // 4 or 6 (IPv4 rows then live under ::/96)
  int record_size = 28; // 24, 28 or 32
  std::string database_type = "Test-Country";
  // Unused bytes at the start of the data section, so that records point
  // past 2^24 and use every bit of a 28- or 32-bit record.
  size_t data_padding = 0;
};

class MmdbWriter {
 public:
  static std::string Write(const std::vector<MmdbRow>& rows, const MmdbOptions& opt = {}) {
    MmdbWriter w(opt);
    for (const auto& r : rows) w.Insert(r);
    return w.Finish();
  }

  // Encoders of the data format, public for hand-made hostile files.
  static std::string Control(int type, size_t size) {
    std::string out;
    uint8_t first = 0;
    bool extended = type > 7;
    first = static_cast<uint8_t>((extended ? 0 : type) << 5);
    std::string size_bytes;
    if (size < 29) {
      first |= static_cast<uint8_t>(size);
    } else if (size < 285) {
      first |= 29;
      size_bytes.push_back(static_cast<char>(size - 29));
    } else if (size < 65821) {
      first |= 30;
      size_t v = size - 285;
      size_bytes.push_back(static_cast<char>(v >> 8));
      size_bytes.push_back(static_cast<char>(v & 255));
    } else {
      first |= 31;
      size_t v = size - 65821;
      size_bytes.push_back(static_cast<char>((v >> 16) & 255));
      size_bytes.push_back(static_cast<char>((v >> 8) & 255));
      size_bytes.push_back(static_cast<char>(v & 255));
    }
    out.push_back(static_cast<char>(first));
    if (extended) out.push_back(static_cast<char>(type - 7));
    return out + size_bytes;
  }
  static std::string Str(const std::string& s) { return Control(2, s.size()) + s; }
  static std::string Uint(int type, uint64_t v) {
    std::string b;
    while (v) {
      b.insert(b.begin(), static_cast<char>(v & 255));
      v >>= 8;
    }
    return Control(type, b.size()) + b;
  }
  static std::string Map(size_t n) { return Control(7, n); }
  static std::string Array(size_t n) { return Control(11, n); }
  // A pointer to `offset` in its section, in the shortest form.
  static std::string Pointer(uint32_t offset) {
    std::string out;
    if (offset < 2048) {
      out.push_back(static_cast<char>(0x20 | (offset >> 8)));
      out.push_back(static_cast<char>(offset & 255));
    } else if (offset < 526336) {
      uint32_t v = offset - 2048;
      out.push_back(static_cast<char>(0x28 | (v >> 16)));
      out.push_back(static_cast<char>((v >> 8) & 255));
      out.push_back(static_cast<char>(v & 255));
    } else {
      out.push_back(static_cast<char>(0x38));
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((offset >> s) & 255));
    }
    return out;
  }
  static std::string Metadata(uint32_t node_count, int record_size, int ip_version,
                              const std::string& type) {
    std::string m = std::string("\xAB\xCD\xEFMaxMind.com", 14);
    m += Map(9);
    m += Str("binary_format_major_version") + Uint(5, 2);
    m += Str("binary_format_minor_version") + Uint(5, 0);
    m += Str("build_epoch") + Uint(9, 1799125147);
    m += Str("database_type") + Str(type);
    m += Str("description") + Map(1) + Str("en") + Str("test database");
    m += Str("ip_version") + Uint(5, static_cast<uint64_t>(ip_version));
    m += Str("languages") + Array(1) + Str("en");
    m += Str("node_count") + Uint(6, node_count);
    m += Str("record_size") + Uint(5, static_cast<uint64_t>(record_size));
    return m;
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    int value = -1;  // index into values_, -1: nothing
    bool leaf = true;
  };

  explicit MmdbWriter(const MmdbOptions& opt) : opt_(opt) { root_ = std::make_unique<Node>(); }

  int ValueIndex(const MmdbRow& r) {
    std::string key = r.country + "|" + r.registered;
    auto it = value_index_.find(key);
    if (it != value_index_.end()) return it->second;
    int idx = static_cast<int>(values_.size());
    values_.push_back(r);
    value_index_[key] = idx;
    return idx;
  }

  void Insert(const MmdbRow& r) {
    auto p = base::IPPrefix::Parse(r.prefix);
    if (!p) return;
    std::vector<int> bits;
    int len = p->bits();
    if (p->is4()) {
      if (opt_.ip_version == 6) bits.assign(96, 0);
    } else if (opt_.ip_version == 4) {
      return;
    }
    for (int i = 0; i < len; ++i) bits.push_back(p->addr().Bit(i) ? 1 : 0);
    int value = ValueIndex(r);
    Node* n = root_.get();
    for (int b : bits) {
      if (n->leaf) {
        n->leaf = false;
        for (int c = 0; c < 2; ++c) {
          n->child[c] = std::make_unique<Node>();
          n->child[c]->value = n->value;
        }
        n->value = -1;
      }
      n = n->child[b].get();
    }
    n->leaf = true;
    n->child[0].reset();
    n->child[1].reset();
    n->value = value;
  }

  std::string EncodeValue(const MmdbRow& r, std::map<std::string, uint32_t>& keys,
                          std::string& data) {
    // Key strings after their first use are written as pointers.
    auto key = [&](const std::string& k) {
      auto it = keys.find(k);
      if (it != keys.end()) return Pointer(it->second);
      keys[k] = static_cast<uint32_t>(data.size());
      return Str(k);
    };
    auto emit = [&](const std::string& s) { data += s; };
    size_t entries = 1 + (r.country.empty() ? 0 : 1) + (r.registered.empty() ? 0 : 1);
    size_t start = data.size();
    emit(Map(entries));
    emit(key("continent"));
    emit(Map(2));
    emit(key("code"));
    emit(Str("EU"));
    emit(key("names"));
    emit(Map(1));
    emit(key("en"));
    emit(Str("Europe"));
    for (const auto* which : {"country", "registered_country"}) {
      const std::string& code = std::string(which) == "country" ? r.country : r.registered;
      if (code.empty()) continue;
      emit(key(which));
      emit(Map(3));
      emit(key("geoname_id"));
      emit(Uint(6, 2921044));
      emit(key("iso_code"));
      emit(Str(code));
      emit(key("names"));
      emit(Map(1));
      emit(key("en"));
      emit(Str("Land " + code));
    }
    return data.substr(start);
  }

  std::string Finish() {
    // Number the nodes in breadth-first order; leaves become records.
    std::vector<Node*> order;
    std::map<Node*, uint32_t> id;
    std::vector<Node*> queue{root_.get()};
    if (root_->leaf) {
      // A tree needs one node: split the root.
      root_->leaf = false;
      for (int c = 0; c < 2; ++c) {
        root_->child[c] = std::make_unique<Node>();
        root_->child[c]->value = root_->value;
      }
    }
    for (size_t i = 0; i < queue.size(); ++i) {
      Node* n = queue[i];
      id[n] = static_cast<uint32_t>(order.size());
      order.push_back(n);
      for (int c = 0; c < 2; ++c) {
        if (!n->child[c]->leaf) queue.push_back(n->child[c].get());
      }
    }
    std::string data(opt_.data_padding, '\0');
    std::map<std::string, uint32_t> keys;
    std::vector<uint32_t> value_offset;
    for (const auto& v : values_) {
      value_offset.push_back(static_cast<uint32_t>(data.size()));
      EncodeValue(v, keys, data);
    }
    uint32_t nodes = static_cast<uint32_t>(order.size());
    std::string tree;
    for (Node* n : order) {
      uint32_t rec[2];
      for (int c = 0; c < 2; ++c) {
        Node* ch = n->child[c].get();
        if (!ch->leaf) {
          rec[c] = id[ch];
        } else if (ch->value < 0) {
          rec[c] = nodes;
        } else {
          rec[c] = nodes + 16 + value_offset[static_cast<size_t>(ch->value)];
        }
      }
      AppendNode(tree, rec[0], rec[1]);
    }
    return tree + std::string(16, '\0') + data +
           Metadata(nodes, opt_.record_size, opt_.ip_version, opt_.database_type);
  }

  void AppendNode(std::string& out, uint32_t l, uint32_t r) const {
    auto put = [&](uint32_t v, int bytes) {
      for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 255));
    };
    if (opt_.record_size == 24) {
      put(l, 3);
      put(r, 3);
    } else if (opt_.record_size == 28) {
      put(l & 0xFFFFFF, 3);
      out.push_back(static_cast<char>(((l >> 20) & 0xF0) | ((r >> 24) & 0x0F)));
      put(r & 0xFFFFFF, 3);
    } else {
      put(l, 4);
      put(r, 4);
    }
  }

  MmdbOptions opt_;
  std::unique_ptr<Node> root_;
  std::vector<MmdbRow> values_;
  std::map<std::string, int> value_index_;
};

}  // namespace kestrom::testing
