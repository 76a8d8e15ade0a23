// A reader of country databases in the MaxMind DB format (the binary
// search tree over address bits, the data section and the metadata map
// after the "\xAB\xCD\xEFMaxMind.com" marker), as written by DB-IP's
// "IP to Country Lite" and MaxMind's GeoLite2 Country.
//
// The whole file is checked when it is opened: the metadata, every record
// of the search tree, and every data record the tree points at (each
// decoded once, its country code taken). A file that is cut off, loops,
// points outside itself, names an unknown record size or carries absurd
// metadata is refused with an error saying what is wrong; a database that
// opened answers every lookup from a table built at open, with no
// allocation and at most 128 steps down the tree.
//
// Thread-safety: a Database is immutable once opened; Lookup may be called
// from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrom::geo {

// The largest file accepted (country databases are about 10 MiB; a city
// database is about 70 MiB).
inline constexpr size_t kMaxDatabaseBytes = 256u << 20;

struct Metadata {
  uint32_t node_count = 0;
  uint16_t record_size = 0;  // 24, 28 or 32
  uint16_t ip_version = 0;   // 4 or 6
  std::string database_type;
  uint64_t build_epoch = 0;
  uint16_t format_major = 0;
  uint16_t format_minor = 0;
};

// A country code: two upper-case ASCII letters, or empty (unknown).
using CountryCode = std::array<char, 2>;

class Database {
 public:
  // Checks and takes the file's bytes. Errors name the fault ("country
  // database: ...").
  static base::Result<std::shared_ptr<const Database>> FromBytes(std::string bytes);
  // Reads at most kMaxDatabaseBytes + 1 bytes of the file and opens them.
  static base::Result<std::shared_ptr<const Database>> Open(const std::string& path);

  const Metadata& metadata() const { return meta_; }

  // The ISO 3166-1 alpha-2 code of the address's country ("country" then
  // "registered_country" of its record), or "" when the database does not
  // know the address, has no code for it, or the address is not an address.
  // IPv4 addresses in an IPv6 database are looked up as ::a.b.c.d; an IPv6
  // address in an IPv4 database is unknown.
  std::string_view Country(std::string_view ip) const;
  // The same for raw address bytes (4 or 16 of them).
  std::string_view CountryOfBytes(const uint8_t* addr, size_t len) const;

 private:
  Database() = default;
  uint32_t Record(uint32_t node, int bit) const;

  std::string bytes_;
  Metadata meta_;
  size_t tree_bytes_ = 0;
  size_t data_start_ = 0;
  size_t data_size_ = 0;
  uint32_t ipv4_start_ = 0;
  // The country code of each distinct data record the tree points at:
  // (offset in the data section, code), ascending by offset.
  std::vector<std::pair<uint32_t, CountryCode>> codes_;
};

}  // namespace kestrom::geo
