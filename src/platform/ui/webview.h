// The WebView2 host: a top-level window whose whole content is a WebView2
// browser control, and the one place of the program that speaks to the
// WebView2 runtime (its COM interfaces are declared in webview2_com.h and
// seen by webview_win.cpp only).
//
// The runtime is the installed Evergreen runtime: its folder comes from the
// registry, and its embedded browser DLL is loaded by full path. The page
// talks to the host only through web messages: OnMessage receives each
// message the page posts (as JSON text) and PostJson sends one back. The
// host turns off developer tools (and with them the context menu's
// "Inspect"; the page keeps the menu to its text fields), cancels every navigation other than the document it loaded, and opens no
// new windows.
//
// POSIX stand-in: Create fails (there is no WebView2 outside Windows).
//
// Thread-safety: a WebView belongs to the thread that created it; only
// Dispatch and Terminate may be called from other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kestrom::platform {

struct WebViewOptions {
  std::string title;
  // In device-independent pixels: scaled to the monitor's DPI, then made
  // to fit its work area (InitialWindowRect in platform/ui/frameless.h).
  int width = 0;
  int height = 0;
  bool center = true;
  bool focus = true;
  // Folder for the browser's profile; empty: "<exe file name>" under the
  // user's roaming application-data folder.
  std::string user_data_dir;
  // Where the host's notes go (which runtime was found, a retried start, a
  // COM apartment of the wrong kind); may be empty.
  std::function<void(const std::string&)> log;
};

class WebView {
 public:
  virtual ~WebView() = default;

  // The window's handle (HWND), 0 when there is none.
  virtual uintptr_t NativeHandle() = 0;

  // Receives each message the page posts, as JSON text, on the window's
  // thread. Set before Navigate.
  virtual void OnMessage(std::function<void(const std::string& json)> handler) = 0;
  // Sends `json` to the page as a web message.
  virtual void PostJson(const std::string& json) = 0;

  // A script run in every document before the document's own scripts.
  virtual void InjectScript(const std::string& script) = 0;
  // Loads `html` as the document.
  virtual void Navigate(const std::string& html) = 0;

  // Called on the window's thread whenever the window becomes maximised
  // (true) or leaves that state (false), whoever changed it.
  virtual void OnMaximizedChanged(std::function<void(bool maximized)> handler) { (void)handler; }

  // Runs the message loop until the window closes or Terminate is called.
  virtual void Run() = 0;
  // Runs `action` on the window's thread (from any thread).
  virtual void Dispatch(std::function<void()> action) = 0;
  // Ends Run (from any thread).
  virtual void Terminate() = 0;
};

// Makes the window and its browser control and waits until the control is
// ready. An error when the runtime is missing or will not start.
base::Result<std::unique_ptr<WebView>> CreateWebView(const WebViewOptions& options);

}  // namespace kestrom::platform
