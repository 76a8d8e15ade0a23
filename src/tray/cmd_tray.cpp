#include "build_settings.h"
#include "platform/ui/tray_icon.h"
#include "singleinstance/singleinstance.h"
#include "tray/tray.h"

namespace kestrom::tray {

int cmdTray() {
  auto claim = singleinstance::Ensure("tray", build::kVersion, base::Logf());
  if (!claim.run) return 0;
  setAppUserModelID();
  {
    std::unique_ptr<platform::Tray> facility = platform::NewTray();
    Deps deps;
    deps.facility = facility.get();
    TrayApp app(std::move(deps));
    // A facility that cannot start leaves nothing to show; the exit code
    // stays 0 as for every other end of the tray.
    (void)app.Run();
  }
  claim.release();
  return 0;
}

}  // namespace kestrom::tray
