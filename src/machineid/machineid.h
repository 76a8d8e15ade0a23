// The machine fingerprint sent at enrollment: a stable, non-reversible
// identifier of this computer.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::machineid {

// The machine GUID (platform::MachineGUID), or empty when unreadable.
std::string platformID();

// 32 lower-case hexadecimal digits: the first 16 bytes of SHA-256 over
// "brakmor:" + platformID(), or, without a machine GUID, over
// "brakmor:host:" + the host name (empty when unreadable).
std::string Fingerprint();

// The same from given facts. Exposed for tests.
std::string fingerprintFor(std::string_view id, std::string_view hostname);

}  // namespace kestrom::machineid
