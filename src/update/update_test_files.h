// Whole-file reads and writes for the update tests: the bytes as they are,
// without the atomic replacement of platform::WriteFileAtomic (the tests
// build executables and hand-off files in their own folders).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrom::update {

// The content of `p`; empty when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the content of `p` with `content`.
inline void WriteBytes(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace kestrom::update
