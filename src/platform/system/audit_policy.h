// Whether Windows writes a Security-log record for a failed logon. Without
// the failure flag of the "Logon" audit subcategory no 4625 is written, and
// the agent sees only what other channels report: detection is blind to
// most password guessing while everything looks healthy.
//
// Windows: AuditQuerySystemPolicy for the Logon subcategory
// ({0CCE9215-69AE-11D9-BED3-505054503030}, what "auditpol /get
// /subcategory:Logon" shows); it needs SeSecurityPrivilege, which the
// service's LocalSystem token holds and this call enables on the calling
// thread's process token first.
//
// POSIX stand-in: the file "audit-logon.txt" in the stand-in folder holds
// the subcategory's setting as auditpol prints it: "Success and Failure",
// "Failure", "Success" or "No Auditing" (case and surrounding blanks do not
// matter); anything else, or "error: <text>", is a read error with that
// text. A missing file is the Windows default of a server ("Success and
// Failure").
//
// Thread-safety: may be called from any thread; the stand-in folder is set
// once before use.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrom::platform {

struct LogonAuditPolicy {
  bool success = false;  // successful logons are audited
  bool failure = false;  // failed logons are audited (4625 is written)
};

// The Logon subcategory's audit setting; the error "read audit policy:
// <system text>" when it cannot be read.
base::Result<LogonAuditPolicy> ReadLogonAuditPolicy();

// The stand-in's folder (default "/var/lib/brakmor/standin"); ignored on
// Windows.
void SetAuditStandInDir(std::string dir);

}  // namespace kestrom::platform
