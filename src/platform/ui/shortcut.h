// Shell shortcuts (.lnk files): written and read through the shell-link
// interface (IShellLinkW with IPersistFile), so no script host or
// PowerShell is involved and any path (blanks, quotes, '&', '%',
// non-ASCII letters) is stored as given.
//
// POSIX stand-in: there are no shell shortcuts; writing and reading fail
// with an error, and callers report them as notes.
//
// Thread-safety: may be called from any thread; COM is initialised for the
// calling thread for the duration of the call when it is not already.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrom::platform {

struct Shortcut {
  std::string target;
  std::string arguments;
  std::string working_dir;
  std::string icon_path;
  int icon_index = 0;
  std::string description;
  bool operator==(const Shortcut&) const = default;
};

// Writes (or replaces) the shortcut file `lnk_path`. Errors read
// "<step>: <system text>" ("save \"C:\\...\\Brakmor.lnk\": Access is denied").
base::Error WriteShortcut(const std::string& lnk_path, const Shortcut& shortcut);

// Reads the properties of an existing shortcut file.
base::Result<Shortcut> ReadShortcut(const std::string& lnk_path);

}  // namespace kestrom::platform
