// The service's side of the control pipe: the Handler interface the
// service implements, and the Server that accepts connections, checks every
// request (who is calling, which command, which arguments) and only then
// calls the handler.
//
// Access: every request's caller is identified from the operating system
// (on Windows from its token, by impersonation and revert). The read
// commands ("status", "get_settings", "get_policy") are open to every local
// user that may open the pipe; the commands that change state need an
// administrator (a UAC-filtered token counts); an "enroll" that names a
// server needs LocalSystem or an elevated administrator. A refused or
// unidentifiable caller is answered {"ok":false,"error":"access denied"}.
//
// Limits: any local user can open connections, so the server serves at most
// ServerOptions::max_connections at once, and a connection that does not
// deliver a complete request within ServerOptions::request_timeout of the
// server starting to wait for it is closed. When every place is taken, the
// connection that has waited longest for its request is closed to make room
// for the new one (clients that send their request at once, as Client
// does, are served even while others hold idle connections); when every
// connection is busy in the handler, new clients wait.
//
// Thread-safety: Serve runs one task per connection, so handler operations
// are called concurrently from several threads and must be safe for that;
// requests on one connection are handled strictly in order. No lock of the
// server is held while the handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "ipc/records.h"
#include "platform/pipe/pipe.h"

namespace kestrom::ipc {

// What the service does for each command. The server has already checked
// the caller and the arguments (see the command table in server.cpp). An
// error's text goes back to the client unchanged.
class Handler {
 public:
  virtual ~Handler() = default;

  virtual ipc::Status Status() = 0;
  virtual ipc::Settings Settings() = 0;
  virtual PolicyView GetPolicy() = 0;
  virtual base::Error SetPolicy(const PolicyEdit& edit) = 0;
  // `key` is one of the writable settings.
  virtual base::Error SetSetting(const std::string& key, const std::string& value) = 0;
  // 0 <= minutes <= 1440; 0 pauses until resumed.
  virtual base::Error Pause(int64_t minutes) = 0;
  virtual base::Error Resume() = 0;
  // `ip` is a trimmed IPv4 or IPv6 address.
  virtual base::Error ProtectIP(const std::string& ip) = 0;
  // `token` is trimmed and not empty; `server` is trimmed, empty for the
  // default control plane.
  virtual base::Result<EnrollResult> Enroll(const std::string& token, const std::string& server) = 0;
  virtual base::Error Disconnect() = 0;
  virtual base::Error ApplyUpdate() = 0;
};

// Creates the service's pipe (options.name empty: the default name) with
// its access rules; fails when another server already owns the name.
base::Result<std::unique_ptr<platform::PipeListener>> Listen(
    const platform::PipeOptions& options = {});

struct ServerOptions {
  // The most connections served at once (at least 1).
  size_t max_connections = 32;
  // How long a connection may take to deliver each complete request.
  base::Duration request_timeout = std::chrono::seconds(5);
  // How long ListenAndServe waits before it tries again to create the pipe.
  base::Duration listen_retry = std::chrono::seconds(5);
};

// Reads the tier of the caller on `conn`. Replaceable for tests.
using IdentifyFunc = std::function<base::Result<platform::CallerTier>(platform::PipeConn& conn)>;

// Encodes a result record as a success response carrying it as data, or
// {"ok":false,"error":"encode error"} when it cannot be encoded.
template <typename T>
Response okData(const T& value) {
  try {
    return Response{true, "", ToJson(value)};
  } catch (...) {
    return Response{false, "encode error", std::nullopt};
  }
}

// The least tier that may run `command` with these arguments: the user tier
// for the named read commands only, the elevated tier for an "enroll" that
// names a server, the administrator tier for everything else (unknown
// commands included), so a command added later is closed until it is named
// as a read command.
platform::CallerTier RequiredTier(std::string_view command, const Json* args);

// The names of every command the server carries out, in table order.
std::vector<std::string_view> DispatchedCommands();

class Server {
 public:
  // `h` must outlive Serve. `logf` receives ListenAndServe's lines; Serve
  // itself writes none. Without `identify` the caller's tier is read from
  // the connection (PipeConn::PeerTier).
  Server(Handler& h, base::Logf logf, IdentifyFunc identify = {}, ServerOptions options = {});

  // Accepts and serves connections until `ctx` ends (then returns "no
  // error") or accepting fails (returns that error). Closes the listener
  // on return, ends every connection and waits for their tasks, so no
  // handler call is running once Serve has returned.
  base::Error Serve(const base::Context& ctx, platform::PipeListener& listener);

  // What the service calls: creates the pipe (Listen with `options`) and
  // serves it until `ctx` ends. While the pipe cannot be created (another
  // process holds the name, for instance one that took it while the service
  // was stopped) it logs "pipe: cannot listen: <error>; retrying every <n> s"
  // once and tries again every listen_retry; once it listens after such a
  // failure it logs "pipe: listening". When serving fails it logs
  // "pipe: serving stopped: <error>" and starts over after listen_retry.
  // Returns when `ctx` ends, with every connection task finished.
  void ListenAndServe(const base::Context& ctx, const platform::PipeOptions& options = {});

  // Serves one connection until the client leaves, sends something that is
  // not a valid request (closed without an answer), a write fails, or
  // `ctx` ends.
  void handleConn(const base::Context& ctx, platform::PipeConn& conn);

  // Answers one request from a caller of `tier`: access check, command
  // table, argument checks in order, then the handler.
  Response dispatch(const std::string& command, const Json* args, platform::CallerTier tier);

 private:
  // handleConn, telling `waiting` true when it starts waiting for a request
  // and false when one has arrived.
  void serveConn(const base::Context& ctx, platform::PipeConn& conn,
                 const std::function<void(bool)>& waiting);

  Handler& h_;
  base::Logf logf_;
  IdentifyFunc identify_;
  const ServerOptions options_;
};

}  // namespace kestrom::ipc
