#include <windows.h>

#include "platform/system/env_vars.h"
#include "platform/win_util.h"

namespace kestrom::platform {

const char* const kPathListSeparator = ";";

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = win::Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return win::Narrow(buf);
}

void SetEnv(const std::string& name, const std::string& value) {
  std::wstring wvalue = win::Widen(value);
  SetEnvironmentVariableW(win::Widen(name).c_str(), value.empty() ? nullptr : wvalue.c_str());
}

}  // namespace kestrom::platform
