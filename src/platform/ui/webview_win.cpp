// The WebView2 host on Windows. Everything that touches COM is in this file
// and webview2_com.h. The runtime cannot run under Wine, so this path is
// kept short: create the window, start the installed runtime, create the
// controller, wire four events, pump messages.
#include <windows.h>
// windows.h first.
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/files/paths.h"
#include "platform/system/registry.h"
#include "platform/ui/frameless.h"
#include "platform/ui/webview.h"
#include "platform/ui/webview2_com.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

using namespace wv2;

constexpr wchar_t kClassName[] = L"BrakmorKestromWebView";
constexpr UINT kMsgDispatch = WM_APP + 1;
constexpr UINT kMsgTerminate = WM_APP + 2;

// A COM object implementing one callback interface over a function.
template <typename I, const GUID& kIID, typename... A>
class Callback final : public I {
 public:
  explicit Callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIID)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_(a...); }

 private:
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

using EnvDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                         kIID_EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using CtrlDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                          kIID_ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using MessageHandler = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                kIID_WebMessageReceivedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebMessageReceivedEventArgs*>;
using NavHandler = Callback<ICoreWebView2NavigationStartingEventHandler,
                            kIID_NavigationStartingEventHandler, ICoreWebView2*,
                            ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowHandler = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                  kIID_NewWindowRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NewWindowRequestedEventArgs*>;
using ScriptDone = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            kIID_AddScriptCompletedHandler, HRESULT, LPCWSTR>;

template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Pumps messages until `done` is true or the thread gets WM_QUIT.
void PumpUntil(const std::atomic<bool>& done) {
  MSG msg;
  while (!done.load()) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0 || r == -1) {
      if (r == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

constexpr char kRuntimeGuid[] = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The runtime's version folder as EdgeUpdate records it: the value
// "EBWebView" of the ClientState key (32-bit registry view), for a machine
// install (HKLM) or a user install (HKCU). This is where Microsoft's own
// loader looks.
std::vector<std::pair<std::string, std::string>> ClientStateFolders() {
  const std::pair<RegistryRoot, std::string> keys[] = {
      {RegistryRoot::kLocalMachine,
       std::string("SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeGuid},
      {RegistryRoot::kLocalMachine,
       std::string("SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeGuid},
      {RegistryRoot::kCurrentUser,
       std::string("SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeGuid},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [root, key] : keys) {
    auto folder = RegistryReadStringIn(root, key, "EBWebView");
    if (folder.ok() && !folder->empty()) {
      out.emplace_back(*folder, std::string(root == RegistryRoot::kCurrentUser ? "HKCU" : "HKLM") +
                                    "\\" + key + " EBWebView");
    }
  }
  return out;
}

// The embedded browser DLL of the installed Evergreen runtime, and where it
// was found: first the ClientState "EBWebView" folders, then the Clients
// keys' "location" and "pv" (<location>\<pv>), each giving
// <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll.
base::Result<std::pair<std::string, std::string>> RuntimeDll() {
  const char kDll[] = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  for (const auto& [folder, source] : ClientStateFolders()) {
    std::string dll = JoinPath(folder, kDll);
    if (GetFileAttributesW(win::Widen(dll).c_str()) != INVALID_FILE_ATTRIBUTES) {
      return std::make_pair(dll, source);
    }
  }
  const std::pair<RegistryRoot, std::string> keys[] = {
      {RegistryRoot::kLocalMachine,
       std::string("SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeGuid},
      {RegistryRoot::kLocalMachine, std::string("SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeGuid},
      {RegistryRoot::kCurrentUser, std::string("SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeGuid},
  };
  for (const auto& [root, key] : keys) {
    auto pv = RegistryReadStringIn(root, key, "pv");
    auto location = RegistryReadStringIn(root, key, "location");
    if (!pv.ok() || pv->empty() || *pv == "0.0.0.0" || !location.ok() || location->empty()) continue;
    // The version must be a plain dotted number: it becomes part of a path.
    if (pv->find_first_not_of("0123456789.") != std::string::npos) continue;
    std::string dll = JoinPath(JoinPath(*location, *pv), kDll);
    if (GetFileAttributesW(win::Widen(dll).c_str()) != INVALID_FILE_ATTRIBUTES) {
      return std::make_pair(dll, std::string(root == RegistryRoot::kCurrentUser ? "HKCU" : "HKLM") + "\\" +
                                     key + " location+pv");
    }
  }
  return base::Error::New("webview: the WebView2 runtime is not installed");
}

// The effective DPI of `monitor` (GetDpiForMonitor, Windows 8.1 on, from
// shcore in the system folder); else the screen's; 96 when unknown.
uint32_t MonitorDpi(HMONITOR monitor) {
  using Fn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const Fn get = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore == nullptr ? nullptr
                             : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  UINT x = 0, y = 0;
  if (get != nullptr && monitor != nullptr && SUCCEEDED(get(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x > 0) {
    return x;
  }
  HDC screen = GetDC(nullptr);
  int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<uint32_t>(dpi) : 96;
}

std::string DefaultUserDataDir() {
  wchar_t* roaming = nullptr;
  std::string dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming))) {
    std::string exe = ExecutablePath();
    size_t slash = exe.find_last_of("\\/");
    dir = JoinPath(win::Narrow(roaming), slash == std::string::npos ? exe : exe.substr(slash + 1));
  }
  CoTaskMemFree(roaming);
  return dir;
}

class WinWebView final : public WebView {
 public:
  ~WinWebView() override {
    if (webview_ != nullptr) {
      webview_->remove_WebMessageReceived(msg_token_);
      webview_->remove_NavigationStarting(nav_token_);
      webview_->remove_FrameNavigationStarting(frame_token_);
      webview_->remove_NewWindowRequested(new_window_token_);
    }
    SafeRelease(webview_);
    if (controller_ != nullptr) controller_->Close();
    SafeRelease(controller_);
    SafeRelease(env_);
    if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
    if (com_) CoUninitialize();
  }

  base::Error Init(const WebViewOptions& o) {
    log_ = o.log;
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    com_ = SUCCEEDED(com);
    if (com == RPC_E_CHANGED_MODE) {
      // Someone made this thread multithreaded first; WebView2 needs a
      // single-threaded apartment and its callbacks may never come.
      Log("webview: this thread's COM apartment is multithreaded (RPC_E_CHANGED_MODE)");
    }
    thread_ = GetCurrentThreadId();
    auto found = RuntimeDll();
    if (!found.ok()) return found.error();
    const std::string* dll_path = &found->first;
    Log("webview: runtime " + found->first + " (from " + found->second + ")");
    // Loaded by full path; its own dependencies come from its folder.
    HMODULE dll = LoadLibraryExW(win::Widen(*dll_path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) return base::Errorf("webview: cannot load %q", *dll_path);
    auto create = reinterpret_cast<CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (create == nullptr) return base::Errorf("webview: %q has no environment entry point", *dll_path);

    if (base::Error e = MakeWindow(o); !e.ok()) return e;

    // After a runtime update the environment's version folder can vanish
    // under a starting controller: one more try with a fresh environment.
    base::Error first = StartBrowser(create, o);
    if (first.ok() || controller_ != nullptr || hwnd_ == nullptr) return first;
    Log("webview: " + first.message() + "; trying once more");
    return StartBrowser(create, o);
  }

  base::Error StartBrowser(CreateEnvironmentInternal create, const WebViewOptions& o) {
    // The completions may arrive after this function has given up (a message
    // box pumps messages too), so their state lives on the heap and they
    // touch this object only while it is still waiting for them.
    struct Pending {
      std::atomic<bool> done{false};
      HRESULT result = E_FAIL;
      ICoreWebView2Environment* env = nullptr;
      ICoreWebView2Controller* controller = nullptr;
      ~Pending() {
        SafeRelease(env);
        SafeRelease(controller);
      }
    };
    auto pending = std::make_shared<Pending>();
    HWND parent = hwnd_;
    std::string data_dir = o.user_data_dir.empty() ? DefaultUserDataDir() : o.user_data_dir;
    auto* env_done = new EnvDone([pending, parent](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
      if (FAILED(hr) || env == nullptr) {
        pending->result = FAILED(hr) ? hr : E_FAIL;
        pending->done = true;
        return S_OK;
      }
      pending->env = env;
      env->AddRef();
      auto* ctrl_done = new CtrlDone([pending](HRESULT hr2, ICoreWebView2Controller* c) -> HRESULT {
        pending->result = FAILED(hr2) ? hr2 : (c == nullptr ? E_FAIL : S_OK);
        if (c != nullptr && SUCCEEDED(hr2)) {
          pending->controller = c;
          c->AddRef();
        }
        pending->done = true;
        return S_OK;
      });
      HRESULT hr3 = env->CreateCoreWebView2Controller(parent, ctrl_done);
      ctrl_done->Release();
      if (FAILED(hr3)) {
        pending->result = hr3;
        pending->done = true;
      }
      return S_OK;
    });
    HRESULT hr = create(true, 0, win::Widen(data_dir).c_str(), nullptr, env_done);
    env_done->Release();
    if (FAILED(hr)) {
      return base::Errorf("webview: the runtime would not start (0x%08x)", static_cast<uint32_t>(hr));
    }
    PumpUntil(pending->done);
    if (!pending->done || FAILED(pending->result) || pending->controller == nullptr) {
      return base::Errorf("webview: the runtime would not start (0x%08x)",
                          static_cast<uint32_t>(pending->result));
    }
    std::swap(env_, pending->env);
    std::swap(controller_, pending->controller);
    if (FAILED(controller_->get_CoreWebView2(&webview_)) || webview_ == nullptr) {
      return base::Error::New("webview: no browser control");
    }
    ConfigureSettings();
    WireEvents();
    Resize();
    controller_->put_IsVisible(TRUE);
    if (o.focus) controller_->MoveFocus(0 /* programmatic */);
    return base::Error();
  }

  void Log(const std::string& line) {
    if (log_) log_(line);
  }

  uintptr_t NativeHandle() override { return reinterpret_cast<uintptr_t>(hwnd_); }

  void OnMessage(std::function<void(const std::string&)> handler) override { on_message_ = std::move(handler); }
  void OnMaximizedChanged(std::function<void(bool)> handler) override { on_maximized_ = std::move(handler); }

  void PostJson(const std::string& json) override {
    if (webview_ != nullptr) webview_->PostWebMessageAsJson(win::Widen(json).c_str());
  }

  void InjectScript(const std::string& script) override {
    if (webview_ == nullptr) return;
    // The completion may come after the pump gave up (the window closed, a
    // WM_QUIT): its state lives on the heap, shared with the handler.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto* cb = new ScriptDone([done](HRESULT, LPCWSTR) -> HRESULT {
      done->store(true);
      return S_OK;
    });
    if (SUCCEEDED(webview_->AddScriptToExecuteOnDocumentCreated(win::Widen(script).c_str(), cb))) {
      PumpUntil(*done);  // in place before the document starts
    }
    cb->Release();
  }

  void Navigate(const std::string& html) override {
    if (webview_ == nullptr) return;
    allow_navigation_ = true;
    webview_->NavigateToString(win::Widen(html).c_str());
  }

  void Run() override {
    quit_on_destroy_ = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void Dispatch(std::function<void()> action) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(std::move(action));
    }
    PostMessageW(hwnd_, kMsgDispatch, 0, 0);
  }

  void Terminate() override { PostThreadMessageW(thread_, WM_QUIT, 0, 0); }

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WinWebView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    if (self != nullptr) {
      switch (msg) {
        case WM_SIZE: {
          self->Resize();
          const bool maximized = wp == SIZE_MAXIMIZED;
          if ((wp == SIZE_MAXIMIZED || wp == SIZE_RESTORED) && maximized != self->maximized_) {
            self->maximized_ = maximized;
            if (self->on_maximized_) self->on_maximized_(maximized);
          }
          return 0;
        }
        case WM_MOVE:
          // The browser places its popups (select lists, tooltips) from
          // the parent's position.
          if (self->controller_ != nullptr) self->controller_->NotifyParentWindowPositionChanged();
          break;
        case WM_DPICHANGED: {
          // Moved to a monitor of another scale: take the size and place
          // the system suggests for it.
          const RECT* r = reinterpret_cast<const RECT*>(lp);
          SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
          return 0;
        }
        case kMsgDispatch:
          self->RunQueued();
          return 0;
        case WM_DESTROY:
          self->hwnd_ = nullptr;
          // Only a running loop is ended this way. Torn down after a failed
          // start, a WM_QUIT would stay queued and close the failure
          // message box the moment it opens (a modal loop ends on it).
          if (self->quit_on_destroy_) PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  base::Error MakeWindow(const WebViewOptions& o) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    // The monitor the user works on (the mouse's), its work area and its
    // scale: the size is in device-independent pixels, and the window never
    // starts larger than the work area or with its title bar off-screen.
    POINT cursor{};
    GetCursorPos(&cursor);
    HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    WinRect work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (GetMonitorInfoW(monitor, &mi)) work = WinRect{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
    WinRect r = InitialWindowRect(o.width, o.height, MonitorDpi(monitor), work);
    int x = r.left, y = r.top;
    if (!o.center) x = y = CW_USEDEFAULT;
    hwnd_ = CreateWindowExW(0, kClassName, win::Widen(o.title).c_str(), WS_OVERLAPPEDWINDOW, x, y,
                            r.right - r.left, r.bottom - r.top, nullptr, nullptr, inst, this);
    if (hwnd_ == nullptr) return base::Error::New("webview: cannot create the window");
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    // A starter's show state overrides the first ShowWindow of a process;
    // a hidden one would leave this window invisible while it holds the
    // "gui" slot. The second call is obeyed as given.
    if (!IsWindowVisible(hwnd_)) ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    if (o.focus) {
      SetForegroundWindow(hwnd_);
      SetFocus(hwnd_);
    }
    return base::Error();
  }

  void ConfigureSettings() {
    ICoreWebView2Settings* s = nullptr;
    if (FAILED(webview_->get_Settings(&s)) || s == nullptr) return;
    s->put_AreDevToolsEnabled(FALSE);
    // On: the text fields need the edit menu (paste a token with the
    // mouse). The page cancels the menu everywhere else, and without
    // developer tools the menu offers no "Inspect".
    s->put_AreDefaultContextMenusEnabled(TRUE);
    s->put_IsStatusBarEnabled(FALSE);
    s->put_AreHostObjectsAllowed(FALSE);
    s->put_IsZoomControlEnabled(FALSE);
    s->put_IsWebMessageEnabled(TRUE);
    s->put_IsScriptEnabled(TRUE);
    s->Release();
  }

  void WireEvents() {
    auto* on_msg = new MessageHandler(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
          LPWSTR json = nullptr;
          if (SUCCEEDED(args->get_WebMessageAsJson(&json)) && json != nullptr) {
            std::string text = win::Narrow(json);
            CoTaskMemFree(json);
            if (on_message_) on_message_(text);
          }
          return S_OK;
        });
    webview_->add_WebMessageReceived(on_msg, &msg_token_);
    on_msg->Release();

    // Only the document this host loads may be navigated to: the first
    // navigation after Navigate; everything else (links, scripts, drops) is
    // cancelled.
    auto* on_nav = new NavHandler([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
      if (allow_navigation_) {
        allow_navigation_ = false;
      } else {
        args->put_Cancel(TRUE);
      }
      return S_OK;
    });
    webview_->add_NavigationStarting(on_nav, &nav_token_);
    on_nav->Release();
    auto* on_frame = new NavHandler([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
      args->put_Cancel(TRUE);
      return S_OK;
    });
    webview_->add_FrameNavigationStarting(on_frame, &frame_token_);
    on_frame->Release();

    // New windows: marked handled without a window given, so none opens.
    auto* on_new = new NewWindowHandler([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
      args->put_Handled(TRUE);
      return S_OK;
    });
    webview_->add_NewWindowRequested(on_new, &new_window_token_);
    on_new->Release();
  }

  void Resize() {
    if (controller_ == nullptr || hwnd_ == nullptr) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(Bounds{r.left, r.top, r.right, r.bottom});
  }

  void RunQueued() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> l(mu_);
      q.swap(queue_);
    }
    for (auto& f : q) f();
  }

  bool com_ = false;
  bool quit_on_destroy_ = false;  // Run has started its loop
  std::function<void(const std::string&)> log_;
  DWORD thread_ = 0;
  HWND hwnd_ = nullptr;
  ICoreWebView2Environment* env_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
  EventToken msg_token_ = 0, nav_token_ = 0, frame_token_ = 0, new_window_token_ = 0;
  bool allow_navigation_ = false;
  std::function<void(const std::string&)> on_message_;
  std::function<void(bool)> on_maximized_;
  bool maximized_ = false;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

base::Result<std::unique_ptr<WebView>> CreateWebView(const WebViewOptions& options) {
  auto view = std::make_unique<WinWebView>();
  base::Error err = view->Init(options);
  if (!err.ok()) return err;
  return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace kestrom::platform
