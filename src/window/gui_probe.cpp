// Test helper: the app window role as the tray starts it, under Wine.
//
//   gui_probe --gui box <role>
//       cmdGUI with the real WebView2 host, which fails under Wine (no
//       runtime): the failure message box shows, and the process exits 1
//       once it is closed.
//   gui_probe --gui plain <role>
//       cmdGUI with a stand-in host whose window is a plain top-level
//       window titled "Brakmor" (class "KestromGuiProbe") that runs until
//       it is closed.
//   gui_probe startup-info <file>
//       Writes the show state its starter gave it ("<flags> <show>", from
//       GetStartupInfoW: STARTUPINFO's dwFlags and wShowWindow) to <file>.
//   gui_probe launch <shown|hidden> <args...>
//       Starts gui_probe <args...> with platform::LaunchDetached (shown,
//       as the tray starts the window) or LaunchDetachedHidden and exits 0;
//       the new copy runs on this process's desktop.
// Both claim the single-instance slot <role> with version 1.0, so a second
// copy finds the first and brings its window forward. "--gui" comes first,
// as in the tray's start, so the process's command line is a window's.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/paths.h"
#include "platform/process/launch.h"
#include "platform/ui/webview.h"
#include "singleinstance/singleinstance.h"
#include "window/host.h"

namespace {

using namespace kestrom;

constexpr wchar_t kClass[] = L"KestromGuiProbe";

LRESULT CALLBACK ProbeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    HBRUSH blue = CreateSolidBrush(RGB(0x1E, 0x6F, 0xD9));
    FillRect(dc, &r, blue);
    DeleteObject(blue);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The stand-in host: a plain window, its own message loop.
class PlainView : public platform::WebView {
 public:
  bool Create(const platform::WebViewOptions& o) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ProbeProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    hwnd_ = CreateWindowExW(0, kClass, L"Brakmor", WS_OVERLAPPEDWINDOW, 120, 80, o.width / 3,
                            o.height / 3, nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd_ == nullptr) return false;
    thread_ = GetCurrentThreadId();
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    return true;
  }
  uintptr_t NativeHandle() override { return 0; }  // nothing for the frame code to change
  void OnMessage(std::function<void(const std::string&)>) override {}
  void PostJson(const std::string&) override {}
  void InjectScript(const std::string&) override {}
  void Navigate(const std::string&) override {}
  void Run() override {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void Dispatch(std::function<void()>) override {}
  void Terminate() override { PostThreadMessageW(thread_, WM_QUIT, 0, 0); }

 private:
  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "launch") == 0) {
    std::vector<std::string> args(argv + 3, argv + argc);
    const std::string self = platform::ExecutablePath();
    base::Error err = std::strcmp(argv[2], "hidden") == 0 ? platform::LaunchDetachedHidden(self, args)
                                                          : platform::LaunchDetached(self, args);
    return err.ok() ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "startup-info") == 0) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    const std::string text = std::to_string(si.dwFlags) + " " + std::to_string(si.wShowWindow);
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
  }
  if (argc < 4 || std::strcmp(argv[1], "--gui") != 0) return 2;
  const bool plain = std::strcmp(argv[2], "plain") == 0;
  const std::string role = argv[3];
  window::GuiEnv env = window::DefaultGuiEnv();
  env.claim = [role] { return singleinstance::Ensure(role, "1.0", base::Logf()); };
  env.webview2.installed = [] { return true; };  // nothing is downloaded
  env.webview2.log = base::Logf();
  env.ensure_service_running = nullptr;
  env.wait_close = nullptr;  // the tests close the window themselves
  env.set_app_id = nullptr;
  if (plain) {
    env.create_view = [](const platform::WebViewOptions& o)
        -> base::Result<std::unique_ptr<platform::WebView>> {
      auto v = std::make_unique<PlainView>();
      if (!v->Create(o)) return base::Error::New("cannot create the window");
      return std::unique_ptr<platform::WebView>(std::move(v));
    };
  }
  return window::cmdGUI(env);
}
