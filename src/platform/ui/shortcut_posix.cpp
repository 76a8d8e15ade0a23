// POSIX stand-in: no shell shortcuts on this system.
#include "base/format.h"
#include "platform/ui/shortcut.h"

namespace kestrom::platform {

base::Error WriteShortcut(const std::string& lnk_path, const Shortcut&) {
  return base::Errorf("save %q: shell shortcuts are not available on this system", lnk_path);
}

base::Result<Shortcut> ReadShortcut(const std::string& lnk_path) {
  return base::Errorf("load %q: shell shortcuts are not available on this system", lnk_path);
}

}  // namespace kestrom::platform
