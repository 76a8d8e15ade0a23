#include <windows.h>

#include "platform/system/host.h"
#include "platform/system/registry.h"
#include "platform/win_util.h"

namespace kestrom::platform {

std::string HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return "";
  name.resize(size);
  return win::Narrow(name);
}

std::string MachineGUID() {
  // The registry facility opens the key with query-value access in the
  // 64-bit view, so a 32-bit view's copy is never read by mistake.
  auto guid = RegistryReadString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  return guid.ok() ? guid.value() : std::string();
}

std::string UserName() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!GetUserNameW(name, &size) || size == 0) return "";
  return win::Narrow(std::wstring(name, size - 1));
}

}  // namespace kestrom::platform
