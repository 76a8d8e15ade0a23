// Windows helpers shared by the *_win.cpp files of the facility folders (never
// included outside src/platform): UTF-8 <-> UTF-16 conversion, system error
// texts and an owning handle wrapper.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrom::platform::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for `code`, in UTF-8, without the trailing line break.
std::string ErrorText(DWORD code);
// "<what>: <system message>" for `code`, which is kept as the error's detail.
base::Error SysError(std::string_view what, DWORD code);
// The same for GetLastError(), read at once.
base::Error LastError(std::string_view what);

// One class of information about an access token (GetTokenInformation,
// sized by a first call); the error "token information: ..." otherwise.
base::Result<std::vector<char>> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls);

// The attributes of the local Administrators group in the token's groups;
// nullopt when the token's user is not a member. A UAC-filtered token keeps
// the group with SE_GROUP_USE_FOR_DENY_ONLY, which still proves membership.
base::Result<std::optional<DWORD>> AdministratorsGroupAttributes(HANDLE token);

// The Windows system directory (normally C:\Windows\System32).
std::wstring SystemDirectory();

// Owns one kernel handle. NULL and INVALID_HANDLE_VALUE both mean empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The Windows error code carried by errors from SysError/LastError.
struct WinErrorCode {
  DWORD code;
};

}  // namespace kestrom::platform::win
