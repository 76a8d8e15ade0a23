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

// Whether files created in `dir` keep the access they were created with, so
// OwnerOnly can tell anything. Always true on POSIX; under Wine on a file
// system without extended attributes, descriptors are made up from the
// Unix mode and this is false.
bool AccessKept(const std::string& dir);

// The permission bits of `path` (mode & 07777); nullopt on Windows or when
// the file cannot be read.
std::optional<unsigned> PosixMode(const std::string& path);

}  // namespace kestrom::testing
