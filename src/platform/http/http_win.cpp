// HTTP client over WinHTTP.
//
// The session is opened in asynchronous mode. Each step (send, receive the
// headers, read a piece of the body) is started and the calling thread then
// waits for its completion callback or for the end of the Context. Ending
// the Context closes the request handle, which makes WinHTTP abandon the
// step at once; a synchronous session offers no such prompt abort.
//
// Everything a pending step may still touch after an early return (the
// body being sent, the read buffer, the wait state) lives in a shared
// block that the request handle keeps alive until WinHTTP reports the
// handle closing.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "platform/http/http.h"
#include "platform/http/http_internal.h"
#include "platform/win_util.h"

namespace kestrom::platform {

using http_internal::TransportError;

struct HttpClient::Impl {
  HINTERNET session = nullptr;
  DWORD open_error = 0;

  explicit Impl(bool user_proxy) {
    std::wstring agent = win::Widen(http_internal::UserAgent());
    if (user_proxy) {
      // The user's settings: WinHTTP's automatic proxy (Windows 8.1 on)...
      session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
      if (session != nullptr) return;
      // ...or, where that mode is missing, the named proxy of the user's
      // Internet settings.
      WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
      if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
        if (ie.lpszProxy != nullptr && *ie.lpszProxy != L'\0') {
          session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
                                ie.lpszProxyBypass != nullptr ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC);
        }
        for (LPWSTR p : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass}) {
          if (p != nullptr) GlobalFree(p);
        }
        if (session != nullptr) return;
      }
    }
    // The default proxy is WinHTTP's configured one (netsh winhttp), which
    // is what a service account has.
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session == nullptr) open_error = GetLastError();
  }
  ~Impl() {
    if (session != nullptr) WinHttpCloseHandle(session);
  }
};

namespace {

constexpr DWORD kReadChunk = 64 * 1024;

// The wait state of one request, shared with WinHTTP's callback thread.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // Guarded by mu.
  bool cancelled = false;  // Guarded by mu.
  DWORD error = 0;         // Guarded by mu.
  DWORD bytes = 0;         // Guarded by mu.
  // Buffers WinHTTP may write or read until the handle is closed.
  std::string body;
  std::string read_buffer;

  void Complete(DWORD err, DWORD n) {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      error = err;
      bytes = n;
    }
    cv.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(mu);
    done = false;
    error = 0;
    bytes = 0;
  }
};

using PendingRef = std::shared_ptr<Pending>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<PendingRef*>(context);
  if (ref == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      (*ref)->Complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      (*ref)->Complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      DWORD err = result != nullptr && result->dwError != 0 ? result->dwError
                                                            : ERROR_WINHTTP_INTERNAL_ERROR;
      (*ref)->Complete(err, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last callback of the request handle: drop its reference.
      delete ref;
      break;
    default:
      break;
  }
}

// WinHTTP's message for its own error codes lives in winhttp.dll.
std::string WinHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_TIMEOUT:
      return "operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS certificate not trusted or invalid";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = std::string(base::TrimSpace(win::Narrow(buffer)));
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = base::Sprintf("winhttp error %d", static_cast<int64_t>(code));
  return text;
}

// Owns one WinHTTP handle.
class HandleCloser {
 public:
  HandleCloser() = default;
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { Close(); }
  void Reset(HINTERNET h) {
    Close();
    h_ = h;
  }
  void Close() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_ = nullptr;
};

// One request on the session, step by step: Open (connection, request
// handle, callback, limits), Send, ReceiveHeaders, ReadBody. Each step that
// WinHTTP completes asynchronously is awaited with Await. Members are
// released in reverse order: the Context's registration first, then the
// request handle (whose closing frees the callback's reference to the wait
// state), then the connection.
class Request {
 public:
  Request(const base::Context& ctx, const HttpRequest& req) : ctx_(ctx), req_(req) {}

  base::Error Open(HINTERNET session, const HttpOptions& options) {
    std::wstring url = win::Widen(req_.url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
      return base::Errorf("parse %q: %s", req_.url, WinHttpErrorText(GetLastError()));
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    connect_.Reset(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
    if (connect_.get() == nullptr) return Fail(GetLastError());
    std::wstring method = win::Widen(req_.method);
    request_.Reset(WinHttpOpenRequest(connect_.get(), method.c_str(), path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      secure ? WINHTTP_FLAG_SECURE : 0));
    if (request_.get() == nullptr) return Fail(GetLastError());
    if (base::Error err = AttachCallback(); !err.ok()) return err;
    SetLimits(options);
    on_cancel_ = ctx_.OnDone([pending = pending_] { pending->Cancel(); });
    return {};
  }

  base::Error Send() {
    std::wstring headers;
    for (const HttpHeader& hd : req_.headers) headers += win::Widen(hd.name + ": " + hd.value + "\r\n");
    pending_->Arm();
    DWORD body_size = static_cast<DWORD>(pending_->body.size());
    if (!WinHttpSendRequest(request_.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            body_size > 0 ? pending_->body.data() : WINHTTP_NO_REQUEST_DATA,
                            body_size, body_size, 0)) {
      return Fail(GetLastError());
    }
    return Await();
  }

  // The status and the headers of the final answer.
  base::Error ReceiveHeaders(HttpResponse& response) {
    HINTERNET h = request_.get();
    pending_->Arm();
    if (!WinHttpReceiveResponse(h, nullptr)) return Fail(GetLastError());
    if (base::Error err = Await(); !err.ok()) return err;

    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Fail(GetLastError());
    }
    response.status = static_cast<int>(status);

    DWORD raw_size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &raw_size, WINHTTP_NO_HEADER_INDEX);
    if (raw_size == 0) return {};
    std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &raw_size, WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    raw.resize(raw_size / sizeof(wchar_t));
    std::vector<std::string> lines = base::Split(win::Narrow(raw), "\r\n");
    // The first line is the status line.
    for (size_t i = 1; i < lines.size(); ++i) {
      if (std::optional<HttpHeader> header = http_internal::ParseHeaderLine(lines[i])) {
        response.headers.push_back(std::move(*header));
      }
    }
    return {};
  }

  // The body, cut at `cap`; closing the request then drops the rest.
  base::Error ReadBody(size_t cap, HttpResponse& response) {
    for (;;) {
      pending_->Arm();
      if (!WinHttpReadData(request_.get(), pending_->read_buffer.data(), kReadChunk, nullptr)) {
        return Fail(GetLastError());
      }
      if (base::Error err = Await(); !err.ok()) return err;
      DWORD n;
      {
        std::lock_guard<std::mutex> lock(pending_->mu);
        n = pending_->bytes;
      }
      if (n == 0) return {};
      if (!http_internal::AppendBody(response, std::string_view(pending_->read_buffer.data(), n), cap)) {
        return {};
      }
    }
  }

 private:
  base::Error Fail(DWORD code) const {
    return TransportError(req_, base::Error::New(WinHttpErrorText(code)));
  }

  // Hands the wait state to the request handle's callback. The handle's
  // own reference is released on HANDLE_CLOSING.
  base::Error AttachCallback() {
    if (req_.body.has_value()) pending_->body = *req_.body;
    pending_->read_buffer.resize(kReadChunk);
    HINTERNET h = request_.get();
    auto* handle_ref = new PendingRef(pending_);
    DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(handle_ref);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof(context_value))) {
      DWORD err = GetLastError();
      delete handle_ref;
      return Fail(err);
    }
    if (WinHttpSetStatusCallback(h, OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD err = GetLastError();
      // No callback will come: close the handle first, then free the block.
      request_.Close();
      delete handle_ref;
      return Fail(err);
    }
    return {};
  }

  void SetLimits(const HttpOptions& options) {
    HINTERNET h = request_.get();
    if (!options.follow_redirects) {
      DWORD feature = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
    } else {
      DWORD max = static_cast<DWORD>(http_internal::kMaxRedirects);
      WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max, sizeof(max));
    }
    // WinHTTP's own limits (30 s to receive by default) would cut long
    // polls; the Context is the limit, with WinHTTP's a second behind it.
    int timeout_ms = 0;  // infinite
    if (auto deadline = ctx_.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1000, 1000, 0x7fffffff));
    }
    WinHttpSetTimeouts(h, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  }

  // Waits for the step started last: the Context's error when it ended
  // first, the step's own error, or "no error".
  base::Error Await() {
    DWORD err = 0;
    {
      std::unique_lock<std::mutex> lock(pending_->mu);
      pending_->cv.wait(lock, [&] { return pending_->done || pending_->cancelled; });
      if (pending_->cancelled) return TransportError(req_, ctx_.Err());
      err = pending_->error;
    }
    return err != 0 ? Fail(err) : base::Error();
  }

  const base::Context& ctx_;
  const HttpRequest& req_;
  HandleCloser connect_;
  HandleCloser request_;
  PendingRef pending_ = std::make_shared<Pending>();
  base::Context::Registration on_cancel_;
};

}  // namespace

namespace http_internal {

std::shared_ptr<HttpClient::Impl> NewImpl(const HttpOptions& options) {
  return std::make_shared<HttpClient::Impl>(options.user_proxy);
}

base::Result<HttpResponse> Exchange(HttpClient::Impl& impl, const base::Context& ctx,
                                    const HttpRequest& req, const HttpOptions& options) {
  if (impl.session == nullptr) {
    return TransportError(req, base::Error::New("winhttp: " + WinHttpErrorText(impl.open_error)));
  }
  Request request(ctx, req);
  if (base::Error err = request.Open(impl.session, options); !err.ok()) return err;
  if (base::Error err = request.Send(); !err.ok()) return err;
  HttpResponse response;
  if (base::Error err = request.ReceiveHeaders(response); !err.ok()) return err;
  if (base::Error err = request.ReadBody(options.max_body, response); !err.ok()) return err;
  return response;
}

}  // namespace http_internal
}  // namespace kestrom::platform
