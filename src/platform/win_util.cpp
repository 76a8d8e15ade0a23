#include "platform/win_util.h"

#include "base/format.h"

namespace kestrom::platform::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                              0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = base::Sprintf("error %d", static_cast<uint64_t>(code));
  return text;
}

base::Error SysError(std::string_view what, DWORD code) {
  return base::Error::WithDetail(base::Sprintf("%s: %s", what, ErrorText(code)),
                                 WinErrorCode{code});
}

base::Error LastError(std::string_view what) { return SysError(what, GetLastError()); }

std::wstring SystemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buf, n);
}

base::Result<std::vector<char>> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  if (size == 0) return LastError("token information");
  std::vector<char> buf(size);
  if (!GetTokenInformation(token, cls, buf.data(), size, &size)) {
    return LastError("token information");
  }
  return buf;
}

base::Result<std::optional<DWORD>> AdministratorsGroupAttributes(HANDLE token) {
  base::Result<std::vector<char>> buf = TokenInformation(token, TokenGroups);
  if (!buf.ok()) return buf.error();
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
    return LastError("administrators sid");
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf->data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (EqualSid(groups->Groups[i].Sid, admins)) {
      return std::optional<DWORD>(groups->Groups[i].Attributes);
    }
  }
  return std::optional<DWORD>();
}

}  // namespace kestrom::platform::win
