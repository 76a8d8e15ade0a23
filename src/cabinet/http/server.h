// The cabinet's HTTP(S) server on Boost.Beast.
//
// Asynchronous throughout: a few network threads run every connection as
// a coroutine, and a held heartbeat is a timer on its connection's strand,
// woken through the hub, so ten thousand waiting agents cost sockets and
// memory, not threads.
//
// The network threads never wait on the store: they parse, route and
// answer. The handler (Handle, BodyLimit) runs on a bounded pool of
// worker threads and a held request's check on a second one, so a slow
// upload or a slow database cannot stall /healthz or the timers of held
// heartbeats; a request that finds its pool's queue full is answered 503
// with Retry-After. The server answers GET /healthz itself (the process
// is alive) and GET /readyz through ServerOptions.ready (on a worker).
//
// Limits against hostile peers:
//   - a deadline for the TLS handshake and the request header
//     (Limits.header_timeout) and one for the body (Limits.body_timeout);
//   - a header cap (431) and a body cap chosen from the method and path as
//     soon as the header is read (BodyCap; 413 past it, before any of the
//     body is read); the handler may widen it for one request after seeing
//     its header (Handler::BodyLimit), as for an agent's event upload or an
//     administrator's release upload;
//   - one bound on the bytes of all bodies being received at once
//     (Limits.max_body_in_flight): a body that would pass it is answered
//     503 with Retry-After (413 when it alone is larger);
//   - only `chunked` as Transfer-Encoding (anything else 501, a repeated
//     header 400; the connection is closed), so no framing is ever guessed;
//   - at most Limits.per_address connections per LimitKey (an IPv4
//     address, an IPv6 /64) and Limits.max_connections in all (further
//     ones are closed at once); idle keep-alive connections are closed
//     after Limits.idle_timeout;
//   - at most Limits.max_downloads shared-body answers (published builds)
//     being sent at once, each streamed from the one shared copy;
//   - out of descriptors, the accept loop backs off (up to
//     Limits.accept_backoff_max) instead of spinning, and the open
//     connections are served meanwhile.
// Every refusal is logged (cabinet/log) with the peer and the reason.
//
// TLS: with a certificate and key the server speaks only HTTPS (TLS 1.2
// with ECDHE and AEAD ciphers only, TLS 1.3 as OpenSSL offers it);
// without (plain) it must listen on a loopback address. ReloadTLS (and
// SIGHUP, with ServerOptions.reload_on_hangup) reads the files again; new
// connections get the new certificate, open ones (held heartbeats) go on.
//
// Thread-safety: Start once, then Stop and ReloadTLS from any thread; the
// destructor stops and joins. Stop waits for the handler calls running
// on the workers to return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cabinet/http/types.h"
#include "cabinet/hub/hub.h"

namespace kestrom::cabinet {

struct Limits {
  base::Duration header_timeout = std::chrono::seconds(10);
  base::Duration body_timeout = std::chrono::seconds(30);
  base::Duration idle_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 16 * 1024;
  // Body caps by path (BodyCap): enrollment, the panel's API, the agents'
  // "/v1/" calls, and everything else.
  size_t enroll_body_bytes = 16 * 1024;
  size_t panel_body_bytes = 256 * 1024;
  size_t agent_body_bytes = 1024 * 1024;
  size_t other_body_bytes = 16 * 1024;
  // The bytes of all request bodies being received at once.
  size_t max_body_in_flight = 256u * 1024 * 1024;
  // The body deadline of a request its handler allowed a larger body
  // (Handler::BodyLimit), and the send deadline of a shared body.
  base::Duration upload_timeout = std::chrono::minutes(10);
  size_t per_address = 64;
  size_t max_connections = 50000;
  // Handler calls: threads and the requests that may wait for one.
  int workers = 8;
  size_t worker_queue = 512;
  // Held requests' checks: threads and the checks that may wait.
  int check_workers = 4;
  size_t check_queue = 20000;
  // Shared-body answers (published builds) being sent at once.
  size_t max_downloads = 64;
  // The longest pause of the accept loop when out of descriptors.
  base::Duration accept_backoff_max = std::chrono::seconds(1);
};

// The body cap of a request by its method and path, before any handler
// has seen it.
size_t BodyCap(const Limits& limits, std::string_view method, std::string_view path);

struct ServerOptions {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 8443;  // 0: chosen by the system
  // PEM files; both empty: plain HTTP (loopback only).
  std::string cert_file;
  std::string key_file;
  Limits limits;
  int threads = 2;
  // Readiness for GET /readyz (run on a worker): ok, or why this node
  // must not be sent traffic (store unreachable, migrations pending). The
  // reason is logged, never sent. Absent: ready.
  std::function<base::Error()> ready;
  // SIGHUP reloads the certificate and key (one server per process).
  bool reload_on_hangup = false;
};

class Server {
 public:
  // Binds and starts serving. Errors: bad address, address in use, a plain
  // listener on a non-loopback address, unreadable certificate or key.
  static base::Result<std::unique_ptr<Server>> Start(const ServerOptions& opts,
                                                     std::shared_ptr<Handler> handler, Hub* hub);
  virtual ~Server() = default;
  // The port actually bound.
  virtual uint16_t port() const = 0;
  virtual void Stop() = 0;
  // Connections open now.
  virtual size_t Connections() const = 0;
  // Reads the certificate and key files again for new connections; on an
  // error the old ones stay in use. Logged either way.
  virtual base::Error ReloadTLS() = 0;
};

}  // namespace kestrom::cabinet
