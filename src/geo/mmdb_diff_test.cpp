// Our reader and Debian's libmaxminddb answer the same for the same files:
// databases of random tables in every layout written by the test tree's
// writer, and one written by Debian's MaxMind::DB::Writer (Perl), looked
// up at a million random addresses.
#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/netip.h"
#include "geo/mmdb.h"
#include "testing/mmdb/mmdb_writer.h"
#include "testing/scratch_dir.h"

namespace kestrom::geo {
namespace {

using testing::MmdbOptions;
using testing::MmdbRow;

const char* const kCodes[] = {"DE", "FR", "US", "CN", "RU", "BR", "JP", "NL", "IN", "ZA"};

std::vector<MmdbRow> RandomTable(std::mt19937& rng, size_t rows, bool v6) {
  std::vector<MmdbRow> out;
  for (size_t i = 0; i < rows; ++i) {
    std::string prefix;
    if (v6 && rng() % 2) {
      std::array<uint8_t, 16> b{};
      // 2400::/12 and nearby: clear of 2001::/32 and 2002::/16, which the
      // other writer aliases to the IPv4 tree.
      b[0] = 0x24;
      b[1] = static_cast<uint8_t>(rng() % 16);
      for (int k = 2; k < 16; ++k) b[k] = static_cast<uint8_t>(rng());
      prefix = base::IPPrefix(base::IPAddr::V6(b), 16 + static_cast<int>(rng() % 49)).String();
    } else {
      uint32_t a = static_cast<uint32_t>(rng());
      prefix = base::IPPrefix(base::IPAddr::V4(a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255),
                              8 + static_cast<int>(rng() % 25))
                   .String();
    }
    MmdbRow r{prefix, kCodes[rng() % 10], ""};
    if (rng() % 10 == 0) r.country.clear();
    if (rng() % 10 == 0) r.registered = kCodes[rng() % 10];
    out.push_back(r);
  }
  return out;
}

std::string TheirCountry(MMDB_s& mmdb, const base::IPAddr& a) {
  int err = 0;
  MMDB_lookup_result_s res;
  if (a.is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a.bytes().data(), 4);
    res = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<sockaddr*>(&sa), &err);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, a.bytes().data(), 16);
    res = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<sockaddr*>(&sa), &err);
  }
  if (err != MMDB_SUCCESS || !res.found_entry) return "";
  for (const char* key : {"country", "registered_country"}) {
    MMDB_entry_data_s data;
    if (MMDB_get_value(&res.entry, &data, key, "iso_code", NULL) != MMDB_SUCCESS) continue;
    if (!data.has_data) continue;
    std::string code;
    if (data.type == MMDB_DATA_TYPE_UTF8_STRING) code.assign(data.utf8_string, data.data_size);
    bool ok = code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' &&
              code[1] <= 'Z';
    // The reader takes "country" when it has a proper code, else falls back.
    if (ok) return code;
    if (std::string(key) == "country") continue;
  }
  return "";
}

base::IPAddr RandomAddress(std::mt19937& rng, const std::vector<MmdbRow>& rows) {
  // Mostly inside a row's range (with random host bits), some anywhere.
  if (rng() % 4 != 0 && !rows.empty()) {
    auto p = base::IPPrefix::Parse(rows[rng() % rows.size()].prefix).value();
    auto a = p.addr();
    for (int i = p.bits(); i < a.BitLen(); ++i) a = a.WithBit(i, rng() % 2);
    return a;
  }
  if (rng() % 2) {
    uint32_t v = static_cast<uint32_t>(rng());
    return base::IPAddr::V4(v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  }
  std::array<uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  if (rng() % 2) b[0] = 0x20;
  return base::IPAddr::V6(b);
}

void Compare(const std::string& path, const std::vector<MmdbRow>& rows, int lookups,
             std::mt19937& rng) {
  auto ours = Database::Open(path);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  MMDB_s mmdb;
  ASSERT_EQ(MMDB_open(path.c_str(), MMDB_MODE_MMAP, &mmdb), MMDB_SUCCESS) << path;
  int differences = 0;
  int known = 0;
  for (int i = 0; i < lookups; ++i) {
    base::IPAddr a = RandomAddress(rng, rows);
    std::string want = TheirCountry(mmdb, a);
    std::string got(ours.value()->CountryOfBytes(a.bytes().data(), a.is4() ? 4 : 16));
    if (!want.empty()) ++known;
    if (got != want && ++differences <= 5) {
      ADD_FAILURE() << path << " " << a.String() << ": ours \"" << got << "\", libmaxminddb \""
                    << want << "\"";
    }
  }
  MMDB_close(&mmdb);
  EXPECT_EQ(differences, 0);
  // The comparison means something only if many lookups found a country.
  EXPECT_GT(known, lookups / 4) << path;
}

TEST(MmdbDiffTest, AgreesWithLibmaxminddbOnEveryLayout) {
  kestrom::testing::ScratchDir dir;
  std::mt19937 rng(20270105);
  int n = 0;
  for (int version : {4, 6}) {
    for (int record : {24, 28, 32}) {
      auto rows = RandomTable(rng, 3000, version == 6);
      MmdbOptions opt;
      opt.ip_version = version;
      opt.record_size = record;
      // Wide records get data past 2^24, so their top bits are exercised.
      if (record > 24 && version == 6) opt.data_padding = (17u << 20);
      std::string path = dir.path() + "/t" + std::to_string(n++) + ".mmdb";
      std::ofstream(path, std::ios::binary) << testing::MmdbWriter::Write(rows, opt);
      Compare(path, rows, 1000000 / 6, rng);
    }
  }
}

// A database written by another writer (Debian's libmaxmind-db-writer-perl),
// with its own choices of pointers, data layout and IPv4 aliases.
TEST(MmdbDiffTest, AgreesWithLibmaxminddbOnAFileOfAnotherWriter) {
  kestrom::testing::ScratchDir dir;
  std::mt19937 rng(44);
  auto rows = RandomTable(rng, 2000, true);
  // The Perl writer refuses overlapping inserts of mixed order less
  // gracefully; give it each prefix once, in order.
  std::string table = dir.path() + "/rows.txt";
  {
    std::ofstream f(table);
    for (const auto& r : rows) f << r.prefix << " " << (r.country.empty() ? "-" : r.country) << "\n";
  }
  std::string script = dir.path() + "/write.pl";
  std::ofstream(script) << R"PL(
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',
             geoname_id => 'uint32');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 28, database_type => 'Test-Country',
  languages => ['en'], description => { en => 'test' },
  map_key_type_callback => sub { $types{ $_[0] } },
  remove_reserved_networks => 0, alias_ipv6_to_ipv4 => 1,
  merge_strategy => 'none');
open my $in, '<', $ARGV[0] or die;
while (my $line = <$in>) {
  chomp $line; my ($net, $code) = split / /, $line;
  my $rec = $code eq '-' ? { names => { en => 'none' } }
                         : { country => { iso_code => $code, geoname_id => 1, names => { en => "Land $code" } } };
  $tree->insert_network($net, $rec);
}
open my $out, '>:raw', $ARGV[1] or die;
$tree->write_tree($out);
)PL";
  std::string path = dir.path() + "/perl.mmdb";
  std::string err = dir.path() + "/perl.err";
  std::string cmd = "perl " + script + " " + table + " " + path + " 2>" + err;
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream e(err);
    std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    FAIL() << "the Perl writer failed (scripts/setup installs libmaxmind-db-writer-perl): " << text;
  }
  for (auto& r : rows) r.registered.clear();
  Compare(path, rows, 200000, rng);
}

}  // namespace
}  // namespace kestrom::geo
