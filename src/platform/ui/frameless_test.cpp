// The borderless frame: the hit-test arithmetic everywhere, and under
// Windows (Wine with a display) a plain window made borderless: hit tests
// through the window procedure, the maximise limits against the monitor's
// work area, maximise and restore, and the window's icons.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/registry.h"
#include "platform/ui/desktop.h"
#include "platform/ui/frameless.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrom::platform {
namespace {

intptr_t Point(int x, int y) {
  return static_cast<intptr_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) |
                               static_cast<uint16_t>(x));
}

struct HitRow {
  int x, y;
  int want;
};

// A window at (100,200)-(500,500); the border is 6 pixels inside each edge.
const std::vector<HitRow>& HitTable() {
  static const std::vector<HitRow> rows = {
      {100, 200, kHitTopLeft},     {105, 205, kHitTopLeft},      {106, 205, kHitTop},
      {105, 206, kHitLeft},        {494, 200, kHitTopRight},     {499, 205, kHitTopRight},
      {493, 205, kHitTop},         {100, 499, kHitBottomLeft},   {105, 494, kHitBottomLeft},
      {499, 499, kHitBottomRight}, {494, 494, kHitBottomRight},  {100, 350, kHitLeft},
      {499, 350, kHitRight},       {300, 200, kHitTop},          {300, 499, kHitBottom},
      {300, 350, kHitClient},      {106, 206, kHitClient},       {493, 493, kHitClient},
  };
  return rows;
}

TEST(Frame, HitTestTable) {
  const WinRect rect{100, 200, 500, 500};
  for (const HitRow& r : HitTable()) {
    EXPECT_EQ(HitTestRect(rect, Point(r.x, r.y), false), r.want) << r.x << "," << r.y;
    EXPECT_EQ(HitTestRect(rect, Point(r.x, r.y), true), kHitClient) << "maximised " << r.x << "," << r.y;
  }
}

TEST(Frame, HitTestReadsSignedCoordinates) {
  // A window on a monitor left of and above the primary one.
  const WinRect rect{-800, -600, -200, -100};
  EXPECT_EQ(HitTestRect(rect, Point(-800, -600), false), kHitTopLeft);
  EXPECT_EQ(HitTestRect(rect, Point(-201, -101), false), kHitBottomRight);
  EXPECT_EQ(HitTestRect(rect, Point(-500, -300), false), kHitClient);
  // Bits above the low 32 of a 64-bit lParam are ignored.
  intptr_t noisy = Point(-500, -300);
  if (sizeof(intptr_t) == 8) noisy |= static_cast<intptr_t>(static_cast<uint64_t>(0xABCD) << 32);
  EXPECT_EQ(HitTestRect(rect, noisy, false), kHitClient);
}

// The window's first place: the size in device-independent pixels scaled
// by the monitor's DPI, never larger than the work area, centred on it, so
// the top edge (the only place to drag the window from) is on the screen.
TEST(Frame, InitialRectFitsTheWorkArea) {
  struct Case {
    const char* what;
    uint32_t dpi;
    WinRect work;
    WinRect want;
  };
  const Case cases[] = {
      {"100 %, full HD", 96, {0, 0, 1920, 1040}, {500, 75, 1420, 965}},
      {"100 %, RDP 1024x768 with taskbar", 96, {0, 0, 1024, 728}, {52, 0, 972, 728}},
      {"100 %, 800x600", 96, {0, 0, 800, 560}, {0, 0, 800, 560}},
      {"200 %, 4K", 192, {0, 0, 3840, 2080}, {1000, 150, 2840, 1930}},
      {"200 %, full HD", 192, {0, 0, 1920, 1040}, {40, 0, 1880, 1040}},
      {"150 %, taskbar on top", 144, {0, 30, 1920, 1080}, {270, 30, 1650, 1080}},
      {"125 %, monitor left of the primary", 120, {-1600, 0, 0, 860}, {-1375, 0, -225, 860}},
      {"unknown DPI counts as 100 %", 0, {0, 0, 1920, 1040}, {500, 75, 1420, 965}},
      {"empty work area", 96, {10, 10, 10, 10}, {10, 10, 10, 10}},
      {"inverted work area", 96, {100, 100, 0, 0}, {100, 100, 100, 100}},
  };
  for (const auto& c : cases) {
    WinRect r = InitialWindowRect(920, 890, c.dpi, c.work);
    EXPECT_EQ((std::vector<int32_t>{r.left, r.top, r.right, r.bottom}),
              (std::vector<int32_t>{c.want.left, c.want.top, c.want.right, c.want.bottom}))
        << c.what;
    // Inside the work area whenever it has room at all.
    if (c.work.right > c.work.left && c.work.bottom > c.work.top) {
      EXPECT_GE(r.left, c.work.left) << c.what;
      EXPECT_GE(r.top, c.work.top) << c.what;
      EXPECT_LE(r.right, c.work.right) << c.what;
      EXPECT_LE(r.bottom, c.work.bottom) << c.what;
    }
  }
}

TEST(Frame, IconFileHasBothSizes) {
  std::string ico = ProtectedIconBytes();
  ASSERT_GE(ico.size(), 6u + 32u);
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 16);
  EXPECT_EQ(static_cast<unsigned char>(ico[22]), 32);
}

#ifdef _WIN32

LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// A plain captioned, resizable window, shown; nullptr when there is no
// display to show it on.
HWND PlainWindow(int x, int y, int w, int h) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &PlainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KestromFrameTest";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, L"KestromFrameTest", L"frame test", WS_OVERLAPPEDWINDOW, x, y, w, h,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd != nullptr) ShowWindow(hwnd, SW_SHOWNORMAL);
  return hwnd;
}

// Delivers what is queued for this thread's windows.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Delivers messages until `done` holds. Under Wine's X11 driver a state
// change (maximise, restore) arrives through the X server's events, so the
// window is watched until it shows the change; the limit only turns a hang
// into a failure.
template <typename F>
bool PumpUntil(F done) {
  ULONGLONG give_up = GetTickCount64() + 60000;
  for (;;) {
    Pump();
    if (done()) return true;
    if (GetTickCount64() > give_up) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

// Under Wine without a window manager (a bare Xvfb), maximising a window
// the window manager is supposed to manage does nothing; this program's
// windows are therefore left unmanaged (Wine does the maximising itself).
// Wine reads the setting when its display driver starts, which is before
// this program's first window, and it applies to this program only.
void LeaveWindowsUnmanagedUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
  (void)RegistrySetString(RegistryRoot::kCurrentUser,
                          "Software\\Wine\\AppDefaults\\platform_frameless_test.exe\\X11 Driver",
                          "Managed", "N");
}

class FrameWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LeaveWindowsUnmanagedUnderWine(); }
  void SetUp() override {
    if (GetSystemMetrics(SM_CXSCREEN) <= 0) GTEST_SKIP() << "no display (run under Xvfb)";
    hwnd_ = PlainWindow(100, 200, 400, 300);
    if (hwnd_ == nullptr) GTEST_SKIP() << "no display: CreateWindowExW failed";
    Pump();
  }
  void TearDown() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    Pump();
  }
  RECT Rect() {
    RECT r{};
    GetWindowRect(hwnd_, &r);
    return r;
  }
  HWND hwnd_ = nullptr;
};

TEST_F(FrameWindow, BorderlessKeepsStylesAndAnswersHitTests) {
  LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  LONG_PTR proc = GetWindowLongPtrW(hwnd_, GWLP_WNDPROC);
  auto w = reinterpret_cast<uintptr_t>(hwnd_);
  makeBorderless(w);
  EXPECT_NE(GetWindowLongPtrW(hwnd_, GWLP_WNDPROC), proc);
  EXPECT_EQ(GetWindowLongPtrW(hwnd_, GWL_STYLE), style) << "styles are not changed";

  // The client area is the whole window: no caption, no frame.
  RECT wr = Rect();
  RECT cr{};
  GetClientRect(hwnd_, &cr);
  EXPECT_EQ(cr.right - cr.left, wr.right - wr.left);
  EXPECT_EQ(cr.bottom - cr.top, wr.bottom - wr.top);

  // Hit tests through the window procedure, relative to where the window is.
  for (const HitRow& r : HitTable()) {
    int x = wr.left + (r.x - 100) * (wr.right - wr.left) / 400;
    int y = wr.top + (r.y - 200) * (wr.bottom - wr.top) / 300;
    // Keep the border rows exact: the table's window is 400x300 like this one.
    if (wr.right - wr.left == 400 && wr.bottom - wr.top == 300) {
      x = wr.left + (r.x - 100);
      y = wr.top + (r.y - 200);
    }
    EXPECT_EQ(SendMessageW(hwnd_, WM_NCHITTEST, 0, Point(x, y)), r.want) << r.x << "," << r.y;
  }
  // The window's own messages still reach its procedure.
  EXPECT_TRUE(SetWindowTextW(hwnd_, L"renamed"));
  wchar_t title[32] = {};
  GetWindowTextW(hwnd_, title, 32);
  EXPECT_EQ(std::wstring(title), L"renamed");
}

TEST_F(FrameWindow, MaximisesToTheWorkAreaAndRestores) {
  auto w = reinterpret_cast<uintptr_t>(hwnd_);
  makeBorderless(w);
  RECT before = Rect();

  HMONITOR mon = MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST);
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(mon, &mi));
  LONG work_w = mi.rcWork.right - mi.rcWork.left;
  LONG work_h = mi.rcWork.bottom - mi.rcWork.top;

  MINMAXINFO mmi = {};
  mmi.ptMinTrackSize = {123, 45};
  mmi.ptMaxSize = {1, 1};
  EXPECT_EQ(SendMessageW(hwnd_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi)), 0);
  EXPECT_EQ(mmi.ptMaxPosition.x, mi.rcWork.left - mi.rcMonitor.left);
  EXPECT_EQ(mmi.ptMaxPosition.y, mi.rcWork.top - mi.rcMonitor.top);
  EXPECT_EQ(mmi.ptMaxSize.x, work_w);
  EXPECT_EQ(mmi.ptMaxSize.y, work_h);
  EXPECT_EQ(mmi.ptMaxTrackSize.x, work_w);
  EXPECT_EQ(mmi.ptMaxTrackSize.y, work_h);
  EXPECT_EQ(mmi.ptMinTrackSize.x, 123) << "the smallest size is the system's";
  EXPECT_EQ(mmi.ptMinTrackSize.y, 45);

  winMaxRestore(w);
  EXPECT_TRUE(PumpUntil([&] {
    RECT r = Rect();
    return IsZoomed(hwnd_) && r.right - r.left == work_w && r.bottom - r.top == work_h;
  })) << "maximised to the work area";
  EXPECT_TRUE(IsZoomed(hwnd_));
  RECT max = Rect();
  EXPECT_EQ(max.right - max.left, work_w);
  EXPECT_EQ(max.bottom - max.top, work_h);
  // Maximised, every point is client area.
  EXPECT_EQ(SendMessageW(hwnd_, WM_NCHITTEST, 0, Point(max.left, max.top)), kHitClient);
  EXPECT_EQ(SendMessageW(hwnd_, WM_NCHITTEST, 0, Point(max.right - 1, max.bottom - 1)), kHitClient);

  winMaxRestore(w);
  EXPECT_TRUE(PumpUntil([&] {
    RECT r = Rect();
    return !IsZoomed(hwnd_) && r.left == before.left && r.top == before.top &&
           r.right == before.right && r.bottom == before.bottom;
  })) << "restored to the earlier place and size";
  EXPECT_FALSE(IsZoomed(hwnd_));
  RECT after = Rect();
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right, before.right);
  EXPECT_EQ(after.bottom, before.bottom);
}

TEST_F(FrameWindow, IconSetOnTheWindow) {
  EXPECT_EQ(loadHIcon("C:\\no\\such\\icon.ico", 16), 0u);
  auto w = reinterpret_cast<uintptr_t>(hwnd_);
  setWindowIconForState(w, "paused");  // the state does not change the choice
  auto small = SendMessageW(hwnd_, WM_GETICON, ICON_SMALL, 0);
  auto big = SendMessageW(hwnd_, WM_GETICON, ICON_BIG, 0);
  EXPECT_NE(small, 0);
  EXPECT_NE(big, 0);
  EXPECT_NE(small, big);
  std::string file = JoinPath(UserTempDir(), "brakmor-kestrom-protected.ico");
  EXPECT_EQ(ReadFile(file).value_or(""), ProtectedIconBytes());
  ICONINFO info = {};
  ASSERT_TRUE(GetIconInfo(reinterpret_cast<HICON>(big), &info));
  BITMAP bm = {};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 32);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
}

// The program hands the window its own icon (the tray's blue shield): that
// file is what the window gets from then on.
TEST_F(FrameWindow, IconFileGivenByTheProgram) {
  std::string ico = ProtectedIconBytes();
  ico[ico.size() - 200] ^= 0x55;  // another picture, still a valid file
  SetWindowIconFile(ico);
  auto w = reinterpret_cast<uintptr_t>(hwnd_);
  setWindowIconForState(w, "protected");
  EXPECT_NE(SendMessageW(hwnd_, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_NE(SendMessageW(hwnd_, WM_GETICON, ICON_BIG, 0), 0);
  std::string file = JoinPath(UserTempDir(), "brakmor-kestrom-protected.ico");
  EXPECT_EQ(ReadFile(file).value_or(""), ico);
  SetWindowIconFile("");
}

TEST(FrameNoWindow, NullHandleDoesNothing) {
  makeBorderless(0);
  winMaxRestore(0);
  winDragMove(0);
  winResize(0, kHitLeft);
  setWindowIconForState(0, "protected");
  EXPECT_EQ(framelessHitTest(0, Point(1, 1)), kHitClient);
}

#endif

}  // namespace
}  // namespace kestrom::platform
