// The app window host: the role that shows the page of page.h in a
// borderless WebView2 window and answers the page's bindings over the
// service's control pipe.
//
// Pieces, each usable on its own:
// - Controller: the bindings. Call() runs one binding by name with its
//   JSON arguments; HandleMessage() reads one message of the page's bridge
//   (docs/window-page.md) and gives the answer to post back. Window actions,
//   opening addresses and the icon are injected, so the dispatcher is plain
//   logic over ipc::Client.
// - The WebView2 runtime check and silent install (webView2Installed,
//   ensureWebView2, downloadToFile). The downloaded installer runs only when
//   its Authenticode signature is valid and issued to Microsoft; otherwise
//   it is deleted and the refusal logged.
// - cmdGUI: the role itself, with every outside effect in GuiEnv.
//
// Thread-safety: a Controller keeps no state between calls; cmdGUI calls its
// window bindings on the window's thread and the others on one worker
// thread. The other functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "ipc/client.h"
#include "platform/ui/desktop.h"
#include "platform/ui/webview.h"
#include "singleinstance/singleinstance.h"

namespace kestrom::window {

// What the window bindings do to the window.
struct WindowActions {
  std::function<void()> minimize;
  std::function<void()> max_restore;
  std::function<void()> close;
  std::function<void()> drag;
  // `edge` is a hit-test code 10..17 (checked before the call).
  std::function<void(int edge)> resize;
  // setWindowIconForState for the window.
  std::function<void()> set_icon;
};

// The outcome of one binding: the result that fulfils the page's promise, or
// the text that rejects it.
struct BindingAnswer {
  base::Json result;
  std::optional<std::string> error;
};

class Controller {
 public:
  Controller(ipc::Client client, WindowActions window, std::function<void(const std::string&)> open_url,
             std::string site_url);

  // Runs the binding `method` with `params` (the page's arguments as a
  // JSON array). Unknown names and arguments of the wrong number or type
  // are rejected with a text that names the binding and the argument; no
  // pipe call is made for them.
  BindingAnswer Call(std::string_view method, const base::Json& params);

  // One message of the page's bridge, as the JSON text WebView2 hands over.
  // Returns the answer's JSON text, or nothing when the message is not a
  // call (not an object with "kestrom": 1, a positive integer "id" and a
  // text "method"); such a message has no id to answer to.
  std::optional<std::string> HandleMessage(std::string_view json_text);

 private:
  ipc::Client client_;
  WindowActions window_;
  std::function<void(const std::string&)> open_url_;
  std::string site_url_;
};

// ---- WebView2 runtime ----

// The registry value that says which runtime version is installed.
inline constexpr const char kWebView2ClientKey[] =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char kWebView2ClientKeyWow[] =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char kBootstrapperFile[] = "MicrosoftEdgeWebView2Setup.exe";

// The oldest runtime whose interfaces the host uses (the first generally
// available WebView2 runtime). An older one counts as missing, so the
// bootstrapper is offered to update it.
inline constexpr const char kMinWebView2Runtime[] = "86.0.616.0";

// True when HKLM's WOW6432Node key, HKLM's plain key or HKCU's plain key
// (in that order) holds a "pv" for which runtimeVersionUsable is true.
bool webView2Installed();
// A "pv" that is not empty, not "0.0.0.0" and not older than
// kMinWebView2Runtime.
bool runtimeVersionUsable(const std::string& pv);

// GET `url` (redirects followed, 60 s overall) into `path`. A status other
// than 200 is "unexpected status N" and creates no file; so is a body that
// ends before its announced length ("download cut short: ...") or is larger
// than 64 MiB, in which case a partial file is removed again.
base::Error downloadToFile(const std::string& url, const std::string& path);

// Writes one information event (id 1) under the "BrakmorKestrom" source of
// the Application log; dropped when the source cannot be opened.
template <typename... Args>
void wv2Log(std::string_view format, const Args&... args);
void wv2LogLine(const std::string& line);

struct WebView2Env {
  std::string bootstrapper_url;  // build setting by default
  std::string temp_dir;          // the user's temporary folder
  base::Logf log;                // wv2Log by default
  std::function<bool()> installed;
  std::function<base::Error(const std::string& url, const std::string& path)> download;
  // "no error" only for a valid Authenticode signature issued to Microsoft.
  std::function<base::Error(const std::string& path)> verify_signature;
  // Runs the installer with its arguments and waits; the exit code.
  std::function<base::Result<int>(const std::string& exe, const std::vector<std::string>& args)> run;
};
WebView2Env DefaultWebView2Env();

// What the bootstrapper's version resource must say, so that no other
// Microsoft-signed program passes for it: its original file name and its
// product name, each one of the bootstrapper's known values (ASCII case
// ignored). "no error" when both match; otherwise the reason.
base::Error CheckBootstrapperNames(const platform::FileVersionNames& names);

// The default verify_signature: Microsoft's valid Authenticode signature
// with revocation checked over the whole chain (a cached-lists-only pass
// is logged to `log`), then CheckBootstrapperNames on the file's version
// resource.
base::Error verifyBootstrapper(const std::string& path, const base::Logf& log);

// Installs the runtime when it is missing (see host.cpp for the steps).
void ensureWebView2(const WebView2Env& env);

// The three-paragraph text of the message box shown when no window can be
// made; `bootstrapper_url` is written without its scheme.
std::string NoRuntimeMessage(const std::string& bootstrapper_url);

// ---- The role ----

struct GuiEnv {
  std::string pipe_name;  // "" for the service's pipe
  // Who the pipe's server must run as: the service, unless a test serves
  // the pipe itself.
  std::string pipe_server_identity = platform::kServiceIdentity;
  std::string site_url;
  WebView2Env webview2;
  std::function<singleinstance::EnsureResult()> claim;
  std::function<void()> set_app_id;
  std::function<void()> ensure_service_running;
  std::function<void(const std::string& caption, const std::string& text)> message_box;
  std::function<base::Result<std::unique_ptr<platform::WebView>>(const platform::WebViewOptions&)>
      create_view;
  std::function<void(const std::string& url)> open_url;
  // The window's icon file (the tray's blue shield); empty: the stand-in.
  std::string window_icon;
  // Brings the open window of the copy `pid` that keeps the slot forward.
  std::function<void(uint32_t pid)> raise_existing;
  // Blocks until the tray asks the window to close or `stop` returns
  // true (checked now and then), then returns whether the tray asked.
  std::function<bool(const std::function<bool()>& stop)> wait_close;
};
GuiEnv DefaultGuiEnv();

// 0 after the window closed or when another copy keeps the slot (whose
// window is then brought forward), 1 when the window cannot be created.
// The page's window bindings ("goWin...") run on the window's thread; every
// other binding runs on a worker thread, one at a time, and its answer is
// posted back through the window's thread, so the window stays responsive
// while the service is slow.
int cmdGUI(const GuiEnv& env);

// The message that tells the page the window was maximised or restored:
// {"kestrom":1,"event":"window","maximized":true|false}.
std::string WindowStateEvent(bool maximized);

// True for a bridge message whose binding acts on the window ("goWin..."),
// which must run on the window's thread.
bool RunsOnWindowThread(std::string_view json_text);

// ---- details ----
template <typename... Args>
void wv2Log(std::string_view format, const Args&... args) {
  wv2LogLine(base::Sprintf(format, args...));
}

}  // namespace kestrom::window
