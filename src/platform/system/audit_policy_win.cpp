// The Logon subcategory's audit setting through AuditQuerySystemPolicy.
#include <windows.h>
#include <ntsecapi.h>

#include "platform/system/audit_policy.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Audit_Logon_Logon: the "Logon" subcategory of "Logon/Logoff", which
// governs events 4624 and 4625.
const GUID kLogonSubcategory = {0x0cce9215, 0x69ae, 0x11d9,
                                {0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};

// AuditQuerySystemPolicy checks SeSecurityPrivilege, which a token may hold
// disabled; LocalSystem holds it. A failure here is left for the query to
// report.
void enableSecurityPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return;
  }
  win::UniqueHandle owned(token);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, L"SeSecurityPrivilege", &tp.Privileges[0].Luid)) return;
  (void)AdjustTokenPrivileges(token, FALSE, &tp, sizeof(tp), nullptr, nullptr);
}

}  // namespace

void SetAuditStandInDir(std::string) {}

base::Result<LogonAuditPolicy> ReadLogonAuditPolicy() {
  enableSecurityPrivilege();
  PAUDIT_POLICY_INFORMATION info = nullptr;
  if (!AuditQuerySystemPolicy(&kLogonSubcategory, 1, &info) || info == nullptr) {
    return win::LastError("read audit policy");
  }
  const ULONG flags = info[0].AuditingInformation;
  AuditFree(info);
  return LogonAuditPolicy{(flags & POLICY_AUDIT_EVENT_SUCCESS) != 0,
                          (flags & POLICY_AUDIT_EVENT_FAILURE) != 0};
}

}  // namespace kestrom::platform
