#include <array>
#include <cerrno>
#include <functional>

#include "base/util.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"

namespace kestrom::platform {

namespace {

constexpr std::string_view kTempMark = ".tmp";
constexpr size_t kTempDigits = 16;

}  // namespace

bool IsNotFound(const base::Error& err) {
  if (err.Find<FileNotFound>() != nullptr) return true;
  const base::ErrnoCode* code = err.Find<base::ErrnoCode>();
  return code != nullptr && (code->code == ENOENT || code->code == ENOTDIR);
}

base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                            const WriteOptions& options) {
  return files_internal::WriteFileAtomicWith(path, data, options, files_internal::RandomTempSuffix);
}

bool IsTemporaryOf(std::string_view name, std::string_view target_name) {
  if (target_name.empty() || name.substr(0, target_name.size()) != target_name) return false;
  std::string_view rest = name.substr(target_name.size());
  if (rest.substr(0, kTempMark.size()) != kTempMark) return false;
  rest.remove_prefix(kTempMark.size());
  if (rest.empty()) return true;
  if (rest.size() != 1 + kTempDigits || rest[0] != '-') return false;
  for (char c : rest.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace files_internal {

std::mutex& WriteLockFor(const std::string& path) {
  static std::array<std::mutex, 32> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

std::string RandomTempSuffix() {
  return std::string(kTempMark) + "-" + base::HexEncode(base::RandomBytes(kTempDigits / 2));
}

}  // namespace files_internal
}  // namespace kestrom::platform
