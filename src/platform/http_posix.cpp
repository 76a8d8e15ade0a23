// HTTP client over libcurl.
//
// Each request runs on its own easy handle driven by a private multi
// handle, so the calling thread can sleep in curl_multi_poll and be woken
// by curl_multi_wakeup the moment the Context ends: cancellation and
// deadlines abort a connect or a read at once instead of at curl's next
// progress callback.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/util.h"
#include "build_settings.h"
#include "platform/http.h"
#include "platform/http_internal.h"

namespace kestrom::platform {

using http_internal::TransportError;

struct HttpClient::Impl {
  Impl() {
    static std::once_flag once;
    // Not thread-safe in itself, hence the once flag; never cleaned up,
    // since other threads may still be using curl at exit.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
};

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  HttpResponse response;
  size_t max_body = 0;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->max_body - t->response.body.size();
  if (n > room) {
    t->response.body.append(data, room);
    t->response.truncated = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new answer begins (after "100 Continue" or a followed redirect):
    // only the final answer's headers are kept.
    t->response.headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    // An announced length sizes the body buffer once (never beyond the cap),
    // so a large download is not copied while it grows.
    if (base::ToLowerASCII(name) == "content-length") {
      char* end = nullptr;
      unsigned long long length = std::strtoull(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0') {
        t->response.body.reserve(std::min<unsigned long long>(length, t->max_body));
      }
    }
    t->response.headers.push_back({std::move(name), std::move(value)});
  }
  return n;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options)
    : impl_(std::make_shared<Impl>()), options_(options) {}

HttpClient HttpClient::WithOptions(HttpOptions options) const { return HttpClient(impl_, options); }

base::Result<HttpResponse> HttpClient::Do(const base::Context& parent,
                                          const HttpRequest& req) const {
  if (base::Error err = http_internal::CheckURL(req.url); !err.ok()) return err;

  base::Context ctx = parent;
  base::CancelFunc cancel_timeout = [] {};
  if (options_.timeout.count() > 0) std::tie(ctx, cancel_timeout) = base::WithTimeout(parent, options_.timeout);
  struct CallOnExit {
    base::CancelFunc& f;
    ~CallOnExit() { f(); }
  } release_timeout{cancel_timeout};
  if (ctx.Done()) return TransportError(req, ctx.Err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return TransportError(req, base::Error::New("cannot create a curl handle"));
  CURL* e = easy.get();

  Transfer t;
  t.max_body = options_.max_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string user_agent = std::string("BrakmorKestrom/") + build::kVersion;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (options_.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, http_internal::kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body.has_value() || req.method == "POST") {
    static const std::string kNoBody;
    const std::string* body = req.body.has_value() ? &*req.body : &kNoBody;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  curl_slist* raw_list = nullptr;
  bool has_content_type = false;
  for (const HttpHeader& h : req.headers) {
    if (base::ToLowerASCII(h.name) == "content-type") has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type that the
  // caller did not ask for.
  raw_list = curl_slist_append(raw_list, "Expect:");
  if (!has_content_type) raw_list = curl_slist_append(raw_list, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return TransportError(req, base::Error::New("cannot start the transfer"));
  }
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};

  CURLM* m = multi.get();
  base::Context::Registration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      return TransportError(req, base::Error::New(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) return TransportError(req, ctx.Err());
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  wake.Reset();

  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.response.truncated)) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return TransportError(req, base::Error::New(std::move(text)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace kestrom::platform
