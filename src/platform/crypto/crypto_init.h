// One-time initialisation of libgcrypt, shared by every user of it in this
// process (sealing stand-in, signatures, hashes).
//
// Call InitCrypto() before the first gcry_* call; it is cheap after the
// first time. It checks the library version, turns secure memory off (the
// agent does not rely on locked pages, and libgcrypt would otherwise warn
// on every start without privileges) and completes libgcrypt's
// initialisation.
//
// Thread-safety: InitCrypto may be called from any number of threads at
// once; exactly one performs the initialisation and the others wait for it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrom::platform {

// Initialises libgcrypt once. Returns an error (the same one on every call)
// when the linked library is older than the headers it was built against.
base::Error InitCrypto();

// "<what>: <libgcrypt's text for err>". `err` is a gcry_error_t (an
// unsigned int, spelled out so that this header needs no gcrypt.h).
base::Error GcryptError(std::string_view what, unsigned int err);

}  // namespace kestrom::platform
