#include <windows.h>
#include <lm.h>

#include "base/format.h"
#include "platform/sessions/accounts.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Frees a buffer the Net* functions allocated.
struct NetBuffer {
  LPBYTE p = nullptr;
  ~NetBuffer() {
    if (p != nullptr) NetApiBufferFree(p);
  }
};

// Net API status codes: Windows error codes, or NERR_* codes whose texts
// live in netmsg.dll (loaded as data from the system directory only).
std::string NetErrorText(NET_API_STATUS status) {
  if (status >= NERR_BASE && status <= MAX_NERR) {
    HMODULE netmsg = LoadLibraryExW(L"netmsg.dll", nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (netmsg != nullptr) {
      wchar_t* buf = nullptr;
      DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               netmsg, status, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
      std::string text;
      if (n > 0 && buf != nullptr) text = win::Narrow(std::wstring_view(buf, n));
      if (buf != nullptr) LocalFree(buf);
      FreeLibrary(netmsg);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                               text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
      }
      if (!text.empty()) return text;
    }
  }
  return win::ErrorText(status);
}

base::Error NetError(std::string_view what, NET_API_STATUS status) {
  return base::Error::WithDetail(base::Sprintf("%s: %s", what, NetErrorText(status)),
                                 win::WinErrorCode{status});
}

int64_t Minutes(DWORD seconds) {
  if (seconds == TIMEQ_FOREVER) return 0;
  return static_cast<int64_t>(seconds) / 60;
}

}  // namespace

void SetAccountsStandInDir(std::string /*dir*/) {}

base::Result<LockoutPolicy> ReadLockoutPolicy(
    const std::function<LockoutPolicy(std::string_view)>& /*parse_net_accounts*/) {
  NetBuffer buf;
  NET_API_STATUS st = NetUserModalsGet(nullptr, 3, &buf.p);
  if (st != NERR_Success || buf.p == nullptr) return NetError("NetUserModalsGet", st);
  const auto* info = reinterpret_cast<const USER_MODALS_INFO_3*>(buf.p);
  LockoutPolicy p;
  p.threshold = info->usrmod3_lockout_threshold;
  p.duration_minutes = Minutes(info->usrmod3_lockout_duration);
  p.window_minutes = Minutes(info->usrmod3_lockout_observation_window);
  return p;
}

namespace {

// The local Administrators group's name. It is found by its SID: the name
// is translated on localized systems ("Administratoren", "Администраторы").
base::Result<std::wstring> AdministratorsGroupName() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_size)) {
    return win::LastError("administrators SID");
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_len = 256;
  DWORD domain_len = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) {
    return win::LastError("look up the administrators group");
  }
  return std::wstring(name, name_len);
}

}  // namespace

base::Result<bool> IsLocalAdministrator(const std::string& account) {
  base::Result<std::wstring> group = AdministratorsGroupName();
  if (!group.ok()) return group.error();
  std::wstring wname = win::Widen(account);
  NetBuffer buf;
  DWORD read = 0;
  DWORD total = 0;
  // LG_INCLUDE_INDIRECT: also the local groups the account is in through
  // its global groups, which is how domain administrators reach the local
  // Administrators group.
  NET_API_STATUS st = NetUserGetLocalGroups(nullptr, wname.c_str(), 0, LG_INCLUDE_INDIRECT,
                                            &buf.p, MAX_PREFERRED_LENGTH, &read, &total);
  if (st != NERR_Success) return NetError("NetUserGetLocalGroups", st);
  const auto* info = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buf.p);
  for (DWORD i = 0; info != nullptr && i < read; ++i) {
    if (info[i].lgrui0_name != nullptr &&
        CompareStringOrdinal(info[i].lgrui0_name, -1, group->c_str(), -1, TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

base::Result<std::vector<std::string>> LocalAdministrators(
    const std::function<std::vector<std::string>(std::string_view)>& /*parse_members*/) {
  base::Result<std::wstring> group = AdministratorsGroupName();
  if (!group.ok()) return group.error();
  const wchar_t* name = group->c_str();

  std::vector<std::string> members;
  DWORD_PTR resume = 0;
  for (;;) {
    NetBuffer buf;
    DWORD read = 0;
    DWORD total = 0;
    NET_API_STATUS st = NetLocalGroupGetMembers(nullptr, name, 1, &buf.p, MAX_PREFERRED_LENGTH,
                                                &read, &total, &resume);
    if (st != NERR_Success && st != ERROR_MORE_DATA) {
      return NetError("NetLocalGroupGetMembers", st);
    }
    const auto* info = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_1*>(buf.p);
    for (DWORD i = 0; info != nullptr && i < read; ++i) {
      if (info[i].lgrmi1_name != nullptr && info[i].lgrmi1_name[0] != L'\0') {
        members.push_back(win::Narrow(info[i].lgrmi1_name));
      }
    }
    if (st != ERROR_MORE_DATA) break;
  }
  return members;
}

base::Error UnlockAccount(const std::string& account) {
  std::wstring wname = win::Widen(account);
  NetBuffer buf;
  NET_API_STATUS st = NetUserGetInfo(nullptr, wname.c_str(), 1, &buf.p);
  if (st != NERR_Success || buf.p == nullptr) {
    return base::Errorf("unlock %q: %v", account, NetError("NetUserGetInfo", st));
  }
  // Clearing UF_LOCKOUT is the documented way to unlock; the other flags
  // are written back unchanged.
  USER_INFO_1008 flags;
  flags.usri1008_flags = reinterpret_cast<const USER_INFO_1*>(buf.p)->usri1_flags & ~UF_LOCKOUT;
  DWORD bad_param = 0;
  st = NetUserSetInfo(nullptr, wname.c_str(), 1008, reinterpret_cast<LPBYTE>(&flags), &bad_param);
  if (st != NERR_Success) {
    return base::Errorf("unlock %q: %v", account, NetError("NetUserSetInfo", st));
  }
  return {};
}

}  // namespace kestrom::platform
