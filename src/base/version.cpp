#include "base/version.h"

#include <limits>

namespace kestrom::base {

std::vector<long long> parseVersion(std::string_view text) {
  std::vector<long long> parts;
  long long current = 0;
  bool has_digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Saturate instead of overflowing on absurdly long numbers.
      const long long digit = c - '0';
      if (current > (std::numeric_limits<long long>::max() - digit) / 10) {
        current = std::numeric_limits<long long>::max();
      } else {
        current = current * 10 + digit;
      }
      has_digits = true;
    } else if (c == '.') {
      parts.push_back(current);
      current = 0;
      has_digits = false;
    } else {
      break;
    }
  }
  if (has_digits) parts.push_back(current);
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto pa = parseVersion(a);
  const auto pb = parseVersion(b);
  const size_t n = pa.size() > pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < n; ++i) {
    const long long x = i < pa.size() ? pa[i] : 0;
    const long long y = i < pb.size() ? pb[i] : 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

}  // namespace kestrom::base
