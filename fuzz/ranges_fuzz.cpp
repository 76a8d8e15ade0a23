// Fuzzes range parsing and allow-list subtraction.
//
// Input: lines of text. The first line is a block range, the others allowed
// ranges. Checks: canonical text parses back to the same range; the pieces
// are those of the plain walk over every allowed range; no piece of the
// subtraction overlaps an allowed range; and for small IPv4 ranges,
// every address is either allowed or in exactly one piece (unless the range
// was dropped for needing too many pieces).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/util.h"
#include "engine/ranges.h"

using kestrom::engine::Net;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = kestrom::base::Split(text, "\n");
  std::vector<Net> nets;
  for (const std::string& line : lines) {
    auto n = kestrom::engine::parseNet(line);
    if (!n) continue;
    auto again = kestrom::engine::parseNet(n->String());
    Check(again.has_value() && *again == *n);
    Check(kestrom::engine::HostCIDR(line) == n->String());
    nets.push_back(*n);
    if (nets.size() > 9) break;
  }
  if (nets.empty()) return 0;
  Net block = nets[0];
  std::vector<Net> allow(nets.begin() + 1, nets.end());
  std::vector<std::string> pieces = kestrom::engine::subtractWhitelist({block}, allow);
  std::vector<Net> parsed;
  for (const std::string& p : pieces) {
    auto n = kestrom::engine::parseNet(p);
    Check(n.has_value() && n->String() == p);
    Check(kestrom::engine::netContains(block, *n));
    for (const Net& a : allow) Check(!kestrom::engine::netsOverlap(*n, a));
    parsed.push_back(*n);
  }
  // The subtraction cuts by integer keys and only by the allowed ranges
  // near the block; its pieces are those of the plain walk.
  std::vector<Net> walk;
  if (kestrom::engine::subtractNet(block, allow, walk)) {
    std::vector<std::string> want;
    for (const Net& p : walk) want.push_back(p.String());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    Check(pieces == want);
  } else {
    Check(pieces.empty());
  }
  if (block.is4() && block.bits() >= 20 && !pieces.empty()) {
    uint32_t base = 0;
    for (int i = 0; i < 4; ++i) base = base << 8 | block.addr().bytes()[i];
    uint32_t count = 1u << (32 - block.bits());
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t v = base + k;
      auto ip = kestrom::base::IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
      int in_pieces = 0;
      for (const Net& p : parsed) in_pieces += p.Contains(ip) ? 1 : 0;
      bool allowed = false;
      for (const Net& a : allow) allowed = allowed || (a.is4() && a.Contains(ip));
      Check(in_pieces == (allowed ? 0 : 1));
    }
  }
  return 0;
}
