#include "testing/child/child.h"

namespace kestrom::testing {

bool Child::WaitForLine(const std::string& text) {
  while (auto line = ReadLine()) {
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Child::ReadAll() {
  while (ReadLine()) {
  }
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all;
}

}  // namespace kestrom::testing
