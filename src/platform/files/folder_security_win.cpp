#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "base/format.h"
#include "platform/files/folder_security.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

std::string SidText(PSID sid) {
  if (sid == nullptr) return "";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = win::Narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

base::Result<ObjectSecurity> ReadObjectSecurity(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = win::Widen(path);
  DWORD rc = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::SysError(base::Sprintf("read the access list of %q", path), rc);
  ObjectSecurity out;
  out.owner_sid = SidText(owner);
  out.has_dacl = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry e;
    e.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both records share one layout: header, mask, then the SID.
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      e.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      e.mask = ace->Mask;
      e.sid = SidText(const_cast<DWORD*>(&ace->SidStart));
    } else {
      // An entry of a kind we do not read: taken as granting everything to
      // someone unknown, so the object is refused rather than trusted.
      e.allow = true;
      e.mask = 0xFFFFFFFFu;
      e.sid = base::Sprintf("(access entry of type %d)", static_cast<int>(header->AceType));
    }
    out.entries.push_back(std::move(e));
  }
  LocalFree(sd);
  return out;
}

std::string CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  win::UniqueHandle token(raw);
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &size)) return "";
  return SidText(reinterpret_cast<const TOKEN_USER*>(buf)->User.Sid);
}

base::Error CreateProtectedFolder(const std::string& dir) {
  // LocalSystem and Administrators: full control; Users: read and run.
  // Protected, so nothing looser is inherited from the parent.
  static constexpr wchar_t kSddl[] =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return win::LastError("make the folder's access list");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring wdir = win::Widen(dir);
  BOOL made = CreateDirectoryW(wdir.c_str(), &sa);
  DWORD err = made ? ERROR_SUCCESS : GetLastError();
  LocalFree(sd);
  if (!made && err != ERROR_ALREADY_EXISTS) {
    return win::SysError(base::Sprintf("create %q", dir), err);
  }
  return {};
}

std::string ProgramFilesFolder() {
  wchar_t* path = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DONT_VERIFY, nullptr, &path))) {
    CoTaskMemFree(path);
    return "";
  }
  std::string out = win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace kestrom::platform
