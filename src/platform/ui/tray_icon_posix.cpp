#include "platform/ui/tray_icon.h"

namespace kestrom::platform {

// There is no notification area to draw into: the stand-in keeps the state.
std::unique_ptr<Tray> NewTray() { return std::make_unique<ScriptedTray>(); }

void SetAppUserModelID(const std::string&) {}

}  // namespace kestrom::platform
