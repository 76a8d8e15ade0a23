// Who may change a folder or file: its owner and access list as plain
// records, the protected folder the installer creates, and the known
// Program Files folder.
//
// The installer uses these to keep the service's executable out of any
// place an ordinary user could write (a LocalSystem service started from
// such a place runs whatever that user puts there).
//
// POSIX stand-in: the owner is "uid:<n>"; the access list is made from the
// mode bits (the owner, "gid:<n>" and "other", each with write access when
// its write bit is set).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// One entry of an access list.
struct AccessEntry {
  std::string sid;  // "S-1-5-18" on Windows
  bool allow = true;
  uint32_t mask = 0;
  // Applies only to objects created inside, not to this one.
  bool inherit_only = false;
};

struct ObjectSecurity {
  std::string owner_sid;
  // False for a missing (null) access list, which grants everyone everything.
  bool has_dacl = true;
  std::vector<AccessEntry> entries;
};

// Access bits that let the holder change or replace an object or what a
// folder holds: write and append data (add file, add folder), write
// attributes and extended attributes, delete, delete child, write the
// access list or owner, generic write and generic all.
inline constexpr uint32_t kWriteAccessMask = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 |
                                             0x40000 | 0x80000 | 0x10000000 | 0x40000000;

// The owner and access list of a file or folder.
base::Result<ObjectSecurity> ReadObjectSecurity(const std::string& path);

// The text form of this process's user ("S-1-5-..." on Windows, "uid:<n>"
// elsewhere).
std::string CurrentUserSid();

// Creates `dir` (its parent must exist) so that only LocalSystem and
// Administrators may change it and ordinary users may read and run what it
// holds, its contents inheriting that. An existing folder is left as it is
// (its access is for the caller to check). POSIX: mode 0755.
base::Error CreateProtectedFolder(const std::string& dir);

// The Program Files folder from the system's known-folder list (never from
// the environment, which every user can change for their own processes);
// "" when there is none (always on POSIX).
std::string ProgramFilesFolder();

}  // namespace kestrom::platform
