// Local accounts for the lockout watcher: the account-lockout policy, the
// members of the local Administrators group, and unlocking an account.
//
// Windows: direct calls, independent of the display language:
// NetUserModalsGet level 3 for the policy, the Administrators group found
// by its well-known SID S-1-5-32-544 (whatever its localized name), and
// unlocking by clearing UF_LOCKOUT with NetUserGetInfo / NetUserSetInfo.
//
// POSIX stand-in: no account database. The policy and the group members
// are the canned outputs of the "net" tool kept as files in a folder
// ("net-accounts.txt" for "net accounts", "net-localgroup-administrators.txt"
// for "net localgroup administrators"); the caller passes the parser that
// reads such output. A missing file is a failed command. Unlock appends the
// account name and a line feed to "unlocked.txt" in the same folder. Tests
// set nested memberships with "administrators-nested.txt" (below).
//
// Thread-safety: all functions may be called from any thread; the stand-in
// folder is set once before use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

struct LockoutPolicy {
  int64_t threshold = 0;         // failed logons before lockout; 0 = never
  int64_t duration_minutes = 0;  // 0 = until an administrator unlocks
  int64_t window_minutes = 0;    // observation window
};

// Reads the machine's account-lockout policy. `parse_net_accounts` is used
// only by the stand-in, on the canned "net accounts" output.
base::Result<LockoutPolicy> ReadLockoutPolicy(
    const std::function<LockoutPolicy(std::string_view)>& parse_net_accounts);

// The user names (without domain) of the local Administrators group's
// members. `parse_members` is used only by the stand-in.
base::Result<std::vector<std::string>> LocalAdministrators(
    const std::function<std::vector<std::string>(std::string_view)>& parse_members);

// Whether `account` (a user name, optionally "DOMAIN\\name") is a member
// of the local Administrators group directly or through nested groups
// ("Domain Admins" inside Administrators). Windows asks
// NetUserGetLocalGroups with LG_INCLUDE_INDIRECT and compares with the
// group found by its SID. The stand-in reads "administrators-nested.txt"
// in its folder, one account a line, compared without ASCII case; a
// missing file means no account is. An error when the account cannot be
// looked up (unknown account, domain unreachable).
base::Result<bool> IsLocalAdministrator(const std::string& account);

// Clears the lockout of the local account `account`. Errors read
// "unlock %q: <system error>".
base::Error UnlockAccount(const std::string& account);

// The stand-in's folder (default "/var/lib/brakmor/net"); ignored on Windows.
void SetAccountsStandInDir(std::string dir);

}  // namespace kestrom::platform
