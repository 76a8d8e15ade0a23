#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/files/folder_security.h"

namespace kestrom::platform {

base::Result<ObjectSecurity> ReadObjectSecurity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return base::ErrnoError(base::Sprintf("read the access list of %q", path), err);
  }
  ObjectSecurity out;
  out.owner_sid = base::Sprintf("uid:%d", static_cast<int>(st.st_uid));
  auto add = [&](const std::string& who, bool write) {
    out.entries.push_back(AccessEntry{who, true, write ? kWriteAccessMask : 0x1200a9u, false});
  };
  add(out.owner_sid, (st.st_mode & S_IWUSR) != 0);
  add(base::Sprintf("gid:%d", static_cast<int>(st.st_gid)), (st.st_mode & S_IWGRP) != 0);
  add("other", (st.st_mode & S_IWOTH) != 0);
  return out;
}

std::string CurrentUserSid() { return base::Sprintf("uid:%d", static_cast<int>(geteuid())); }

base::Error CreateProtectedFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    return base::ErrnoError(base::Sprintf("create %q", dir), err);
  }
  // The umask may have taken bits away; never added any.
  (void)chmod(dir.c_str(), 0755);
  return {};
}

std::string ProgramFilesFolder() { return ""; }

}  // namespace kestrom::platform
