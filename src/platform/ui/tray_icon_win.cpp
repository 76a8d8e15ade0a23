// The notification-area icon on Windows: a hidden top-level window owns the
// icon and receives its mouse messages. A message-only window would be
// simpler, but it never receives the "TaskbarCreated" broadcast that
// Explorer sends after a restart, when every icon must be added again.
//
// All shell calls run on Run's thread: setters called from other threads
// update the model under the lock and post a message to the window.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/ui/tray_icon.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

constexpr UINT kMsgNotify = WM_APP + 1;  // the icon's mouse messages
constexpr UINT kMsgUpdate = WM_APP + 2;  // icon or tooltip changed
constexpr UINT kMsgQuit = WM_APP + 3;
constexpr UINT kMsgBalloon = WM_APP + 4;  // a notification to show
constexpr UINT kIconID = 1;
constexpr wchar_t kClassName[] = L"BrakmorKestromTray";

struct Entry {
  TrayItem id = 0;
  TrayItem parent = 0;
  bool separator = false;
  bool checkable = false;
  bool checked = false;
  bool visible = true;
  bool enabled = true;
  std::wstring title;
  std::wstring tooltip;
};

uint32_t U16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

// The image of an icon file closest to `want` pixels (the smallest one at
// least as large, else the largest), as an HICON of that image's size.
base::Result<HICON> IconFromFile(std::string_view ico, int want) {
  if (ico.size() < 6 || U16(ico, 0) != 0 || U16(ico, 2) != 1) {
    return base::Error::New("tray: not an icon file");
  }
  size_t count = U16(ico, 4);
  if (count == 0 || ico.size() < 6 + 16 * count) return base::Error::New("tray: icon directory cut off");
  int best = -1, best_size = 0;
  for (size_t i = 0; i < count; i++) {
    size_t dir = 6 + 16 * i;
    int size = static_cast<uint8_t>(ico[dir]) ? static_cast<uint8_t>(ico[dir]) : 256;
    uint64_t len = U32(ico, dir + 8), off = U32(ico, dir + 12);
    if (len == 0 || off + len > ico.size()) continue;
    bool better = best < 0 || (size >= want && (best_size < want || size < best_size)) ||
                  (size < want && best_size < want && size > best_size);
    if (better) {
      best = static_cast<int>(i);
      best_size = size;
    }
  }
  if (best < 0) return base::Error::New("tray: no usable image in the icon file");
  size_t dir = 6 + 16 * static_cast<size_t>(best);
  size_t len = U32(ico, dir + 8), off = U32(ico, dir + 12);
  std::string image(ico.substr(off, len));  // the call wants a writable buffer
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(image.data()), static_cast<DWORD>(len), TRUE,
                                        0x00030000, best_size, best_size, LR_DEFAULTCOLOR);
  if (!icon) return win::LastError("tray: CreateIconFromResourceEx");
  return icon;
}

class WinTray : public Tray {
 public:
  ~WinTray() override {
    if (icon_) DestroyIcon(icon_);
    for (HICON old : retired_) DestroyIcon(old);
  }

  base::Error Run(const TrayCallbacks& callbacks) override {
    callbacks_ = callbacks;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTray::WndProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return win::LastError("tray: RegisterClassEx");
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Brakmor", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, instance, this);
    if (!hwnd) return win::LastError("tray: CreateWindowEx");
    {
      std::lock_guard<std::mutex> lock(mu_);
      hwnd_ = hwnd;
    }
    addIcon();
    if (callbacks_.on_ready) callbacks_.on_ready();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) PostMessageW(hwnd, kMsgQuit, 0, 0);
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (callbacks_.on_exit) callbacks_.on_exit();
    return base::Error();
  }

  base::Error SetIcon(std::string_view ico) override {
    auto icon = IconFromFile(ico, GetSystemMetrics(SM_CXSMICON));
    if (!icon.ok()) return icon.error();
    std::lock_guard<std::mutex> lock(mu_);
    // Run's thread may be handing the old icon to the shell right now: it
    // destroys it once the shell has the new one.
    if (icon_) retired_.push_back(icon_);
    icon_ = icon.value();
    postLocked(kMsgUpdate);
    return base::Error();
  }

  void SetTooltip(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    tooltip_ = win::Widen(text);
    postLocked(kMsgUpdate);
  }

  TrayItem AddItem(std::string_view title, std::string_view tooltip, TrayItem parent,
                   bool checkable) override {
    std::lock_guard<std::mutex> lock(mu_);
    Entry e;
    e.id = next_++;
    e.parent = parent;
    e.checkable = checkable;
    e.title = win::Widen(title);
    e.tooltip = win::Widen(tooltip);
    entries_.push_back(e);
    return e.id;
  }

  void AddSeparator() override {
    std::lock_guard<std::mutex> lock(mu_);
    Entry e;
    e.separator = true;
    entries_.push_back(e);
  }

  void SetTitle(TrayItem item, std::string_view title) override {
    update(item, [&](Entry& e) { e.title = win::Widen(title); });
  }
  void SetItemTooltip(TrayItem item, std::string_view tooltip) override {
    update(item, [&](Entry& e) { e.tooltip = win::Widen(tooltip); });
  }
  void SetChecked(TrayItem item, bool checked) override {
    update(item, [&](Entry& e) { e.checked = checked; });
  }
  void SetVisible(TrayItem item, bool visible) override {
    update(item, [&](Entry& e) { e.visible = visible; });
  }
  void SetEnabled(TrayItem item, bool enabled) override {
    update(item, [&](Entry& e) { e.enabled = enabled; });
  }

  void ShowNotification(std::string_view title, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    balloon_title_ = win::Widen(title);
    balloon_text_ = win::Widen(text);
    postLocked(kMsgBalloon);
  }

  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return;
    quit_ = true;
    postLocked(kMsgQuit);
  }

 private:
  template <typename F>
  void update(TrayItem item, F f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : entries_) {
      if (!e.separator && e.id == item) f(e);
    }
  }

  void postLocked(UINT msg) {
    if (hwnd_) PostMessageW(hwnd_, msg, 0, 0);
  }

  // NOTIFYICONDATAW for the icon with the current icon and tooltip; the
  // tooltip is cut to what the structure holds, never inside a pair.
  NOTIFYICONDATAW iconData(UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = flags;
    nid.uCallbackMessage = kMsgNotify;
    std::lock_guard<std::mutex> lock(mu_);
    nid.hIcon = icon_;
    size_t n = std::min(tooltip_.size(), std::size(nid.szTip) - 1);
    if (n > 0 && n < tooltip_.size() && IS_HIGH_SURROGATE(tooltip_[n - 1])) n--;
    std::memcpy(nid.szTip, tooltip_.data(), n * sizeof(wchar_t));
    nid.szTip[n] = 0;
    return nid;
  }

  void addIcon() {
    NOTIFYICONDATAW nid = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void showMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool pending_separator = false;
      for (const auto& e : entries_) {
        if (e.parent != 0) continue;
        if (e.separator) {
          pending_separator = GetMenuItemCount(menu) > 0;
          continue;
        }
        if (!e.visible) continue;
        if (pending_separator) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        pending_separator = false;
        HMENU sub = nullptr;
        for (const auto& c : entries_) {
          if (c.separator || c.parent != e.id || !c.visible) continue;
          if (!sub) sub = CreatePopupMenu();
          if (!sub) break;
          AppendMenuW(sub, MF_STRING | (c.checked ? MF_CHECKED : MF_UNCHECKED) | (c.enabled ? 0 : MF_GRAYED),
                      static_cast<UINT_PTR>(c.id),
                      c.title.c_str());
        }
        if (sub) {
          AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), e.title.c_str());
        } else {
          AppendMenuW(menu, MF_STRING | (e.checked ? MF_CHECKED : MF_UNCHECKED) | (e.enabled ? 0 : MF_GRAYED),
                      static_cast<UINT_PTR>(e.id),
                      e.title.c_str());
        }
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the user clicks
    // elsewhere (a documented quirk of notification-area menus).
    SetForegroundWindow(hwnd_);
    int cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);  // also destroys the submenus
    if (cmd > 0 && callbacks_.on_click) callbacks_.on_click(cmd);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbar_created_ && taskbar_created_ != 0) {
      addIcon();
      return 0;
    }
    switch (msg) {
      case kMsgNotify: {
        const UINT what = LOWORD(lp);
        if (what == WM_RBUTTONUP || what == WM_CONTEXTMENU) {
          showMenu();
        } else if (what == WM_LBUTTONUP || what == WM_LBUTTONDBLCLK) {
          if (!callbacks_.on_activate) {
            if (what == WM_LBUTTONUP) showMenu();
            return 0;
          }
          // A double click also sends two button-ups: one activation per
          // double-click time is what the person meant.
          const ULONGLONG now = GetTickCount64();
          if (last_activate_ != 0 && now - last_activate_ < GetDoubleClickTime()) return 0;
          last_activate_ = now;
          callbacks_.on_activate();
        }
        return 0;
      }
      case kMsgBalloon: {
        NOTIFYICONDATAW nid = iconData(NIF_INFO);
        {
          std::lock_guard<std::mutex> lock(mu_);
          size_t t = std::min(balloon_title_.size(), std::size(nid.szInfoTitle) - 1);
          size_t x = std::min(balloon_text_.size(), std::size(nid.szInfo) - 1);
          std::memcpy(nid.szInfoTitle, balloon_title_.data(), t * sizeof(wchar_t));
          std::memcpy(nid.szInfo, balloon_text_.data(), x * sizeof(wchar_t));
          nid.szInfoTitle[t] = 0;
          nid.szInfo[x] = 0;
        }
        nid.dwInfoFlags = NIIF_INFO;
        Shell_NotifyIconW(NIM_MODIFY, &nid);
        return 0;
      }
      case kMsgUpdate: {
        NOTIFYICONDATAW nid = iconData(NIF_ICON | NIF_TIP);
        if (!added_) {
          addIcon();
        } else {
          Shell_NotifyIconW(NIM_MODIFY, &nid);
        }
        // The shell keeps its own copy of the image it was given.
        std::vector<HICON> retired;
        {
          std::lock_guard<std::mutex> lock(mu_);
          retired.swap(retired_);
        }
        for (HICON old : retired) DestroyIcon(old);
        return 0;
      }
      case kMsgQuit:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        NOTIFYICONDATAW nid = iconData(0);
        Shell_NotifyIconW(NIM_DELETE, &nid);
        {
          std::lock_guard<std::mutex> lock(mu_);
          hwnd_ = nullptr;
        }
        PostQuitMessage(0);
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  TrayCallbacks callbacks_;  // set by Run before the window exists
  UINT taskbar_created_ = 0;
  bool added_ = false;  // Run's thread only
  ULONGLONG last_activate_ = 0;  // Run's thread only

  std::mutex mu_;
  HWND hwnd_ = nullptr;           // Guarded by mu_ (written on Run's thread).
  HICON icon_ = nullptr;          // Guarded by mu_.
  std::vector<HICON> retired_;    // Guarded by mu_: replaced icons, destroyed on Run's thread.
  std::wstring tooltip_;          // Guarded by mu_.
  std::vector<Entry> entries_;    // Guarded by mu_.
  TrayItem next_ = 1;             // Guarded by mu_.
  bool quit_ = false;             // Guarded by mu_.
  std::wstring balloon_title_;    // Guarded by mu_.
  std::wstring balloon_text_;     // Guarded by mu_.
};

}  // namespace

std::unique_ptr<Tray> NewTray() { return std::make_unique<WinTray>(); }

void SetAppUserModelID(const std::string& id) {
  // Looked up at run time: the function is in shell32 from Windows 7 on,
  // and older import libraries lack it.
  HMODULE shell = GetModuleHandleW(L"shell32.dll");
  if (!shell) return;
  using Fn = HRESULT(WINAPI*)(PCWSTR);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
  if (fn) fn(win::Widen(id).c_str());
}

}  // namespace kestrom::platform
