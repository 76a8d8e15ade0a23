// The tray under Wine with a virtual X display, seen from outside as a
// person sees it. The tray runs with the real notification-area facility
// in a desktop of its own, whose shell (Wine's explorer) shows a taskbar
// with a notification area. The test finds the icon on the screen by its
// colour, hovers it and reads the tooltip the shell shows, sees it come
// back after the shell announces a restart, right-clicks it and reads the
// menu that opens, clicks "Exit tray" and sees the icon go.
// The service behind the pipe is scripted and time moves only on Tick.
//
// Screenshots of each step are kept in the test's folder:
// tray-1-protected.png, tray-2-paused.png, tray-3-menu.png,
// tray-4-exited.png.
//
// The shell's windows and pixels belong to another process that sends no
// notifications; they are polled every 50 ms up to a bound that only a
// broken run reaches. Everything of this process is waited for by event.
#include <windows.h>
#include <shellapi.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe/pipe.h"
#include "platform/ui/tray_icon.h"
#include "platform/win_util.h"
#include "testing/screen/screen_win.h"
#include "tray/tray.h"
#include "tray/tray_test_doubles.h"

namespace kestrom::tray {
namespace {

using test_doubles::FakeClock;
using test_doubles::ScriptedService;
using test_doubles::TestPipeName;

using testing::screen::Eventually;
using testing::screen::kBoundMs;

// The icons' colours (make_icons.py); the inside of a shield is opaque.
constexpr uint32_t kBlue = 0x1E6FD9;
constexpr uint32_t kAmber = 0xF2A900;

std::string Narrow(const std::wstring& w) { return platform::win::Narrow(w); }

// --- the screen ---------------------------------------------------------

using testing::screen::CaptureScreen;
using testing::screen::Image;
using testing::screen::SavePNG;

// The bounding box of the pixels of colour `rgb` inside `area`, when there
// are at least `min_pixels` of them (a whole small icon, not a stray dot).
std::optional<RECT> FindColour(const Image& img, RECT area, uint32_t rgb, int min_pixels = 40) {
  RECT box{LONG_MAX, LONG_MAX, LONG_MIN, LONG_MIN};
  int n = 0;
  for (int y = std::max<LONG>(area.top, 0); y < std::min<LONG>(area.bottom, img.h); y++) {
    for (int x = std::max<LONG>(area.left, 0); x < std::min<LONG>(area.right, img.w); x++) {
      if (img.At(x, y) != rgb) continue;
      n++;
      box.left = std::min<LONG>(box.left, x);
      box.top = std::min<LONG>(box.top, y);
      box.right = std::max<LONG>(box.right, x + 1);
      box.bottom = std::max<LONG>(box.bottom, y + 1);
    }
  }
  if (n < min_pixels) return std::nullopt;
  return box;
}

POINT Centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// --- the mouse, as a device would move it --------------------------------

void SendMouse(DWORD flags, POINT at) {
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  INPUT in{};
  in.type = INPUT_MOUSE;
  // Absolute coordinates span 0..65535 over the screen; aim at the
  // pixel's middle.
  in.mi.dx = static_cast<LONG>((2LL * at.x + 1) * 65536 / (2LL * w));
  in.mi.dy = static_cast<LONG>((2LL * at.y + 1) * 65536 / (2LL * h));
  in.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}
void MoveMouse(POINT at) { SendMouse(0, at); }
void Click(POINT at, bool right) {
  MoveMouse(at);
  SendMouse(right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN, at);
  SendMouse(right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP, at);
}

// --- windows of the desktop ---------------------------------------------

std::wstring ClassOf(HWND h) {
  wchar_t cls[128] = {};
  GetClassNameW(h, cls, 128);
  return cls;
}

std::vector<HWND> VisibleTopWindows(const std::wstring& cls, DWORD pid) {
  struct Search {
    std::wstring cls;
    DWORD pid;
    std::vector<HWND> found;
  } s{cls, pid, {}};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* search = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (owner == search->pid && IsWindowVisible(h) && ClassOf(h) == search->cls) search->found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The text of the tooltip the shell shows now ("" when it shows none),
// asked of the tooltip control itself.
std::wstring ShownTooltip(DWORD shell_pid) {
  for (HWND tip : VisibleTopWindows(L"tooltips_class32", shell_pid)) {
    wchar_t text[512] = {};
    DWORD_PTR len = 0;
    if (SendMessageTimeoutW(tip, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                            5000, &len) &&
        len > 0) {
      return std::wstring(text, len);
    }
  }
  return L"";
}

// Rests the mouse on `at` until the shell shows the tooltip `want`; false
// (with `seen` the last tooltip shown) when it never does. The shell's
// tooltip sometimes misses a single move, as it does for a person, who
// then nudges the mouse: so does this, once a second, by one pixel.
bool HoverForTooltip(POINT at, DWORD shell_pid, const std::wstring& want, std::wstring& seen) {
  MoveMouse(at);
  int polls = 0;
  return Eventually([&] {
    seen = ShownTooltip(shell_pid);
    if (seen == want) return true;
    if (++polls % 20 == 0) MoveMouse(POINT{at.x + (polls / 20) % 2, at.y});
    return false;
  });
}

struct MenuRow {
  std::string title;  // "-" for a separator
  bool checked = false;
  HMENU submenu = nullptr;
  RECT rect{};  // on the screen
};

// The rows of the open popup menu `menu_window` (a window of this process,
// so its menu can be read directly).
std::vector<MenuRow> ReadMenu(HWND menu_window) {
  std::vector<MenuRow> rows;
  auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  if (!menu) return rows;
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; i++) {
    wchar_t title[256] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
    mi.dwTypeData = title;
    mi.cch = std::size(title);
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi)) continue;
    MenuRow row;
    row.title = (mi.fType & MFT_SEPARATOR) ? "-" : Narrow(title);
    row.checked = (mi.fState & MFS_CHECKED) != 0;
    row.submenu = mi.hSubMenu;
    GetMenuItemRect(nullptr, menu, static_cast<UINT>(i), &row.rect);
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> Titles(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

using testing::screen::ShellDesktop;

const char kProtected[] = R"({"state":"protected","plan":"Pro","rdp_port":[3389,3390],"banned_today":7})";
const char kPaused[] = R"({"state":"paused","plan":"Pro","rdp_port":[3389],"banned_today":3})";

TEST(TrayUnderWine, IconTooltipMenuAndExit) {
  ShellDesktop shell;
  std::string started = shell.Start();
  ASSERT_EQ(started, "");

  std::string pipe = TestPipeName();
  ScriptedService service(pipe);
  service.Status(kProtected);
  service.Start();
  FakeClock clock;
  std::unique_ptr<platform::Tray> facility = platform::NewTray();

  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
  std::atomic<int> gui_closes{0};
  Deps deps;
  deps.facility = facility.get();
  deps.pipe_name = pipe;
  deps.pipe_server_identity = platform::ProcessIdentity().value_or("");
  deps.clock = &clock;
  deps.site_url = "https://cabinet.invalid/";
  deps.start_window = [] {};
  deps.open_url = [](const std::string&) {};
  deps.public_ip = [] { return std::string(); };
  deps.signal_gui_close = [&] { gui_closes++; };
  deps.after_event = [&] {
    std::lock_guard<std::mutex> lock(mu);
    handled++;
    cv.notify_all();
  };
  auto wait_handled = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return handled >= n; });
  };

  auto app = std::make_unique<TrayApp>(std::move(deps));
  base::Error run_result;
  std::atomic<bool> attached{false};
  std::thread runner([&] {
    // The facility's window lives on this thread: it must be on the
    // shell's desktop too.
    attached = shell.Attach();
    if (attached) run_result = app->Run();
  });
  // A failed step leaves the tray running: end it before the thread is
  // joined (Quit does nothing once the tray has quit).
  struct Joiner {
    std::thread& t;
    platform::Tray& tray;
    ~Joiner() {
      if (!t.joinable()) return;
      tray.Quit();
      t.join();
    }
  } joiner{runner, *facility};

  // The taskbar's notification area: the right part of the taskbar.
  RECT bar{};
  auto tray_area = [&] {
    GetWindowRect(shell.Taskbar(), &bar);
    RECT area = bar;
    area.left = bar.right - (bar.right - bar.left) / 4;
    return area;
  };

  // Added (NIM_ADD, then the blue icon): the blue shield shows up in the
  // notification area.
  std::optional<RECT> icon;
  ASSERT_TRUE(Eventually([&] {
    if (!IsWindowVisible(shell.Taskbar())) return false;
    icon = FindColour(CaptureScreen(), tray_area(), kBlue);
    return icon.has_value();
  })) << "no blue icon in the notification area (tray thread on the desktop: " << attached << ")";
  POINT at = Centre(*icon);

  // Its tooltip, as the shell shows it under the mouse.
  const std::wstring protected_tip = L"Brakmor \u2014 protected (Pro), RDP [3389 3390], blocked today 7";
  std::wstring seen;
  EXPECT_TRUE(HoverForTooltip(at, shell.ShellPid(), protected_tip, seen))
      << "tooltip shown: \"" << Narrow(seen) << "\"";
  SavePNG(CaptureScreen(), "tray-1-protected.png");

  // Changed (NIM_MODIFY): the service pauses; on the next tick the icon
  // turns amber in the same place and the tooltip says so.
  service.Status(kPaused);
  {
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = handled + 1;
    }
    clock.Tick();
    ASSERT_TRUE(wait_handled(n)) << "the tick was not handled";
  }
  std::optional<RECT> amber;
  ASSERT_TRUE(Eventually([&] {
    Image screen = CaptureScreen();
    amber = FindColour(screen, tray_area(), kAmber);
    return amber.has_value() && !FindColour(screen, tray_area(), kBlue, 1);
  })) << "the icon did not turn amber";
  EXPECT_TRUE(PtInRect(&*amber, at)) << "the icon moved";
  // Away and back, so that the shell shows the tooltip afresh.
  MoveMouse(POINT{bar.left + (bar.right - bar.left) / 2, bar.top / 2});
  EXPECT_TRUE(Eventually([&] { return ShownTooltip(shell.ShellPid()).empty(); }));
  const std::wstring paused_tip = L"Brakmor \u2014 paused (Pro), RDP [3389], blocked today 3";
  EXPECT_TRUE(HoverForTooltip(at, shell.ShellPid(), paused_tip, seen))
      << "tooltip shown: \"" << Narrow(seen) << "\"";
  SavePNG(CaptureScreen(), "tray-2-paused.png");

  // Added again: as after an Explorer restart, the shell has lost the icon
  // and announces itself with "TaskbarCreated" (sent here on the shell's
  // behalf: Wine's shell never sends it); the amber icon comes back.
  {
    HWND owner = FindWindowW(L"BrakmorKestromTray", nullptr);
    ASSERT_NE(owner, nullptr) << "no window of the facility on the desktop";
    NOTIFYICONDATAW lost{};
    lost.cbSize = sizeof lost;
    lost.hWnd = owner;
    lost.uID = 1;  // the facility's one icon
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &lost));
    ASSERT_TRUE(Eventually([&] { return !FindColour(CaptureScreen(), tray_area(), kAmber, 1); }))
        << "the shell still shows the icon";
    SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    ASSERT_TRUE(Eventually([&] {
      amber = FindColour(CaptureScreen(), tray_area(), kAmber);
      return amber.has_value();
    })) << "the icon did not come back after TaskbarCreated";
    at = Centre(*amber);
  }

  // The menu opens on a right click; the update entry is hidden, and the
  // language submenu has English checked.
  Click(at, /*right=*/true);
  HWND menu = nullptr;
  ASSERT_TRUE(Eventually([&] {
    auto found = VisibleTopWindows(L"#32768", GetCurrentProcessId());
    menu = found.empty() ? nullptr : found.front();
    return menu != nullptr;
  })) << "no menu opened";
  std::vector<MenuRow> rows = ReadMenu(menu);
  EXPECT_EQ(Titles(rows),
            (std::vector<std::string>{"Open Brakmor", "Status", "-", "Pause protection (15 min)", "Resume protection",
                                      "Protect my IP", "Open cabinet", "Language", "-", "Exit tray"}));
  ASSERT_EQ(rows.size(), 10u);
  const MenuRow& language = rows[7];
  ASSERT_NE(language.submenu, nullptr);
  MoveMouse(Centre(language.rect));
  HWND submenu = nullptr;
  EXPECT_TRUE(Eventually([&] {
    for (HWND w : VisibleTopWindows(L"#32768", GetCurrentProcessId())) {
      if (reinterpret_cast<HMENU>(SendMessageW(w, MN_GETHMENU, 0, 0)) == language.submenu) submenu = w;
    }
    return submenu != nullptr;
  })) << "the language submenu did not open";
  if (submenu) {
    std::vector<std::string> checked;
    std::vector<MenuRow> languages = ReadMenu(submenu);
    for (const auto& r : languages) {
      if (r.checked) checked.push_back(r.title);
    }
    EXPECT_EQ(Titles(languages).size(), 7u);
    EXPECT_EQ(checked, std::vector<std::string>{"English"});
  }
  SavePNG(CaptureScreen(), "tray-3-menu.png");

  // Removed (NIM_DELETE): "Exit tray" ends the tray, the icon leaves the
  // notification area, and the taskbar's tray shows nothing of ours.
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    before = handled;
  }
  MoveMouse(Centre(rows[9].rect));
  Click(Centre(rows[9].rect), /*right=*/false);
  ASSERT_TRUE(wait_handled(before + 1)) << "the exit click was not handled";
  runner.join();
  EXPECT_TRUE(run_result.ok()) << run_result.message();
  EXPECT_EQ(gui_closes, 1);
  EXPECT_TRUE(Eventually([&] {
    Image screen = CaptureScreen();
    return !FindColour(screen, tray_area(), kAmber, 1) && !FindColour(screen, tray_area(), kBlue, 1) &&
           VisibleTopWindows(L"#32768", GetCurrentProcessId()).empty();
  })) << "the icon is still shown after exit";
  SavePNG(CaptureScreen(), "tray-4-exited.png");
  app.reset();
}

// The protection health as a person sees it: a service that says "not
// enforced" shows the red warning icon, its tooltip says so, and the menu
// opens with the warning as its own line; the healthy status brings the
// blue icon back and the line goes. Screenshots: tray-5-not-enforced.png,
// tray-6-health-menu.png.
TEST(TrayUnderWine, HealthWarningIconAndMenuLine) {
  constexpr uint32_t kRed = 0xD93025;
  const char kNotEnforced[] =
      R"({"state":"not_enforced","plan":"Pro","rdp_port":[3389],"banned_today":2,"protection":)"
      R"({"protected":false,"state":"not_enforced","warnings":["not enforced: the Public )"
      R"(profile's firewall is off"]}})";
  ShellDesktop shell;
  ASSERT_EQ(shell.Start(), "");
  std::string pipe = TestPipeName();
  ScriptedService service(pipe);
  service.Status(kNotEnforced);
  service.Start();
  FakeClock clock;
  std::unique_ptr<platform::Tray> facility = platform::NewTray();
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
  std::atomic<int> windows{0};
  Deps deps;
  deps.facility = facility.get();
  deps.pipe_name = pipe;
  deps.pipe_server_identity = platform::ProcessIdentity().value_or("");
  deps.clock = &clock;
  deps.site_url = "https://cabinet.invalid/";
  deps.start_window = [&] { windows++; };
  deps.open_url = [](const std::string&) {};
  deps.public_ip = [] { return std::string(); };
  deps.signal_gui_close = [] {};
  deps.after_event = [&] {
    std::lock_guard<std::mutex> lock(mu);
    handled++;
    cv.notify_all();
  };
  auto wait_handled = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return handled >= n; });
  };
  auto handled_now = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return handled;
  };
  auto app = std::make_unique<TrayApp>(std::move(deps));
  base::Error run_result;
  std::thread runner([&] {
    if (shell.Attach()) run_result = app->Run();
  });
  struct Joiner {
    std::thread& t;
    platform::Tray& tray;
    ~Joiner() {
      if (!t.joinable()) return;
      tray.Quit();
      t.join();
    }
  } joiner{runner, *facility};
  RECT bar{};
  auto tray_area = [&] {
    GetWindowRect(shell.Taskbar(), &bar);
    RECT area = bar;
    area.left = bar.right - (bar.right - bar.left) / 4;
    return area;
  };

  std::optional<RECT> icon;
  ASSERT_TRUE(Eventually([&] {
    if (!IsWindowVisible(shell.Taskbar())) return false;
    Image screen = CaptureScreen();
    icon = FindColour(screen, tray_area(), kRed);
    return icon.has_value() && !FindColour(screen, tray_area(), kBlue, 1);
  })) << "no red warning icon in the notification area";
  POINT at = Centre(*icon);
  std::wstring seen;
  EXPECT_TRUE(HoverForTooltip(at, shell.ShellPid(),
                              L"Brakmor \u2014 not enforced (Pro), RDP [3389], blocked today 2", seen))
      << "tooltip shown: \"" << Narrow(seen) << "\"";
  SavePNG(CaptureScreen(), "tray-5-not-enforced.png");

  Click(at, /*right=*/true);
  HWND menu = nullptr;
  ASSERT_TRUE(Eventually([&] {
    auto found = VisibleTopWindows(L"#32768", GetCurrentProcessId());
    menu = found.empty() ? nullptr : found.front();
    return menu != nullptr;
  })) << "no menu opened";
  std::vector<MenuRow> rows = ReadMenu(menu);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(Titles(rows)[0], "Open Brakmor");
  EXPECT_EQ(Titles(rows)[1], "\u26A0 not enforced: the Public profile's firewall is off");
  EXPECT_EQ(Titles(rows)[2], "Status");
  SavePNG(CaptureScreen(), "tray-6-health-menu.png");
  // The warning line opens the window, which shows the health in full.
  int before = handled_now();
  MoveMouse(Centre(rows[1].rect));
  Click(Centre(rows[1].rect), /*right=*/false);
  ASSERT_TRUE(wait_handled(before + 1)) << "the health line's click was not handled";
  EXPECT_EQ(windows.load(), 1);

  // Healthy again: the blue icon, and no warning line.
  service.Status(kProtected);
  before = handled_now();
  clock.Tick();
  ASSERT_TRUE(wait_handled(before + 1));
  EXPECT_TRUE(Eventually([&] {
    Image screen = CaptureScreen();
    return FindColour(screen, tray_area(), kBlue).has_value() &&
           !FindColour(screen, tray_area(), kRed, 1);
  })) << "the icon did not turn blue";
  facility->Quit();
  runner.join();
  EXPECT_TRUE(run_result.ok()) << run_result.message();
}

// Windows' own loader reads the 256-pixel image, a PNG inside the icon
// file: drawn on white, the shield's centre is blue and the corner white.
TEST(IconsUnderWine, TheLargeImageLoads) {
  std::string_view ico = iconProtected();
  ASSERT_GE(ico.size(), 6u + 16u * 7u);
  size_t dir = 6 + 16 * 6;
  ASSERT_EQ(ico[dir], 0) << "the seventh image is the 256-pixel one";
  uint32_t len = 0, off = 0;
  for (int i = 3; i >= 0; i--) {
    len = len << 8 | static_cast<uint8_t>(ico[dir + 8 + i]);
    off = off << 8 | static_cast<uint8_t>(ico[dir + 12 + i]);
  }
  ASSERT_LE(static_cast<size_t>(off) + len, ico.size());
  std::string image(ico.substr(off, len));
  ASSERT_EQ(image.substr(0, 4), "\x89PNG");
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(image.data()), len, TRUE, 0x00030000, 256, 256,
                                        LR_DEFAULTCOLOR);
  ASSERT_NE(icon, nullptr) << "CreateIconFromResourceEx: " << GetLastError();

  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 256;
  bi.bmiHeader.biHeight = -256;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(dib, nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  RECT all{0, 0, 256, 256};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  EXPECT_TRUE(DrawIconEx(dc, 0, 0, icon, 256, 256, 0, nullptr, DI_NORMAL));
  GdiFlush();
  const auto* px = static_cast<const uint32_t*>(bits);
  EXPECT_EQ(px[128 * 256 + 128] & 0xFFFFFF, kBlue);
  EXPECT_EQ(px[0] & 0xFFFFFF, 0xFFFFFFu);
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
  DestroyIcon(icon);
}

}  // namespace
}  // namespace kestrom::tray
