// The Beast server. Each connection runs as one coroutine on its own
// strand; everything it does on the network (reads, a held heartbeat's
// timer, writes) happens there in order, so a connection needs no lock.
// The handler's calls leave the strand for a worker lane and the answer
// comes back to it.
#include <utility>  // before Boost.Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/http/server.h"
#include "cabinet/log/log.h"

namespace kestrom::cabinet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// TLS 1.2 suites: forward secrecy (ECDHE) and authenticated encryption
// (AES-GCM, ChaCha20-Poly1305) only. TLS 1.3 keeps OpenSSL's own list,
// which holds nothing else.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

size_t BodyCap(const Limits& limits, std::string_view method, std::string_view path) {
  (void)method;
  if (path == "/enroll" || path == "/enroll/claim") return limits.enroll_body_bytes;
  if (path.starts_with("/api/")) return limits.panel_body_bytes;
  if (path.starts_with("/v1/")) return limits.agent_body_bytes;
  return limits.other_body_bytes;
}

namespace {

// Counts connections per limit key and in all; a Slot gives its place
// back when destroyed.
class ConnectionTable {
 public:
  class Slot {
   public:
    Slot(ConnectionTable* t, std::string key) : t_(t), key_(std::move(key)) {}
    Slot(Slot&& o) noexcept : t_(std::exchange(o.t_, nullptr)), key_(std::move(o.key_)) {}
    Slot(const Slot&) = delete;
    ~Slot() {
      if (t_ != nullptr) t_->Release(key_);
    }

   private:
    ConnectionTable* t_;
    std::string key_;
  };

  ConnectionTable(size_t per_address, size_t total) : per_address_(per_address), max_(total) {}

  // A place for a connection of `key`, or why there is none.
  std::optional<Slot> Take(const std::string& key, const char** why) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t& n = per_[key];
    if (n >= per_address_ || total_ >= max_) {
      *why = n >= per_address_ ? "per-address cap" : "connection cap";
      if (n == 0) per_.erase(key);
      return std::nullopt;
    }
    ++n;
    ++total_;
    return Slot(this, key);
  }
  size_t Total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

 private:
  void Release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = per_.find(key);
    if (it != per_.end() && --it->second == 0) per_.erase(it);
    --total_;
  }

  const size_t per_address_;
  const size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> per_;  // Guarded by mu_.
  size_t total_ = 0;                   // Guarded by mu_.
};

// A shared bound on a quantity (bytes of bodies in flight, downloads);
// a Share gives its amount back when destroyed.
class Budget {
 public:
  class Share {
   public:
    Share() = default;
    Share(Budget* b, size_t n) : b_(b), n_(n) {}
    Share(Share&& o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(o.n_) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        Reset();
        b_ = std::exchange(o.b_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Share() { Reset(); }
    void Reset() {
      if (b_ != nullptr) b_->used_.fetch_sub(n_);
      b_ = nullptr;
    }

   private:
    Budget* b_ = nullptr;
    size_t n_ = 0;
  };

  explicit Budget(size_t max) : max_(max) {}
  size_t max() const { return max_; }
  std::optional<Share> Take(size_t n) {
    size_t used = used_.load();
    do {
      if (n > max_ || used > max_ - n) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + n));
    return Share(this, n);
  }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
};

// A fixed set of threads running queued jobs, with a bound on the jobs
// that may wait for a thread (beyond those an idle thread is about to
// take). Stop runs no more jobs, drops the waiting ones and joins.
class WorkerLane {
 public:
  WorkerLane(int threads, size_t queue) : queue_max_(queue) {
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerLane() { Stop(); }

  // False when the queue is full or the lane stopped: `job` is dropped.
  bool TryPost(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || queue_.size() >= queue_max_ + idle_) return false;
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
      cv_.notify_all();
    }
    threads_.clear();  // joins
    // The dropped jobs go outside the lock: destroying one may destroy the
    // coroutine waiting for it.
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (stopped_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  const size_t queue_max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // Guarded by mu_.
  bool stopped_ = false;                     // Guarded by mu_.
  size_t idle_ = 0;                          // Guarded by mu_.
  std::vector<std::jthread> threads_;
};

// Starts `fn` on `lane` and hands its result to the completion handler
// on the handler's executor; nullopt at once when the lane refused the
// job (queue full). An exception from `fn` is `fallback`.
template <typename T>
struct LaneJob {
  WorkerLane* lane;
  std::function<T()> fn;
  T fallback;

  template <typename Handler>
  void operator()(Handler&& handler) {
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    const bool queued = lane->TryPost([h, ex, f = fn, fb = fallback]() mutable {
      std::optional<T> v;
      try {
        v.emplace(f());
      } catch (...) {
        v.emplace(std::move(fb));
      }
      asio::post(ex, [h, v = std::move(v)]() mutable { std::move(*h)(std::move(v)); });
    });
    if (!queued) asio::post(ex, [h]() mutable { std::move(*h)(std::optional<T>()); });
  }
};

// Runs `fn` on `lane` and resumes the calling coroutine on its own
// executor with the result (see LaneJob).
template <typename T>
asio::awaitable<std::optional<T>> OnLane(WorkerLane& lane, std::function<T()> fn, T fallback) {
  // Named locals, no temporaries in the co_await expression: GCC 12
  // destroys those (and the value of a `co_return co_await`) twice.
  LaneJob<T> job{&lane, std::move(fn), std::move(fallback)};
  std::optional<T> result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                          void(std::optional<T>)>(
      std::move(job), asio::use_awaitable);
  co_return result;
}

// Removes a hub waiter when the coroutine leaves its scope, also when the
// server is torn down with the request held.
struct WaiterGuard {
  Hub* hub;
  std::shared_ptr<Hub::Waiter> w;
  ~WaiterGuard() {
    if (w) hub->Unregister(w);
  }
};

// Transfer-Encoding as this server takes it: absent, or exactly one header
// saying `chunked` (any case, surrounding blanks allowed). Anything else is
// refused, so a body is never framed by a length its sender meant to
// override. 0: fine; else the status to answer.
int CheckTransferEncoding(const http::request_parser<http::string_body>::value_type& head) {
  int seen = 0;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    if (++seen > 1) return 400;
    const std::string_view v(f.value().data(), f.value().size());
    if (base::ToLowerASCII(base::TrimSpace(v)) != "chunked") return 501;
  }
  return 0;
}

class ServerImpl : public Server {
 public:
  ServerImpl(const ServerOptions& opts, std::shared_ptr<Handler> handler, Hub* hub)
      : opts_(opts),
        handler_(std::move(handler)),
        hub_(hub),
        conns_(opts.limits.per_address, opts.limits.max_connections),
        bodies_(opts.limits.max_body_in_flight),
        downloads_(opts.limits.max_downloads),
        work_guard_(asio::make_work_guard(ioc_)),
        acceptor_(ioc_),
        hangup_(ioc_),
        workers_(opts.limits.workers, opts.limits.worker_queue),
        checks_(opts.limits.check_workers, opts.limits.check_queue) {}

  ~ServerImpl() override { Stop(); }

  base::Error Init() {
    error_code ec;
    auto addr = asio::ip::make_address(opts_.listen_host, ec);
    if (ec) return base::Errorf("listen address %q: %s", opts_.listen_host, ec.message());
    plain_ = opts_.cert_file.empty() && opts_.key_file.empty();
    if (plain_ && !addr.is_loopback()) {
      return base::Errorf("plain HTTP is served only on a loopback address, not %s",
                          opts_.listen_host);
    }
    if (!plain_) {
      auto ctx = LoadTLS();
      if (!ctx.ok()) return ctx.error();
      tls_ = std::move(ctx.value());
    }
    tcp::endpoint ep(addr, opts_.listen_port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Errorf("listen on %s:%d: %s", opts_.listen_host, opts_.listen_port, ec.message());
    port_ = acceptor_.local_endpoint().port();
    if (opts_.reload_on_hangup && !plain_) {
      hangup_.add(SIGHUP, ec);
      if (ec) return base::Errorf("SIGHUP: %s", ec.message());
      WaitForHangup();
    }
    asio::co_spawn(ioc_, Accept(), asio::detached);
    const int threads = std::max(1, opts_.threads);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (...) {
            // A handler that throws ends only its own connection.
          }
        }
      });
    }
    return base::Error();
  }

  uint16_t port() const override { return port_; }
  size_t Connections() const override { return conns_.Total(); }

  void Stop() override {
    std::call_once(stopped_, [this] {
      asio::post(ioc_, [this] {
        error_code ec;
        acceptor_.close(ec);
        hangup_.cancel(ec);
      });
      work_guard_.reset();
      ioc_.stop();
      threads_.clear();  // joins
      // The workers finish the calls they run (their answers are posted to
      // the stopped context and dropped with it), then the waiting ones go.
      workers_.Stop();
      checks_.Stop();
    });
  }

  base::Error ReloadTLS() override {
    if (plain_) return base::Error::New("plain HTTP: no certificate to reload");
    auto ctx = LoadTLS();
    if (!ctx.ok()) {
      log::Error("tls_reload_failed", {{"cert", opts_.cert_file}, {"error", ctx.error().message()}});
      return ctx.error();
    }
    {
      std::lock_guard<std::mutex> lock(tls_mu_);
      tls_ = std::move(ctx.value());
    }
    log::Info("tls_reloaded", {{"cert", opts_.cert_file}, {"key", opts_.key_file}});
    return base::Error();
  }

 private:
  base::Result<std::shared_ptr<ssl::context>> LoadTLS() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTls12Ciphers) != 1) {
      return base::Error::New("tls: the cipher list was refused");
    }
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    ctx->use_certificate_chain_file(opts_.cert_file, ec);
    if (ec) return base::Errorf("certificate %s: %s", opts_.cert_file, ec.message());
    ctx->use_private_key_file(opts_.key_file, ssl::context::pem, ec);
    if (ec) return base::Errorf("private key %s: %s", opts_.key_file, ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return base::Errorf("private key %s does not belong to the certificate %s", opts_.key_file,
                          opts_.cert_file);
    }
    return ctx;
  }

  std::shared_ptr<ssl::context> CurrentTLS() {
    std::lock_guard<std::mutex> lock(tls_mu_);
    return tls_;
  }

  void WaitForHangup() {
    hangup_.async_wait([this](const error_code& ec, int) {
      if (ec) return;
      (void)ReloadTLS();
      WaitForHangup();
    });
  }

  static bool OutOfResources(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
           ec.value() == ENOMEM;
  }

  // The next pause of the accept loop, logged (the first of a run as a
  // warning).
  std::chrono::milliseconds NextPause(std::chrono::milliseconds last, const error_code& ec) {
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.limits.accept_backoff_max);
    const auto next = std::min(std::max(last * 2, std::chrono::milliseconds(10)), most);
    const std::string why = ec.message();
    if (!accept_paused_) {
      log::Warn("accept_paused", {{"error", why}});
      accept_paused_ = true;
    }
    log::Write(log::Level::kDebug, "accept_retry", {{"after_ms", std::to_string(next.count())}, {"error", why}});
    return next;
  }

  static asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> Accept() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        // Out of descriptors (or kernel memory), accepting again at once
        // fails again at once: pause, longer each time, while the open
        // connections go on; the waiting ones stay in the listen queue.
        // Any other failure ends only that one connection.
        if (OutOfResources(ec)) {
          backoff = NextPause(backoff, ec);
          co_await Pause(backoff);
        }
        continue;
      }
      if (accept_paused_) {
        log::Info("accept_resumed");
        accept_paused_ = false;
      }
      backoff = std::chrono::milliseconds(0);
      std::string remote = sock.remote_endpoint(ec).address().to_string();
      if (ec) continue;
      const char* why = "";
      std::optional<ConnectionTable::Slot> slot = conns_.Take(LimitKey(remote), &why);
      if (!slot) {
        log::Warn("connection_refused", {{"remote", remote}, {"reason", why}});
        sock.close(ec);
        continue;
      }
      asio::co_spawn(asio::make_strand(ioc_),
                     Session(std::move(sock), std::move(remote), std::move(*slot)),
                     asio::detached);
    }
  }

  asio::awaitable<void> Session(tcp::socket sock, std::string remote, ConnectionTable::Slot slot) {
    (void)slot;  // held for the connection's life
    try {
      beast::tcp_stream stream(std::move(sock));
      if (plain_) {
        co_await Serve(stream, remote);
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      // The context current when the connection came; a reload affects
      // later connections only.
      std::shared_ptr<ssl::context> tls = CurrentTLS();
      beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls);
      beast::get_lowest_layer(s).expires_after(opts_.limits.header_timeout);
      error_code ec;
      co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await Serve(s, remote);
      beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
      co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      // The connection ends; the server goes on.
    }
  }

  static void Refused(const std::string& remote, const Request& head, const char* reason) {
    log::Warn("request_refused",
              {{"remote", remote}, {"method", head.method}, {"path", head.path}, {"reason", reason}});
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, const std::string& remote) {
    const Limits& lim = opts_.limits;
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(lim.max_header_bytes));
      // The body cap is set once the header is read (from the path, or the
      // handler's for this request); the announced length is checked
      // against it before any of the body is read.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec;
      // The first request must come within the header deadline; later
      // ones on a kept-alive connection within the idle time.
      beast::get_lowest_layer(stream).expires_after(first ? lim.header_timeout : lim.idle_timeout);
      co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::header_limit) {
        log::Warn("request_refused", {{"remote", remote}, {"reason", "header too large"}});
        {
          const Response no = ErrorResponse(431, "request header too large");
          co_await Write(stream, no, false);
        }
        co_return;
      }
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
            ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted && ec != ssl::error::stream_truncated) {
          log::Warn("request_refused", {{"remote", remote}, {"reason", "malformed header"},
                                        {"error", ec.message()}});
          {
            const Response no = ErrorResponse(400, "malformed request");
            co_await Write(stream, no, false);
          }
        }
        co_return;
      }
      first = false;
      auto& head = parser.get();
      Request req;
      req.method = std::string(head.method_string());
      {
        std::string_view target(head.target().data(), head.target().size());
        const size_t q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
      }
      for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.remote = remote;

      if (const int bad = CheckTransferEncoding(head); bad != 0) {
        Refused(remote, req, "transfer coding");
        const Response no = ErrorResponse(bad, bad == 501 ? "transfer coding not supported"
                                                          : "repeated Transfer-Encoding");
        co_await Write(stream, no, false);
        co_return;
      }
      const auto announced = parser.content_length();
      const bool has_body = parser.chunked() || (announced && *announced > 0);

      // Liveness needs nothing but this thread.
      if (req.path == "/healthz" && req.method == "GET" && !has_body) {
        Response ok;
        ok.content_type = "text/plain; charset=utf-8";
        ok.body = "ok\n";
        if (!co_await Write(stream, ok, head.keep_alive()) || !head.keep_alive()) co_return;
        continue;
      }

      // The cap for this body, from its path, widened only by the handler
      // for a request whose header it accepts.
      size_t body_cap = BodyCap(lim, req.method, req.path);
      base::Duration body_time = lim.body_timeout;
      if (parser.chunked() || (announced && *announced > body_cap)) {
        std::function<size_t()> ask = [h = handler_, req] { return h->BodyLimit(req); };
        auto wider = co_await OnLane<size_t>(workers_, std::move(ask), 0);
        if (!wider) {
          Refused(remote, req, "workers busy");
          const Response no = BusyResponse("busy; try again shortly");
          co_await Write(stream, no, false);
          co_return;
        }
        if (*wider > body_cap) {
          body_cap = *wider;
          body_time = lim.upload_timeout;
        }
      }
      if (announced && *announced > body_cap) {
        Refused(remote, req, "body too large");
        {
          const Response no = ErrorResponse(413, "request body too large");
          co_await Write(stream, no, false);
        }
        co_return;
      }
      parser.body_limit(body_cap);
      // The bytes this body may take, held against the bound on all bodies
      // in flight until the answer is sent.
      Budget::Share share;
      if (has_body) {
        const size_t need = announced ? static_cast<size_t>(*announced) : body_cap;
        auto taken = bodies_.Take(need);
        if (!taken) {
          const bool alone = need > bodies_.max();
          Refused(remote, req, alone ? "body too large" : "bodies in flight");
          const Response no = alone ? ErrorResponse(413, "request body too large")
                                    : BusyResponse("busy; try again shortly");
          co_await Write(stream, no, false);
          co_return;
        }
        share = std::move(*taken);
      }
      beast::get_lowest_layer(stream).expires_after(body_time);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        Refused(remote, req, "body too large");
        {
          const Response no = ErrorResponse(413, "request body too large");
          co_await Write(stream, no, false);
        }
        co_return;
      }
      if (ec) {
        if (ec == beast::error::timeout) Refused(remote, req, "body too slow");
        co_return;
      }
      beast::get_lowest_layer(stream).expires_never();
      auto& msg = parser.get();
      req.body = std::move(msg.body());
      const bool keep_alive = msg.keep_alive();

      Response res;
      if (req.path == "/readyz" && req.method == "GET") {
        res = co_await Ready();
      } else {
        auto shared_req = std::make_shared<const Request>(std::move(req));
        std::function<Outcome()> call = [h = handler_, shared_req] { return h->Handle(*shared_req); };
        Outcome failed = ErrorResponse(500, "internal error");
        auto out = co_await OnLane<Outcome>(workers_, std::move(call), std::move(failed));
        if (!out) {
          Refused(remote, *shared_req, "workers busy");
          res = BusyResponse("busy; try again shortly");
        } else if (auto* r = std::get_if<Response>(&*out)) {
          res = std::move(*r);
        } else {
          share.Reset();  // the body is no longer needed while held
          Hold hold = std::get<Hold>(std::move(*out));
          res = co_await Held(std::move(hold));
        }
      }
      share.Reset();
      if (!co_await Write(stream, res, keep_alive) || !keep_alive) co_return;
    }
  }

  asio::awaitable<Response> Ready() {
    if (!opts_.ready) co_return TextResponse(200, "ready\n");
    std::function<base::Error()> probe = opts_.ready;
    base::Error failed = base::Error::New("readiness check failed");
    auto err = co_await OnLane<base::Error>(workers_, std::move(probe), std::move(failed));
    if (!err) co_return BusyResponse("busy; try again shortly");
    const bool ready = err->ok();
    // One line per change, not one per probe.
    if (ready_.exchange(ready) != ready) {
      if (ready) {
        log::Info("ready");
      } else {
        log::Error("not_ready", {{"reason", err->message()}});
      }
    }
    if (!ready) co_return TextResponse(503, "not ready\n");
    co_return TextResponse(200, "ready\n");
  }

  static Response TextResponse(int status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
  }

  // Waits until the hold's check answers: at every wake-up of the agent's
  // waiter and, finally, at the deadline. The check runs on the check lane;
  // when its queue is full a wake-up is retried shortly, and the final
  // check answers 503.
  asio::awaitable<Response> Held(Hold hold) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    std::weak_ptr<asio::steady_timer> weak = timer;
    auto check = std::make_shared<std::function<std::optional<Response>(bool)>>(std::move(hold.check));
    for (;;) {
      WaiterGuard guard{hub_, hub_->Register(hold.agent_id, [ex, weak] {
                          asio::post(ex, [weak] {
                            if (auto t = weak.lock()) t->cancel();
                          });
                        })};
      const bool final = base::Clock::now() >= hold.deadline;
      std::function<std::optional<Response>()> run = [check, final] { return (*check)(final); };
      std::optional<Response> failed = ErrorResponse(500, "internal error");
      auto r = co_await OnLane<std::optional<Response>>(checks_, std::move(run), std::move(failed));
      base::Clock::time_point wake_at = hold.deadline;
      if (r) {
        if (*r) co_return std::move(**r);
        if (final) co_return ErrorResponse(500, "held request gave no answer");
      } else {
        if (final) co_return BusyResponse("busy; try again shortly");
        wake_at = std::min(hold.deadline, base::Clock::now() + std::chrono::milliseconds(200));
      }
      if (!guard.w->Fired() || !r) {
        timer->expires_at(wake_at);
        error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  template <class Stream>
  asio::awaitable<bool> Write(Stream& stream, const Response& r, bool keep_alive) {
    if (r.shared_body) {
      const bool written = co_await WriteShared(stream, r, keep_alive);
      co_return written;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    SetHeaders(res, r, keep_alive);
    res.body() = r.body;
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(opts_.limits.body_timeout);
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Streams a shared body from its one copy, within the bound on
  // downloads at once.
  template <class Stream>
  asio::awaitable<bool> WriteShared(Stream& stream, const Response& r, bool keep_alive) {
    auto slot = downloads_.Take(1);
    if (!slot) {
      log::Warn("download_refused", {{"reason", "downloads at once"}});
      const Response busy = BusyResponse("too many downloads; try again shortly", 5);
      const bool written = co_await Write(stream, busy, keep_alive);
      co_return written;
    }
    const std::shared_ptr<const std::string> body = r.shared_body;  // kept while sent
    http::response<http::span_body<const char>> res{static_cast<http::status>(r.status), 11};
    SetHeaders(res, r, keep_alive);
    res.body() = http::span_body<const char>::value_type(body->data(), body->size());
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(opts_.limits.upload_timeout);
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  template <class Message>
  static void SetHeaders(Message& res, const Response& r, bool keep_alive) {
    res.set(http::field::server, "cabinet");
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(keep_alive);
  }

  const ServerOptions opts_;
  const std::shared_ptr<Handler> handler_;
  Hub* const hub_;
  // Declared before the I/O context, so they outlive the connection
  // coroutines it destroys (their slots and waiters refer to them).
  ConnectionTable conns_;
  Budget bodies_;
  Budget downloads_;
  bool plain_ = true;
  std::mutex tls_mu_;
  std::shared_ptr<ssl::context> tls_;  // Guarded by tls_mu_.
  std::atomic<bool> ready_{true};
  bool accept_paused_ = false;  // the accept coroutine's own
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  tcp::acceptor acceptor_;
  asio::signal_set hangup_;
  uint16_t port_ = 0;
  std::vector<std::jthread> threads_;
  // After the I/O context: stopped (and their waiting jobs, which hold
  // coroutines of the context, dropped) before it goes.
  WorkerLane workers_;
  WorkerLane checks_;
  std::once_flag stopped_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& opts,
                                                    std::shared_ptr<Handler> handler, Hub* hub) {
  auto s = std::make_unique<ServerImpl>(opts, std::move(handler), hub);
  if (base::Error err = s->Init(); !err.ok()) return err;
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace kestrom::cabinet
