#include "platform/ui/frameless.h"

namespace kestrom::platform {

void makeBorderless(uintptr_t) {}
int framelessHitTest(uintptr_t, intptr_t) { return kHitClient; }
void framelessMinMax(uintptr_t, void*) {}
void winMaxRestore(uintptr_t) {}
void winDragMove(uintptr_t) {}
void winResize(uintptr_t, int) {}
void ShowWindowState(uintptr_t, int) {}
void PostClose(uintptr_t) {}
bool IsMaximized(uintptr_t) { return false; }
uintptr_t loadHIcon(const std::string&, int) { return 0; }
void setWindowIconForState(uintptr_t, const std::string&) {}
void SetWindowIconFile(std::string) {}

}  // namespace kestrom::platform
