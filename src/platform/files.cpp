#include <array>
#include <functional>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace kestrom::platform {

bool IsNotFound(const base::Error& err) { return err.Find<FileNotFound>() != nullptr; }

namespace files_internal {

std::mutex& WriteLockFor(const std::string& path) {
  static std::array<std::mutex, 32> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

}  // namespace files_internal
}  // namespace kestrom::platform
