#include <windows.h>

#include <map>
#include <mutex>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/ui/desktop.h"
#include "platform/ui/frameless.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// The window's own procedure, kept in a window property so that several
// windows can be borderless at once.
constexpr wchar_t kKeptProc[] = L"KestromFramelessProc";

HWND H(uintptr_t w) { return reinterpret_cast<HWND>(w); }

LRESULT CALLBACK FramelessProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto kept = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kKeptProc));
  switch (msg) {
    case WM_GETMINMAXINFO:
      framelessMinMax(reinterpret_cast<uintptr_t>(hwnd), reinterpret_cast<void*>(lp));
      return 0;
    case WM_NCCALCSIZE:
      if (wp != 0) return 0;
      break;
    case WM_NCHITTEST:
      return framelessHitTest(reinterpret_cast<uintptr_t>(hwnd), lp);
    case WM_NCDESTROY: {
      // Put the kept procedure back before the window goes, so nothing
      // calls into this one with a stale property.
      RemovePropW(hwnd, kKeptProc);
      if (kept != nullptr) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(kept));
        return CallWindowProcW(kept, hwnd, msg, wp, lp);
      }
      break;
    }
    default:
      break;
  }
  if (kept == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return CallWindowProcW(kept, hwnd, msg, wp, lp);
}

struct StateIcon {
  HICON small = nullptr;
  HICON big = nullptr;
};

std::mutex icon_mu;
std::map<std::string, StateIcon>& IconTable() {
  static auto* table = new std::map<std::string, StateIcon>();
  return *table;
}
// Guarded by icon_mu.
std::string& IconFile() {
  static auto* file = new std::string();
  return *file;
}
std::string& ShownKey() {
  static auto* key = new std::string();
  return *key;
}

}  // namespace

void makeBorderless(uintptr_t window) {
  if (window == 0) return;
  HWND hwnd = H(window);
  if (GetPropW(hwnd, kKeptProc) != nullptr) return;  // already borderless
  auto kept = GetWindowLongPtrW(hwnd, GWLP_WNDPROC);
  SetPropW(hwnd, kKeptProc, reinterpret_cast<HANDLE>(kept));
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FramelessProc));
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

int framelessHitTest(uintptr_t window, intptr_t lparam) {
  if (window == 0) return kHitClient;
  HWND hwnd = H(window);
  if (IsZoomed(hwnd)) return kHitClient;
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return kHitClient;
  return HitTestRect(WinRect{r.left, r.top, r.right, r.bottom}, lparam, false);
}

void framelessMinMax(uintptr_t window, void* info) {
  if (window == 0 || info == nullptr) return;
  HMONITOR mon = MonitorFromWindow(H(window), MONITOR_DEFAULTTONEAREST);
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  if (mon == nullptr || !GetMonitorInfoW(mon, &mi)) return;
  auto* mmi = static_cast<MINMAXINFO*>(info);
  LONG w = mi.rcWork.right - mi.rcWork.left;
  LONG h = mi.rcWork.bottom - mi.rcWork.top;
  mmi->ptMaxPosition.x = mi.rcWork.left - mi.rcMonitor.left;
  mmi->ptMaxPosition.y = mi.rcWork.top - mi.rcMonitor.top;
  mmi->ptMaxSize.x = w;
  mmi->ptMaxSize.y = h;
  mmi->ptMaxTrackSize.x = w;
  mmi->ptMaxTrackSize.y = h;
}

void winMaxRestore(uintptr_t window) {
  if (window == 0) return;
  ShowWindow(H(window), IsZoomed(H(window)) ? SW_RESTORE : SW_MAXIMIZE);
}

void winDragMove(uintptr_t window) {
  if (window == 0) return;
  ReleaseCapture();
  SendMessageW(H(window), WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void winResize(uintptr_t window, int edge) {
  if (window == 0) return;
  ReleaseCapture();
  SendMessageW(H(window), WM_NCLBUTTONDOWN, static_cast<WPARAM>(edge), 0);
}

void ShowWindowState(uintptr_t window, int show) {
  if (window != 0) ShowWindow(H(window), show);
}

void PostClose(uintptr_t window) {
  if (window != 0) PostMessageW(H(window), WM_CLOSE, 0, 0);
}

bool IsMaximized(uintptr_t window) { return window != 0 && IsZoomed(H(window)); }

uintptr_t loadHIcon(const std::string& path, int size) {
  HANDLE h = LoadImageW(nullptr, win::Widen(path).c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
  return reinterpret_cast<uintptr_t>(h);
}

void SetWindowIconFile(std::string ico) {
  std::lock_guard<std::mutex> lock(icon_mu);
  IconFile() = std::move(ico);
  // Icons loaded from the earlier file are not given to windows again.
  IconTable().clear();
  ShownKey().clear();
}

void setWindowIconForState(uintptr_t window, const std::string& /*state*/) {
  if (window == 0) return;
  const std::string key = "protected";
  StateIcon icon;
  {
    std::lock_guard<std::mutex> lock(icon_mu);
    if (ShownKey() == key) return;
    auto it = IconTable().find(key);
    if (it != IconTable().end()) {
      icon = it->second;
    } else {
      std::string path = JoinPath(UserTempDir(), "brakmor-kestrom-protected.ico");
      const std::string bytes = IconFile().empty() ? ProtectedIconBytes() : IconFile();
      if (WriteFileAtomic(path, bytes).ok()) {
        icon.small = reinterpret_cast<HICON>(loadHIcon(path, 16));
        icon.big = reinterpret_cast<HICON>(loadHIcon(path, 32));
      }
      if (icon.small != nullptr || icon.big != nullptr) IconTable()[key] = icon;
    }
    if (icon.small != nullptr || icon.big != nullptr) ShownKey() = key;
  }
  if (icon.small != nullptr) {
    SendMessageW(H(window), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon.small));
  }
  if (icon.big != nullptr) {
    SendMessageW(H(window), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon.big));
  }
}

}  // namespace kestrom::platform
