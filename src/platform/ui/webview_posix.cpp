#include "platform/ui/webview.h"

namespace kestrom::platform {

base::Result<std::unique_ptr<WebView>> CreateWebView(const WebViewOptions&) {
  return base::Error::New("webview: the WebView2 runtime exists only on Windows");
}

}  // namespace kestrom::platform
