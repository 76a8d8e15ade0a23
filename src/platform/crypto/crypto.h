// Cryptographic primitives over libgcrypt: SHA-256 digests and Ed25519
// signature checks (RFC 8032, plain Ed25519: no pre-hash, no context).
//
// Every function initialises libgcrypt through InitCrypto() (crypto_init.h)
// before its first use.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrom::platform {

// The 32-byte SHA-256 digest of `data` (raw bytes, not hexadecimal).
std::string Sha256(std::string_view data);

// Checks `signature` (64 bytes: R then S) over exactly `message` with the
// 32-byte Ed25519 public key `public_key`. "no error" when it is valid;
// otherwise an error (wrong sizes, a key that is not a curve point, or a
// signature that does not verify).
base::Error Ed25519Verify(std::string_view public_key, std::string_view message,
                          std::string_view signature);

}  // namespace kestrom::platform
