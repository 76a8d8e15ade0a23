// Who may open a file, as tests need to check it in both builds: the POSIX
// permission bits, or on Windows the file's DACL in SDDL form.
#pragma once

#include <optional>
#include <string>

namespace kestrom::testing {

// True when only the owner (POSIX: no group or other bits) or, on Windows,
// only LocalSystem and Administrators (a protected DACL with exactly those
// two full-access entries) may open `path`. False when it cannot be read.
bool OwnerOnly(const std::string& path);

// The permission bits of `path` (mode & 07777); nullopt on Windows or when
// the file cannot be read.
std::optional<unsigned> PosixMode(const std::string& path);

}  // namespace kestrom::testing
