// The borderless app window: a window procedure that removes the caption
// and frame but keeps the window's styles (caption buttons' behaviour,
// system menu, resizing from a 6-pixel border), maximises to the monitor's
// work area, and the window actions the page asks for (maximise/restore,
// move and resize with the mouse, minimise, close), plus the window's icon.
//
// Handles are HWND values as unsigned integers; 0 means "no window" and
// every function does nothing for it. POSIX stand-ins do nothing, apart
// from the pure hit-test arithmetic, which is shared.
//
// Thread-safety: the window functions run on the window's thread (they send
// messages to it); setWindowIconForState may be called from any thread (its
// icon table is behind one process-wide lock).
#pragma once

#include <cstdint>
#include <string>

namespace kestrom::platform {

// Hit-test codes (WM_NCHITTEST answers).
inline constexpr int kHitClient = 1;
inline constexpr int kHitCaption = 2;
inline constexpr int kHitLeft = 10;
inline constexpr int kHitRight = 11;
inline constexpr int kHitTop = 12;
inline constexpr int kHitTopLeft = 13;
inline constexpr int kHitTopRight = 14;
inline constexpr int kHitBottom = 15;
inline constexpr int kHitBottomLeft = 16;
inline constexpr int kHitBottomRight = 17;

// The resize border inside each edge of the window rectangle, in pixels.
inline constexpr int kResizeBorder = 6;

struct WinRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The hit-test answer for the screen point packed in `lparam` (x and y the
// low and high 16 bits, each signed) over a window at `rect`; HTCLIENT
// everywhere while `maximized`.
int HitTestRect(const WinRect& rect, intptr_t lparam, bool maximized);

// Installs the borderless window procedure in place of the window's own
// (kept and called for every other message) and recomputes the frame.
void makeBorderless(uintptr_t window);
// HitTestRect for the window's rectangle and state.
int framelessHitTest(uintptr_t window, intptr_t lparam);
// Fills a MINMAXINFO so that the maximised window covers the work area of
// its nearest monitor and cannot be made larger than it; left untouched
// when the monitor cannot be read.
void framelessMinMax(uintptr_t window, void* minmaxinfo);

void winMaxRestore(uintptr_t window);
// Starts the system's move loop (as if the caption were dragged).
void winDragMove(uintptr_t window);
// Starts the system's size loop from `edge` (a code 10 to 17).
void winResize(uintptr_t window, int edge);

inline constexpr int kShowMinimize = 6;
inline constexpr int kShowMaximize = 3;
inline constexpr int kShowRestore = 9;
void ShowWindowState(uintptr_t window, int show);
// Posts WM_CLOSE.
void PostClose(uintptr_t window);
bool IsMaximized(uintptr_t window);

// An icon loaded from an .ico file at `size` pixels; 0 on failure.
uintptr_t loadHIcon(const std::string& path, int size);

// Gives the window the "protected" icon as its small and large icon. The
// icon is written once to "brakmor-kestrom-protected.ico" in the user's
// temporary folder and loaded at 16 and 32 pixels; the state does not
// change the choice. When both loads fail, nothing is remembered and the
// next call tries again.
void setWindowIconForState(uintptr_t window, const std::string& state);

// The icon file setWindowIconForState gives windows from now on: the
// program's "protected" icon (the tray's blue shield, which is also the
// executable's icon). Until one is set, ProtectedIconBytes() is used.
void SetWindowIconFile(std::string ico);

// A stand-in "protected" icon (a blue disc, 16 and 32 pixel images) for
// programs that set none.
std::string ProtectedIconBytes();

// The window's first rectangle on a monitor whose work area is `work`:
// `width` x `height` device-independent pixels scaled to `dpi` (96 is
// 100 %), made no larger than the work area, and centred on it, so that
// the whole window, and above all its top edge (the page's title bar, the
// only place to move it from), is on the screen.
WinRect InitialWindowRect(int width, int height, uint32_t dpi, const WinRect& work);

}  // namespace kestrom::platform
