#include <windows.h>

#include "platform/files/paths.h"
#include "platform/win_util.h"

namespace kestrom::platform {

const char* const kExeSuffix = ".exe";

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return "";
  return path.substr(0, sep);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

std::string FullPath(std::string_view path) {
  if (path.empty()) return "";
  std::wstring wide = win::Widen(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return win::Narrow(buf);
}

bool PathsEqual(std::string_view a, std::string_view b) {
  std::wstring wa = win::Widen(a), wb = win::Widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string SystemToolPath(std::string_view tool) {
  std::string sys = win::Narrow(win::SystemDirectory());
  std::string name(tool);
  if (name.size() < 4 || name.substr(name.size() - 4) != ".exe") name += ".exe";
  if (name == "powershell.exe") return JoinPath(sys, "WindowsPowerShell\\v1.0\\powershell.exe");
  return JoinPath(sys, name);
}

}  // namespace kestrom::platform
