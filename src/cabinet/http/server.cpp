// The Beast server. Each connection runs as one coroutine on its own
// strand; everything it does (reads, the handler, a held heartbeat's
// timer, writes) happens there in order, so a connection needs no lock.
#include <utility>  // before Boost.Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/http/server.h"

namespace kestrom::cabinet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Counts connections per address and in all; a Slot gives its place back
// when destroyed.
class ConnectionTable {
 public:
  class Slot {
   public:
    Slot(ConnectionTable* t, std::string addr) : t_(t), addr_(std::move(addr)) {}
    Slot(Slot&& o) noexcept : t_(std::exchange(o.t_, nullptr)), addr_(std::move(o.addr_)) {}
    Slot(const Slot&) = delete;
    ~Slot() {
      if (t_ != nullptr) t_->Release(addr_);
    }

   private:
    ConnectionTable* t_;
    std::string addr_;
  };

  ConnectionTable(size_t per_address, size_t total) : per_address_(per_address), max_(total) {}

  std::optional<Slot> Take(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t& n = per_[addr];
    if (n >= per_address_ || total_ >= max_) {
      if (n == 0) per_.erase(addr);
      return std::nullopt;
    }
    ++n;
    ++total_;
    return Slot(this, addr);
  }
  size_t Total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

 private:
  void Release(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = per_.find(addr);
    if (it != per_.end() && --it->second == 0) per_.erase(it);
    --total_;
  }

  const size_t per_address_;
  const size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> per_;  // Guarded by mu_.
  size_t total_ = 0;                   // Guarded by mu_.
};

// Removes a hub waiter when the coroutine leaves its scope, also when the
// server is torn down with the request held.
struct WaiterGuard {
  Hub* hub;
  std::shared_ptr<Hub::Waiter> w;
  ~WaiterGuard() {
    if (w) hub->Unregister(w);
  }
};

class ServerImpl : public Server {
 public:
  ServerImpl(const ServerOptions& opts, std::shared_ptr<Handler> handler, Hub* hub)
      : opts_(opts),
        handler_(std::move(handler)),
        hub_(hub),
        conns_(opts.limits.per_address, opts.limits.max_connections),
        acceptor_(ioc_) {}

  ~ServerImpl() override { Stop(); }

  base::Error Init() {
    error_code ec;
    auto addr = asio::ip::make_address(opts_.listen_host, ec);
    if (ec) return base::Errorf("listen address %q: %s", opts_.listen_host, ec.message());
    const bool plain = opts_.cert_file.empty() && opts_.key_file.empty();
    if (plain && !addr.is_loopback()) {
      return base::Errorf("plain HTTP is served only on a loopback address, not %s",
                          opts_.listen_host);
    }
    if (!plain) {
      tls_.emplace(ssl::context::tls_server);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      tls_->use_certificate_chain_file(opts_.cert_file, ec);
      if (ec) return base::Errorf("certificate %s: %s", opts_.cert_file, ec.message());
      tls_->use_private_key_file(opts_.key_file, ssl::context::pem, ec);
      if (ec) return base::Errorf("private key %s: %s", opts_.key_file, ec.message());
    }
    tcp::endpoint ep(addr, opts_.listen_port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Errorf("listen on %s:%d: %s", opts_.listen_host, opts_.listen_port, ec.message());
    port_ = acceptor_.local_endpoint().port();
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
      });
      ioc_.stop();
      threads_.clear();  // joins
    });
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        continue;  // a failed accept (out of descriptors) ends only that connection
      }
      std::string remote = sock.remote_endpoint(ec).address().to_string();
      std::optional<ConnectionTable::Slot> slot = conns_.Take(remote);
      if (!slot) {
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
      if (!tls_) {
        co_await Serve(stream, remote);
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls_);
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

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, const std::string& remote) {
    const Limits& lim = opts_.limits;
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(lim.max_header_bytes));
      // The body cap is set once the header is read (the handler may widen
      // it for this request); the announced length is checked against it
      // before any of the body is read.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec;
      // The first request must come within the header deadline; later
      // ones on a kept-alive connection within the idle time.
      beast::get_lowest_layer(stream).expires_after(first ? lim.header_timeout : lim.idle_timeout);
      co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      // An announced body past the cap is refused as soon as the header
      // says so, before any of it is read.
      if (ec == http::error::body_limit) {
        co_await Write(stream, ErrorResponse(413, "request body too large"), false);
        co_return;
      }
      if (ec == http::error::header_limit) {
        co_await Write(stream, ErrorResponse(431, "request header too large"), false);
        co_return;
      }
      if (ec) co_return;
      first = false;
      // The handler may allow this one request a larger body (an
      // authenticated upload), with time to match.
      size_t body_cap = lim.max_body_bytes;
      base::Duration body_time = lim.body_timeout;
      {
        auto& head = parser.get();
        Request probe;
        probe.method = std::string(head.method_string());
        std::string_view target(head.target().data(), head.target().size());
        const size_t q = target.find('?');
        probe.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) probe.query = std::string(target.substr(q + 1));
        for (const auto& f : head) probe.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        probe.remote = remote;
        if (const size_t wider = handler_->BodyLimit(probe); wider > body_cap) {
          body_cap = wider;
          body_time = lim.upload_timeout;
        }
        parser.body_limit(body_cap);
      }
      if (const auto& len = parser.content_length(); len && *len > body_cap) {
        co_await Write(stream, ErrorResponse(413, "request body too large"), false);
        co_return;
      }
      beast::get_lowest_layer(stream).expires_after(body_time);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await Write(stream, ErrorResponse(413, "request body too large"), false);
        co_return;
      }
      if (ec) co_return;
      beast::get_lowest_layer(stream).expires_never();

      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      std::string_view target(msg.target().data(), msg.target().size());
      if (size_t q = target.find('?'); q != std::string_view::npos) {
        req.path = std::string(target.substr(0, q));
        req.query = std::string(target.substr(q + 1));
      } else {
        req.path = std::string(target);
      }
      for (const auto& f : msg) {
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      req.body = std::move(msg.body());
      req.remote = remote;
      const bool keep_alive = msg.keep_alive();

      Outcome out = handler_->Handle(req);
      Response res;
      if (auto* r = std::get_if<Response>(&out)) {
        res = std::move(*r);
      } else {
        res = co_await Held(std::get<Hold>(out));
      }
      if (!co_await Write(stream, res, keep_alive) || !keep_alive) co_return;
    }
  }

  // Waits until the hold's check answers: at every wake-up of the agent's
  // waiter and, finally, at the deadline.
  asio::awaitable<Response> Held(Hold hold) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    std::weak_ptr<asio::steady_timer> weak = timer;
    for (;;) {
      WaiterGuard guard{hub_, hub_->Register(hold.agent_id, [ex, weak] {
                          asio::post(ex, [weak] {
                            if (auto t = weak.lock()) t->cancel();
                          });
                        })};
      const bool final = base::Clock::now() >= hold.deadline;
      std::optional<Response> r = hold.check(final);
      if (r) co_return std::move(*r);
      if (final) co_return ErrorResponse(500, "held request gave no answer");
      if (!guard.w->Fired()) {
        timer->expires_at(hold.deadline);
        error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  template <class Stream>
  asio::awaitable<bool> Write(Stream& stream, const Response& r, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::server, "cabinet");
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(keep_alive);
    res.body() = r.body;
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(opts_.limits.body_timeout);
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  const ServerOptions opts_;
  const std::shared_ptr<Handler> handler_;
  Hub* const hub_;
  // Declared before the I/O context, so they outlive the connection
  // coroutines it destroys (their slots and waiters refer to them).
  ConnectionTable conns_;
  std::optional<ssl::context> tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::jthread> threads_;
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
