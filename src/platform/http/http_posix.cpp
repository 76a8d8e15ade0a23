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
#include <optional>

#include "base/format.h"
#include "base/util.h"
#include "platform/http/http.h"
#include "platform/http/http_internal.h"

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
  if (!http_internal::AppendBody(t->response, std::string_view(data, n), t->max_body)) {
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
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
  std::optional<HttpHeader> header = http_internal::ParseHeaderLine(line);
  if (!header) return n;
  // An announced length sizes the body buffer once (never beyond the cap),
  // so a large download is not copied while it grows.
  if (base::ToLowerASCII(header->name) == "content-length") {
    char* end = nullptr;
    unsigned long long length = std::strtoull(header->value.c_str(), &end, 10);
    if (end != header->value.c_str() && *end == '\0') {
      t->response.body.reserve(std::min<unsigned long long>(length, t->max_body));
    }
  }
  t->response.headers.push_back(std::move(*header));
  return n;
}

}  // namespace

namespace http_internal {

std::shared_ptr<HttpClient::Impl> NewImpl(const HttpOptions&) { return std::make_shared<HttpClient::Impl>(); }

base::Result<HttpResponse> Exchange(HttpClient::Impl&, const base::Context& ctx,
                                    const HttpRequest& req, const HttpOptions& options) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return TransportError(req, base::Error::New("cannot create a curl handle"));
  CURL* e = easy.get();

  Transfer t;
  t.max_body = options.max_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string user_agent = http_internal::UserAgent();

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // The system's trust store, as OpenSSL programs and the curl tool read
  // it: a bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE replaces the
  // built-in default path, as it does for them.
  const std::optional<std::string> ca_bundle = [] {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return std::optional<std::string>(v);
    }
    return std::optional<std::string>();
  }();
  if (ca_bundle) curl_easy_setopt(e, CURLOPT_CAINFO, ca_bundle->c_str());
  if (options.follow_redirects) {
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

}  // namespace http_internal

}  // namespace kestrom::platform
