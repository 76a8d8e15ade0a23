// The app window started the way the tray starts it, under Wine with a
// virtual X display, seen from outside: its window (here the failure
// message box, as WebView2 does not run under Wine) is on the screen; and
// a second start brings the open window forward instead of leaving it
// minimised behind others.
//
// The test runs on a desktop of its own with Wine's shell on it (the shared
// Wine session's default desktop may have no display), and starts the
// window through a launcher copy placed on that desktop, which calls
// LaunchDetached as the tray does; the started copy inherits the desktop.
// The window belongs to another process that announces nothing, so its
// windows are polled every 50 ms up to a bound only a broken run reaches.
// Screenshots: gui-1-failure-box.png, gui-2-hidden-start-box.png,
// gui-3-minimised.png, gui-4-raised.png in the test's folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/process/launch.h"
#include "platform/sessions/sessions.h"
#include "platform/ui/desktop.h"
#include "platform/win_util.h"
#include "singleinstance/singleinstance.h"
#include "testing/screen/screen_win.h"

namespace kestrom::window {
namespace {

using testing::screen::CaptureScreen;
using testing::screen::Eventually;
using testing::screen::kBoundMs;
using testing::screen::SavePNG;
using testing::screen::ShellDesktop;

std::string ProbePath() { return platform::JoinPath(platform::ExecutableDir(), "gui_probe.exe"); }

struct Found {
  HWND hwnd = nullptr;
  DWORD pid = 0;
};

// The top-level windows titled "Brakmor" of gui_probe processes; visible
// ones only unless `any`.
std::vector<Found> ProbeWindows(bool any = false) {
  std::vector<Found> out;
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* list = reinterpret_cast<std::vector<Found>*>(lp);
        wchar_t title[64] = {};
        GetWindowTextW(h, title, 64);
        if (std::wstring(title) != L"Brakmor") return TRUE;
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        auto facts = platform::InspectProcess(pid);
        if (!facts || base::ToLowerASCII(facts->image).find("gui_probe.exe") == std::string::npos) return TRUE;
        list->push_back(Found{h, pid});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  if (!any) {
    std::erase_if(out, [](const Found& f) { return !IsWindowVisible(f.hwnd); });
  }
  return out;
}

std::wstring ClassOf(HWND h) {
  wchar_t cls[128] = {};
  GetClassNameW(h, cls, 128);
  return cls;
}

// The share of the window's rectangle whose pixels on the screen differ
// from the desktop's colour (read at the screen's top-left corner, which
// no test window covers).
double DrawnShare(HWND window) {
  RECT r{};
  if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top) return 0;
  auto screen = CaptureScreen();
  if (screen.w == 0) return 0;
  const uint32_t desktop = screen.At(0, 0);
  long drawn = 0, all = 0;
  for (int y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, screen.h); y++) {
    for (int x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, screen.w); x++) {
      all++;
      if (screen.At(x, y) != desktop) drawn++;
    }
  }
  return all == 0 ? 0 : static_cast<double>(drawn) / all;
}

bool WaitGone(DWORD pid) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return true;
  bool gone = WaitForSingleObject(p, kBoundMs) == WAIT_OBJECT_0;
  CloseHandle(p);
  return gone;
}

// Ends every probe still running (a failed step leaves them behind).
void EndProbes() {
  for (const Found& f : ProbeWindows(/*any=*/true)) {
    platform::TerminateProcessIf(f.pid, false, [](const platform::ProcessFacts&) { return true; });
    WaitGone(f.pid);
  }
}

class GuiUnderWine : public ::testing::Test {
 protected:
  // One desktop for the suite: the test thread moves onto it once.
  static void SetUpTestSuite() {
    shell_ = new ShellDesktop();
    started_ = shell_->Start();
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(started_, "");
    EndProbes();
  }
  void TearDown() override { EndProbes(); }

  // Starts `gui_probe <args>` the way the tray starts the window
  // (LaunchDetached; `hidden`: LaunchDetachedHidden), on the test's
  // desktop.
  void Launch(bool hidden, const std::vector<std::string>& args) {
    std::wstring cmd = L"\"" + platform::win::Widen(ProbePath()) + L"\" launch " + (hidden ? L"hidden" : L"shown");
    for (const auto& a : args) cmd += L" \"" + platform::win::Widen(a) + L"\"";
    std::wstring desktop = shell_->Name();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    CloseHandle(pi.hThread);
    DWORD code = 99;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, kBoundMs), WAIT_OBJECT_0);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << "the launcher could not start the window";
  }

  static ShellDesktop* shell_;
  static std::string started_;

  std::string role() {
    return std::string("guitest-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           base::RandomID();
  }
};

ShellDesktop* GuiUnderWine::shell_ = nullptr;
std::string GuiUnderWine::started_;

// What the started copy is told about showing itself: nothing for the
// tray's start (its windows show as they ask), SW_HIDE only for a hidden
// start. Windows applies a STARTUPINFO show state to the first ShowWindow
// whatever it asks for, so a window started with SW_HIDE would stay
// invisible; Wine shows the window anyway, which is why this is read here.
TEST_F(GuiUnderWine, TrayStartPassesNoHiddenState) {
  struct Case {
    bool hidden;
    std::string want;
  };
  const Case cases[] = {
      {false, "0 0"},
      {true, std::to_string(STARTF_USESHOWWINDOW) + " " + std::to_string(SW_HIDE)},
  };
  for (const auto& c : cases) {
    std::string file = platform::JoinPath(platform::UserTempDir(), "kestrom-startup-" + base::RandomID());
    Launch(c.hidden, {"startup-info", file});
    std::string got;
    ASSERT_TRUE(Eventually([&] {
      FILE* f = _wfopen(platform::win::Widen(file).c_str(), L"rb");
      if (f == nullptr) return false;
      char buf[64] = {};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      got.assign(buf, n);
      return true;
    })) << "the started copy wrote nothing";
    EXPECT_EQ(got, c.want) << (c.hidden ? "hidden start" : "tray start");
    DeleteFileW(platform::win::Widen(file).c_str());
  }
}

// The failure box of a window started as the tray starts it
// (LaunchDetached), and of one started hidden (as an old installer or
// another starter might): both are on the screen, in front.
TEST_F(GuiUnderWine, StartedLikeTheTrayTheWindowIsSeen) {
  struct Case {
    const char* what;
    bool hidden;
    const char* screenshot;
  };
  const Case cases[] = {
      {"tray start", false, "gui-1-failure-box.png"},
      {"hidden start", true, "gui-2-hidden-start-box.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch(c.hidden, {"--gui", "box", role()});
    std::vector<Found> shown;
    ASSERT_TRUE(Eventually([&] { return !(shown = ProbeWindows()).empty(); }))
        << "no visible window of the started copy (its windows: " << ProbeWindows(true).size() << ")";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(ClassOf(shown[0].hwnd), L"#32770") << "a message box";
    wchar_t text[2048] = {};
    HWND label = nullptr;
    EnumChildWindows(
        shown[0].hwnd,
        [](HWND h, LPARAM lp) -> BOOL {
          wchar_t t[2048] = {};
          GetWindowTextW(h, t, 2048);
          if (std::wstring(t).find(L"WebView2") != std::wstring::npos) {
            *reinterpret_cast<HWND*>(lp) = h;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&label));
    ASSERT_NE(label, nullptr) << "the box does not show the runtime text";
    GetWindowTextW(label, text, 2048);
    EXPECT_EQ(std::wstring(text).rfind(L"The app window needs the Microsoft Edge WebView2 runtime.", 0), 0u);
    RECT r{};
    GetWindowRect(shown[0].hwnd, &r);
    EXPECT_GT(r.right - r.left, 0);
    EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == shown[0].hwnd; })) << "not in front";
    // As a person sees it: the box's area on the screen is drawn (mostly
    // not the desktop's colour), not merely marked visible.
    EXPECT_TRUE(Eventually([&] { return DrawnShare(shown[0].hwnd) > 0.5; }))
        << "the box is not on the screen (drawn share " << DrawnShare(shown[0].hwnd) << ")";
    SavePNG(CaptureScreen(), c.screenshot);
    // OK closes the box; the copy then ends with 1.
    PostMessageW(shown[0].hwnd, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(WaitGone(shown[0].pid));
  }
}

// A second open finds the first window minimised behind another window
// and brings it back, restored and in front; the second copy exits.
TEST_F(GuiUnderWine, SecondOpenRaisesTheFirst) {
  const std::string slot = role();
  Launch(false, {"--gui", "plain", slot});
  std::vector<Found> first;
  ASSERT_TRUE(Eventually([&] { return !(first = ProbeWindows()).empty(); })) << "the first window did not show";
  ASSERT_EQ(first.size(), 1u);
  HWND window = first[0].hwnd;

  // Minimised, and another window in front.
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(Eventually([&] { return IsIconic(window) != FALSE; }));
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 200,
                               300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  SavePNG(CaptureScreen(), "gui-3-minimised.png");

  // The second open: it finds the slot held, brings the window forward and
  // exits; one window remains.
  Launch(false, {"--gui", "plain", slot});
  EXPECT_TRUE(Eventually([&] {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return !IsIconic(window) && GetForegroundWindow() == window;
  })) << "iconic " << IsIconic(window) << ", foreground is the first window: " << (GetForegroundWindow() == window);
  EXPECT_TRUE(Eventually([&] { return ProbeWindows(true).size() == 1; })) << "a second window stayed";
  EXPECT_TRUE(Eventually([&] { return DrawnShare(window) > 0.5; })) << "the window is not on the screen";
  SavePNG(CaptureScreen(), "gui-4-raised.png");
  DestroyWindow(other);
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitGone(first[0].pid));
}

}  // namespace
}  // namespace kestrom::window
