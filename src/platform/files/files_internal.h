// Pieces shared by files_posix.cpp and files_win.cpp; not for use outside
// src/platform.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files/files.h"

namespace kestrom::platform::files_internal {

// The lock that serialises this process's writers of `path` (striped: two
// paths may share a lock, which only costs a little waiting).
std::mutex& WriteLockFor(const std::string& path);

// ".tmp-" and 16 random lower-case hexadecimal digits.
std::string RandomTempSuffix();

// How many names a write tries when the temporary names it picks are taken.
inline constexpr int kTempAttempts = 16;

// WriteFileAtomic with the temporary file's name made of `path` and what
// `next_suffix` returns (called once per name tried). WriteFileAtomic passes
// RandomTempSuffix; tests pass their own to plant files at the names a
// write will try.
base::Error WriteFileAtomicWith(const std::string& path, std::string_view data,
                                const WriteOptions& options,
                                const std::function<std::string()>& next_suffix);

}  // namespace kestrom::platform::files_internal
