#include <windows.h>

#include <vector>

#include "base/format.h"
#include "platform/system/registry.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Owns one open registry key.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  HKEY get() const { return h_; }
  HKEY* out() { return &h_; }

 private:
  HKEY h_ = nullptr;
};

base::Error RegError(std::string_view what, const std::string& name, LSTATUS status) {
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    return base::Error::WithDetail(
        base::Sprintf("registry: %s %q: %s", what, name, win::ErrorText(status)),
        RegistryNotFound{});
  }
  return base::Error::WithDetail(
      base::Sprintf("registry: %s %q: %s", what, name, win::ErrorText(static_cast<DWORD>(status))),
      win::WinErrorCode{static_cast<DWORD>(status)});
}

// Opens HKLM\key in the 64-bit view. The WOW64 flag matters only to a
// 32-bit process, but keeps the view explicit.
HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

base::Error Open(const std::string& key, REGSAM access, RegKey& out,
                 RegistryRoot root = RegistryRoot::kLocalMachine) {
  LSTATUS st = RegOpenKeyExW(RootKey(root), win::Widen(key).c_str(), 0,
                             access | KEY_WOW64_64KEY, out.out());
  if (st != ERROR_SUCCESS) return RegError("open", key, st);
  return {};
}

// Reads a value's type and raw bytes.
base::Error QueryRaw(const std::string& key, const std::string& value, DWORD& type,
                     std::vector<BYTE>& data, RegistryRoot root = RegistryRoot::kLocalMachine) {
  RegKey k;
  if (base::Error err = Open(key, KEY_QUERY_VALUE, k, root); !err.ok()) return err;
  std::wstring wvalue = win::Widen(value);
  // The value may grow between the size query and the read; retry a few
  // times with the size the registry reports.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS st = RegQueryValueExW(k.get(), wvalue.c_str(), nullptr, &type,
                                  data.empty() ? nullptr : data.data(), &size);
    if (st == ERROR_SUCCESS && !data.empty()) {
      data.resize(size);
      return {};
    }
    if (st == ERROR_SUCCESS || st == ERROR_MORE_DATA) {
      data.resize(size + 2);  // Room for a terminating NUL the writer left out.
      if (size == 0) {
        data.clear();
        return {};
      }
      continue;
    }
    return RegError("read value", value, st);
  }
  return base::Errorf("registry: read value %q: value keeps changing", value);
}

base::Error WrongType(const std::string& value, DWORD type) {
  return base::Errorf("registry: value %q has type %d", value, static_cast<uint64_t>(type));
}

std::wstring FromBytes(const std::vector<BYTE>& data) {
  std::wstring s(data.size() / 2, L'\0');
  if (!s.empty()) memcpy(s.data(), data.data(), s.size() * 2);
  return s;
}

base::Error Create(const std::string& key, RegKey& out,
                   RegistryRoot root = RegistryRoot::kLocalMachine) {
  LSTATUS st = RegCreateKeyExW(RootKey(root), win::Widen(key).c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, out.out(), nullptr);
  if (st != ERROR_SUCCESS) return RegError("create", key, st);
  return {};
}

base::Error SetValue(const std::string& key, const std::string& value, DWORD type,
                     const void* data, size_t size,
                     RegistryRoot root = RegistryRoot::kLocalMachine) {
  RegKey k;
  if (base::Error err = Create(key, k, root); !err.ok()) return err;
  LSTATUS st = RegSetValueExW(k.get(), win::Widen(value).c_str(), 0, type,
                              static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (st != ERROR_SUCCESS) return RegError("write value", value, st);
  return {};
}

}  // namespace

bool IsRegistryNotFound(const base::Error& err) { return err.Find<RegistryNotFound>() != nullptr; }

base::Result<std::vector<std::string>> RegistrySubKeyNames(const std::string& key) {
  RegKey k;
  if (base::Error err = Open(key, KEY_READ, k); !err.ok()) return err;
  std::vector<std::string> names;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    LSTATUS st = RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return RegError("list subkeys of", key, st);
    names.push_back(win::Narrow(std::wstring_view(name, len)));
  }
  return names;
}

base::Result<std::vector<std::string>> RegistryValueNames(const std::string& key) {
  RegKey k;
  if (base::Error err = Open(key, KEY_READ, k); !err.ok()) return err;
  std::vector<std::string> names;
  // Value names are at most 16383 characters.
  std::vector<wchar_t> name(16384);
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    LSTATUS st =
        RegEnumValueW(k.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return RegError("list values of", key, st);
    if (len == 0) continue;  // The default value has no name.
    names.push_back(win::Narrow(std::wstring_view(name.data(), len)));
  }
  return names;
}

base::Result<std::string> RegistryReadString(const std::string& key, const std::string& value) {
  return RegistryReadStringIn(RegistryRoot::kLocalMachine, key, value);
}

base::Result<std::string> RegistryReadStringIn(RegistryRoot root, const std::string& key,
                                               const std::string& value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (base::Error err = QueryRaw(key, value, type, data, root); !err.ok()) return err;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return WrongType(value, type);
  std::wstring s = FromBytes(data);
  size_t nul = s.find(L'\0');
  if (nul != std::wstring::npos) s.resize(nul);
  return win::Narrow(s);
}

base::Result<uint64_t> RegistryReadInteger(const std::string& key, const std::string& value) {
  return RegistryReadIntegerIn(RegistryRoot::kLocalMachine, key, value);
}

base::Result<uint64_t> RegistryReadIntegerIn(RegistryRoot root, const std::string& key,
                                             const std::string& value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (base::Error err = QueryRaw(key, value, type, data, root); !err.ok()) return err;
  if (type == REG_DWORD && data.size() >= 4) {
    uint32_t v;
    memcpy(&v, data.data(), 4);
    return static_cast<uint64_t>(v);
  }
  if (type == REG_QWORD && data.size() >= 8) {
    uint64_t v;
    memcpy(&v, data.data(), 8);
    return v;
  }
  return WrongType(value, type);
}

base::Result<std::vector<std::string>> RegistryReadMultiString(const std::string& key,
                                                               const std::string& value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (base::Error err = QueryRaw(key, value, type, data); !err.ok()) return err;
  if (type != REG_MULTI_SZ) return WrongType(value, type);
  std::wstring s = FromBytes(data);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nul = s.find(L'\0', start);
    if (nul == std::wstring::npos) nul = s.size();
    if (nul == start) break;  // The empty entry ends the list.
    out.push_back(win::Narrow(std::wstring_view(s).substr(start, nul - start)));
    start = nul + 1;
  }
  return out;
}

base::Result<uint32_t> RegistryValueType(RegistryRoot root, const std::string& key,
                                         const std::string& value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (base::Error err = QueryRaw(key, value, type, data, root); !err.ok()) return err;
  return static_cast<uint32_t>(type);
}

base::Error RegistrySetString(RegistryRoot root, const std::string& key, const std::string& value,
                              const std::string& data, bool expandable) {
  std::wstring w = win::Widen(data);
  return SetValue(key, value, expandable ? REG_EXPAND_SZ : REG_SZ, w.c_str(),
                  (w.size() + 1) * sizeof(wchar_t), root);
}

base::Error RegistrySetDword(RegistryRoot root, const std::string& key, const std::string& value,
                             uint32_t data) {
  return SetValue(key, value, REG_DWORD, &data, sizeof data, root);
}

base::Error RegistryDeleteValue(RegistryRoot root, const std::string& key,
                                const std::string& value) {
  RegKey k;
  if (base::Error err = Open(key, KEY_SET_VALUE, k, root); !err.ok()) return err;
  LSTATUS st = RegDeleteValueW(k.get(), win::Widen(value).c_str());
  if (st != ERROR_SUCCESS) return RegError("delete value", value, st);
  return {};
}

base::Error RegistryDeleteTree(RegistryRoot root, const std::string& key) {
  if (key.empty()) return base::Error::New("registry: delete: refusing to delete the root");
  LSTATUS st = RegDeleteTreeW(RootKey(root), win::Widen(key).c_str());
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && st != ERROR_PATH_NOT_FOUND) {
    return RegError("delete", key, st);
  }
  return {};
}

namespace registry_for_tests {

base::Error WriteString(const std::string& key, const std::string& value,
                        const std::string& data) {
  std::wstring w = win::Widen(data);
  return SetValue(key, value, REG_SZ, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
}

base::Error WriteDword(const std::string& key, const std::string& value, uint32_t data) {
  return SetValue(key, value, REG_DWORD, &data, sizeof data);
}

base::Error WriteQword(const std::string& key, const std::string& value, uint64_t data) {
  return SetValue(key, value, REG_QWORD, &data, sizeof data);
}

base::Error WriteBinary(const std::string& key, const std::string& value,
                        const std::string& data) {
  return SetValue(key, value, REG_BINARY, data.data(), data.size());
}

base::Error DeleteTree(const std::string& key) {
  return RegistryDeleteTree(RegistryRoot::kLocalMachine, key);
}

bool SystemKeysAreScratch() {
  // Wine's ntdll exports wine_get_version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

base::Error SeedFromFile(const std::string&) {
  return base::Error::New("registry: seed files are for the POSIX stand-in only");
}

}  // namespace registry_for_tests

}  // namespace kestrom::platform
