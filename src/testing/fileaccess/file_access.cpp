#include "testing/fileaccess/file_access.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/win_util.h"
#else
#include <sys/stat.h>
#endif

namespace kestrom::testing {

#ifdef _WIN32

namespace {
std::wstring DaclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = platform::win::Widen(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  LPWSTR text = nullptr;
  std::wstring out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}
}  // namespace

bool OwnerOnly(const std::string& path) {
  return DaclOf(path) == L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
}

std::optional<unsigned> PosixMode(const std::string&) { return std::nullopt; }

bool AccessKept(const std::string& dir) {
  std::wstring probe = platform::win::Widen(dir + "\\access-probe");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  std::string narrow = dir + "\\access-probe";
  bool kept = DaclOf(narrow) == L"D:P(A;;FA;;;WD)";
  DeleteFileW(probe.c_str());
  return kept;
}

#else

std::optional<unsigned> PosixMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool AccessKept(const std::string&) { return true; }

bool OwnerOnly(const std::string& path) {
  std::optional<unsigned> mode = PosixMode(path);
  return mode && (*mode & 077) == 0;
}

#endif

}  // namespace kestrom::testing
