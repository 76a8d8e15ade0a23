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
#include "base/version.h"

namespace kestrom::controlplane {

// Version ordering lives in base (the single-instance rule needs it too).
using base::compareVersions;
using base::parseVersion;

// "update integrity check failed": wrapped by every digest mismatch.
const base::Error& ErrIntegrity();

// No error when the SHA-256 of `bytes`, as 64 lower-case hexadecimal
// digits, equals `expected` byte for byte; otherwise
// "update integrity check failed: sha256 mismatch (got <digest> want
// <expected>)" wrapping ErrIntegrity().
base::Error VerifyBinary(std::string_view expected, std::string_view bytes);

}  // namespace kestrom::controlplane
