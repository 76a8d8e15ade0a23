// The cabinet's HTTP(S) server on Boost.Beast.
//
// Asynchronous throughout: a few threads run every connection as a
// coroutine, and a held heartbeat is a timer on its connection's strand,
// woken through the hub, so ten thousand waiting agents cost sockets and
// memory, not threads.
//
// Limits against hostile peers: a deadline for the TLS handshake and the
// request header (Limits.header_timeout) and one for the body
// (Limits.body_timeout), so slow clients are cut; header and body size
// caps (413 past them; a handler may widen the body cap of one request
// after seeing its header, as for an operator's authenticated upload); at
// most Limits.per_address connections from one address and
// Limits.max_connections in all (further ones are closed at
// once); idle keep-alive connections are closed after Limits.idle_timeout.
//
// TLS: with a certificate and key the server speaks only HTTPS; without
// (plain) it must listen on a loopback address.
//
// Thread-safety: Start once, then Stop from any thread; the destructor
// stops and joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
  size_t max_body_bytes = 8 * 1024 * 1024;
  // The body deadline of a request its handler allowed a larger body
  // (Handler::BodyLimit).
  base::Duration upload_timeout = std::chrono::minutes(10);
  size_t per_address = 64;
  size_t max_connections = 50000;
};

struct ServerOptions {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 8443;  // 0: chosen by the system
  // PEM files; both empty: plain HTTP (loopback only).
  std::string cert_file;
  std::string key_file;
  Limits limits;
  int threads = 2;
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
};

}  // namespace kestrom::cabinet
