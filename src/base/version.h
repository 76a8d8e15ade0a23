// Ordering of dotted version texts ("1.2.3"), shared by the update check
// and the single-instance rule (which compares its own version with the
// one a running copy wrote into its slot).
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace kestrom::base {

// The numbers of a dotted version text: digits build a number, "." ends
// one (an empty part counts as 0), any other character ends the parse; the
// last number counts only when it had digits. So "1.3.0-beta" reads as
// 1.3.0 and "v1.3.0" as nothing. Numbers too large for 64 bits saturate.
std::vector<long long> parseVersion(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`; a missing
// position counts as 0, so "1.2" equals "1.2.0".
int compareVersions(std::string_view a, std::string_view b);

}  // namespace kestrom::base
