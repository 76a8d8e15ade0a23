// Fuzzes the country database reader: any bytes either are refused at
// open or give a database whose lookups answer a two-letter code or
// nothing. Crashes, hangs and reads outside the input are what the fuzzer
// and the sanitizers catch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "geo/mmdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto db = kestrom::geo::Database::FromBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!db.ok()) return 0;
  static const char* const kIps[] = {"203.0.113.7", "10.0.0.1", "0.0.0.0", "255.255.255.255",
                                     "2001:db8::1", "::", "ffff::1", "::ffff:1.2.3.4"};
  for (const char* ip : kIps) {
    std::string_view c = db.value()->Country(ip);
    if (!c.empty() && c.size() != 2) std::abort();
  }
  return 0;
}
