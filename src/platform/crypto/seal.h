// Sealing data to this machine (the credentials file).
//
// Windows: the data protection interface in machine scope
// (CryptProtectData / CryptUnprotectData with CRYPTPROTECT_LOCAL_MACHINE, no
// entropy, no description, no prompt): any process on this machine can
// unseal, no other machine can.
//
// POSIX stand-in: AES-256-GCM under a random 32-byte machine key kept in a
// root-only file (mode 0600) outside the data directory, by default
// "/var/lib/brakmor/machine.key". Seal creates the key (and its directory,
// mode 0700) the first time; it is never replaced. Sealed data is
// "KSL1" || 12-byte nonce || ciphertext || 16-byte tag, the magic being
// authenticated too, so altered data or data sealed under another key
// fails to unseal.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrom::platform {

// Seals `data` (may be empty). Errors are the system's (Windows) or name
// the machine key file (POSIX).
base::Result<std::string> Seal(std::string_view data);

// Reverses Seal. Data that was altered, sealed on another machine (or under
// another machine key) or that is not sealed data at all is an error.
base::Result<std::string> Unseal(std::string_view sealed);

// POSIX stand-in only (ignored on Windows): where the machine key lives,
// for every later Seal and Unseal in this process. Tests point it into a
// scratch directory. An empty path restores the default.
void SetMachineKeyPath(std::string path);
// The machine key file currently in use (POSIX; "" on Windows).
std::string MachineKeyPath();

}  // namespace kestrom::platform
