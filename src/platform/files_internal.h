// Pieces shared by files_posix.cpp and files_win.cpp; not for use outside
// src/platform.
#pragma once

#include <mutex>
#include <string>

namespace kestrom::platform::files_internal {

// The lock that serialises this process's writers of `path` (striped: two
// paths may share a lock, which only costs a little waiting).
std::mutex& WriteLockFor(const std::string& path);

}  // namespace kestrom::platform::files_internal
