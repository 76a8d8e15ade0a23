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

#include "base/format.h"
#include "base/util.h"
#include "build_settings.h"
#include "platform/http.h"
#include "platform/http_internal.h"
#include "platform/win_util.h"

namespace kestrom::platform {

using http_internal::TransportError;

struct HttpClient::Impl {
  HINTERNET session = nullptr;
  DWORD open_error = 0;

  Impl() {
    std::wstring agent = win::Widen(std::string("BrakmorKestrom/") + build::kVersion);
    // The default proxy is WinHTTP's configured one (netsh winhttp), which
    // is what a service account has; Windows 8 lacks the automatic mode.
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

class HandleCloser {
 public:
  explicit HandleCloser(HINTERNET h) : h_(h) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { Close(); }
  void Close() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

}  // namespace

HttpClient::HttpClient(HttpOptions options)
    : impl_(std::make_shared<Impl>()), options_(options) {}

HttpClient HttpClient::WithOptions(HttpOptions options) const { return HttpClient(impl_, options); }

base::Result<HttpResponse> HttpClient::Do(const base::Context& parent,
                                          const HttpRequest& req) const {
  if (base::Error err = http_internal::CheckURL(req.url); !err.ok()) return err;
  if (impl_->session == nullptr) {
    return TransportError(req, base::Error::New("winhttp: " + WinHttpErrorText(impl_->open_error)));
  }

  base::Context ctx = parent;
  base::CancelFunc cancel_timeout = [] {};
  if (options_.timeout.count() > 0) std::tie(ctx, cancel_timeout) = base::WithTimeout(parent, options_.timeout);
  struct CallOnExit {
    base::CancelFunc& f;
    ~CallOnExit() { f(); }
  } release_timeout{cancel_timeout};
  if (ctx.Done()) return TransportError(req, ctx.Err());

  auto fail = [&req](DWORD code) { return TransportError(req, base::Error::New(WinHttpErrorText(code))); };

  std::wstring url = win::Widen(req.url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return base::Errorf("parse %q: %s", req.url, WinHttpErrorText(GetLastError()));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  HandleCloser connect(WinHttpConnect(impl_->session, host.c_str(), parts.nPort, 0));
  if (connect.get() == nullptr) return fail(GetLastError());
  std::wstring method = win::Widen(req.method);
  HandleCloser request(WinHttpOpenRequest(connect.get(), method.c_str(), path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          secure ? WINHTTP_FLAG_SECURE : 0));
  if (request.get() == nullptr) return fail(GetLastError());
  HINTERNET h = request.get();

  auto pending = std::make_shared<Pending>();
  if (req.body.has_value()) pending->body = *req.body;
  pending->read_buffer.resize(kReadChunk);
  // The request handle's own reference, released on HANDLE_CLOSING.
  auto* handle_ref = new PendingRef(pending);
  DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(handle_ref);
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof(context_value))) {
    DWORD err = GetLastError();
    delete handle_ref;
    return fail(err);
  }
  if (WinHttpSetStatusCallback(h, OnStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD err = GetLastError();
    // No callback will come: close the handle first, then free the block.
    request.Close();
    delete handle_ref;
    return fail(err);
  }

  if (!options_.follow_redirects) {
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
  } else {
    DWORD max = static_cast<DWORD>(http_internal::kMaxRedirects);
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max, sizeof(max));
  }
  // WinHTTP's own limits (30 s to receive by default) would cut long polls;
  // the Context is the limit, with WinHTTP's a second behind it.
  int timeout_ms = 0;  // infinite
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1000, 1000, 0x7fffffff));
  }
  WinHttpSetTimeouts(h, timeout_ms, timeout_ms, timeout_ms, timeout_ms);

  base::Context::Registration on_cancel = ctx.OnDone([pending] { pending->Cancel(); });

  // Waits for the step started last; false when the Context ended first.
  auto wait = [&]() -> bool {
    std::unique_lock<std::mutex> lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->done || pending->cancelled; });
    return !pending->cancelled;
  };
  auto step_error = [&]() {
    std::lock_guard<std::mutex> lock(pending->mu);
    return pending->error;
  };

  std::wstring headers;
  for (const HttpHeader& hd : req.headers) headers += win::Widen(hd.name + ": " + hd.value + "\r\n");

  pending->Arm();
  DWORD body_size = static_cast<DWORD>(pending->body.size());
  if (!WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()),
                          body_size > 0 ? pending->body.data() : WINHTTP_NO_REQUEST_DATA, body_size,
                          body_size, 0)) {
    return fail(GetLastError());
  }
  if (!wait()) return TransportError(req, ctx.Err());
  if (DWORD err = step_error(); err != 0) return fail(err);

  pending->Arm();
  if (!WinHttpReceiveResponse(h, nullptr)) return fail(GetLastError());
  if (!wait()) return TransportError(req, ctx.Err());
  if (DWORD err = step_error(); err != 0) return fail(err);

  HttpResponse response;
  DWORD status = 0;
  DWORD status_size = sizeof(status);
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return fail(GetLastError());
  }
  response.status = static_cast<int>(status);

  DWORD raw_size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &raw_size, WINHTTP_NO_HEADER_INDEX);
  if (raw_size > 0) {
    std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &raw_size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(raw_size / sizeof(wchar_t));
      std::vector<std::string> lines = base::Split(win::Narrow(raw), "\r\n");
      // The first line is the status line.
      for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        response.headers.push_back({std::string(base::TrimSpace(lines[i].substr(0, colon))),
                                    std::string(base::TrimSpace(lines[i].substr(colon + 1)))});
      }
    }
  }

  size_t cap = options_.max_body;
  for (;;) {
    pending->Arm();
    if (!WinHttpReadData(h, pending->read_buffer.data(), kReadChunk, nullptr)) {
      return fail(GetLastError());
    }
    if (!wait()) return TransportError(req, ctx.Err());
    if (DWORD err = step_error(); err != 0) return fail(err);
    DWORD n;
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      n = pending->bytes;
    }
    if (n == 0) break;
    size_t room = cap - response.body.size();
    if (n > room) {
      // Cut at the cap; closing the request drops the rest of the answer.
      response.body.append(pending->read_buffer.data(), room);
      response.truncated = true;
      break;
    }
    response.body.append(pending->read_buffer.data(), n);
  }
  return response;
}

}  // namespace kestrom::platform
