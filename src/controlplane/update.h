// Pieces of the update path that need no network: comparing dotted
// version texts and checking a downloaded build against its announced
// SHA-256 digest.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrom::controlplane {

// The numbers of a dotted version text: digits build a number, "." ends
// one (an empty part counts as 0), any other character ends the parse; the
// last number counts only when it had digits. So "1.3.0-beta" reads as
// 1.3.0 and "v1.3.0" as nothing.
std::vector<long long> parseVersion(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`; a missing
// position counts as 0, so "1.2" equals "1.2.0".
int compareVersions(std::string_view a, std::string_view b);

// "update integrity check failed": wrapped by every digest mismatch.
const base::Error& ErrIntegrity();

// No error when the SHA-256 of `bytes`, as 64 lower-case hexadecimal
// digits, equals `expected` byte for byte; otherwise
// "update integrity check failed: sha256 mismatch (got <digest> want
// <expected>)" wrapping ErrIntegrity().
base::Error VerifyBinary(std::string_view expected, std::string_view bytes);

}  // namespace kestrom::controlplane
