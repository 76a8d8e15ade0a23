#include "geo/mmdb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/mmdb/mmdb_writer.h"
#include "testing/scratch_dir.h"

namespace kestrom::geo {
namespace {

using testing::MmdbOptions;
using testing::MmdbRow;
using testing::MmdbWriter;

const std::vector<MmdbRow> kRows = {
    {"0.0.0.0/1", "US", ""},
    {"203.0.113.0/24", "DE", ""},
    {"203.0.113.128/25", "FR", ""},   // carved out of the DE range
    {"198.51.100.0/24", "", "NL"},    // only a registered country
    {"192.0.2.0/24", "", ""},         // a record without any country
    {"2001:db8::/32", "JP", ""},
    {"2001:db8:ff00::/40", "CN", ""},
};

std::shared_ptr<const Database> Open(const std::string& bytes) {
  auto db = Database::FromBytes(bytes);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return db.ok() ? db.value() : nullptr;
}

TEST(MmdbTest, LooksUpCountriesInEveryLayout) {
  struct Lookup {
    const char* ip;
    const char* v6db;  // answer of an IPv6 database
    const char* v4db;  // answer of an IPv4 database
  } lookups[] = {
      {"203.0.113.7", "DE", "DE"},
      {"203.0.113.200", "FR", "FR"},
      {"198.51.100.1", "NL", "NL"},
      {"192.0.2.1", "", ""},
      {"10.1.2.3", "US", "US"},
      {"130.0.0.1", "", ""},          // not in the table
      {"::ffff:203.0.113.7", "DE", "DE"},  // mapped form: its IPv4 address
      {"2001:db8::1", "JP", ""},
      {"2001:db8:ff00::1", "CN", ""},
      {"2001:db9::1", "", ""},
      {"not an address", "", ""},
      {"203.0.113.7%eth0", "", ""},
  };
  for (int version : {4, 6}) {
    for (int record : {24, 28, 32}) {
      MmdbOptions opt;
      opt.ip_version = version;
      opt.record_size = record;
      auto db = Open(MmdbWriter::Write(kRows, opt));
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(db->metadata().record_size, record);
      for (const auto& l : lookups) {
        EXPECT_EQ(db->Country(l.ip), version == 6 ? l.v6db : l.v4db)
            << l.ip << " v" << version << " record " << record;
      }
    }
  }
}

// Replaces the metadata of a well-formed file with hand-made metadata.
std::string WithMetadata(const std::string& file, const std::string& meta) {
  std::string marker("\xAB\xCD\xEFMaxMind.com", 14);
  size_t at = file.rfind(marker);
  return file.substr(0, at) + meta;
}

TEST(MmdbTest, RefusesHostileFilesWithAClearError) {
  MmdbOptions opt;
  const std::string good = MmdbWriter::Write(kRows, opt);
  auto good_db = Database::FromBytes(good);
  ASSERT_TRUE(good_db.ok());
  const uint32_t nodes = good_db.value()->metadata().node_count;
  const size_t tree = static_cast<size_t>(nodes) * 7;
  using W = MmdbWriter;

  // A tree whose first record points far past the data section.
  std::string out_of_range = good;
  out_of_range[0] = '\x7f';
  out_of_range[3] = static_cast<char>(0xF0 | (out_of_range[3] & 0x0F));
  // A first record pointing at a pointer (to itself) in the data section.
  std::string ptr_to_ptr = good;
  {
    uint32_t rec = nodes + 16;  // data offset 0
    ptr_to_ptr[0] = static_cast<char>((rec >> 16) & 255);
    ptr_to_ptr[1] = static_cast<char>((rec >> 8) & 255);
    ptr_to_ptr[2] = static_cast<char>(rec & 255);
    ptr_to_ptr[3] = static_cast<char>(((rec >> 20) & 0xF0) | (ptr_to_ptr[3] & 0x0F));
    std::string p = W::Pointer(0);
    ptr_to_ptr.replace(tree + 16, p.size(), p);
  }
  // A record that is a map nested 40 deep.
  std::string deep;
  {
    std::string nested;
    for (int i = 0; i < 40; ++i) nested += W::Map(1) + W::Str("k");
    nested += W::Str("v");
    std::string data = W::Map(2) + W::Str("continent") + nested + W::Str("country") + W::Map(0);
    // One node: left → data offset 0, right → not found.
    std::string t;
    uint32_t l = 1 + 16, r = 1;
    for (uint32_t v : {l, r})
      for (int s = 16; s >= 0; s -= 8) t.push_back(static_cast<char>((v >> s) & 255));
    deep = t + std::string(16, '\0') + data + W::Metadata(1, 24, 6, "x");
  }

  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // part of the error text
  } cases[] = {
      {"empty", "", "no metadata"},
      {"garbage", std::string(100000, 'x'), "no metadata"},
      {"cut off in the tree", good.substr(0, 20) + good.substr(good.rfind("\xAB\xCD\xEF")),
       "search tree larger than the file"},
      {"cut off in the metadata", good.substr(0, good.size() - 10), "metadata"},
      {"record size 20", WithMetadata(good, W::Metadata(nodes, 20, 6, "x")), "record size 20"},
      {"ip version 5", WithMetadata(good, W::Metadata(nodes, 28, 5, "x")), "ip_version 5"},
      {"absurd node count", WithMetadata(good, W::Metadata(0xFFFFFFF0u, 28, 6, "x")),
       "search tree larger than the file"},
      {"no nodes", WithMetadata(good, W::Metadata(0, 28, 6, "x")), "empty search tree"},
      {"metadata not a map", WithMetadata(good, std::string("\xAB\xCD\xEFMaxMind.com", 14) + W::Str("x")),
       "not a map"},
      {"metadata map larger than the file",
       WithMetadata(good, std::string("\xAB\xCD\xEFMaxMind.com", 14) + W::Map(100000)),
       "larger than its section"},
      {"tree points outside the data", out_of_range, "points outside the data section"},
      {"pointer to a pointer", ptr_to_ptr, "pointer to a pointer"},
      {"nested too deep", deep, "nested too deep"},
  };
  for (const auto& c : cases) {
    auto db = Database::FromBytes(c.bytes);
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_NE(db.error().message().find(c.want), std::string::npos)
        << c.name << ": " << db.error().message();
    EXPECT_EQ(db.error().message().rfind("country database: ", 0), 0u) << c.name;
  }
}

TEST(MmdbTest, AHugeFileIsRefusedBeforeItIsRead) {
  kestrom::testing::ScratchDir dir;
  std::string path = dir.path() + "/huge.mmdb";
  {
    std::ofstream f(path, std::ios::binary);
    f.seekp((1LL << 30) - 1);  // 1 GiB, sparse
    f.put('\0');
  }
  auto db = Database::Open(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "country database: larger than 256 MiB");
  auto missing = Database::Open(dir.path() + "/none.mmdb");
  ASSERT_FALSE(missing.ok());
}

// Random damage to a valid file: it is refused or it opens, and lookups of
// an opened one answer a code or nothing; never a crash, hang or overread
// (the sanitizers watch).
TEST(MmdbTest, DamagedFilesNeverCrash) {
  std::mt19937 rng(7);
  for (int record : {24, 28, 32}) {
    MmdbOptions opt;
    opt.record_size = record;
    const std::string good = MmdbWriter::Write(kRows, opt);
    for (int round = 0; round < 3000; ++round) {
      std::string bad = good;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < edits; ++i) bad[rng() % bad.size()] = static_cast<char>(rng());
      if (rng() % 8 == 0) bad.resize(rng() % bad.size());
      auto db = Database::FromBytes(bad);
      if (!db.ok()) continue;
      for (const char* ip : {"203.0.113.7", "10.0.0.1", "2001:db8::1", "::1"}) {
        std::string_view c = db.value()->Country(ip);
        EXPECT_TRUE(c.empty() || c.size() == 2);
      }
    }
  }
}

}  // namespace
}  // namespace kestrom::geo
