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
// Thread-safety: Serve runs one task per connection, so handler operations
// are called concurrently from several threads and must be safe for that;
// requests on one connection are handled strictly in order. No lock of the
// server is held while the handler runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "ipc/records.h"
#include "platform/pipe.h"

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

// The least tier that may run `command` with these arguments; commands
// outside the table need none (they are refused as unknown anyway).
platform::CallerTier RequiredTier(std::string_view command, const Json* args);

class Server {
 public:
  // `h` must outlive Serve. `logf` is kept for the service's use; the
  // server writes no lines itself. Without `identify` the caller's tier is
  // read from the connection (PipeConn::PeerTier).
  Server(Handler& h, base::Logf logf, IdentifyFunc identify = {});

  // Accepts and serves connections until `ctx` ends (then returns "no
  // error") or accepting fails (returns that error). Closes the listener
  // on return, ends every connection and waits for their tasks, so no
  // handler call is running once Serve has returned.
  base::Error Serve(const base::Context& ctx, platform::PipeListener& listener);

  // Serves one connection until the client leaves, sends something that is
  // not a valid request (closed without an answer), a write fails, or
  // `ctx` ends.
  void handleConn(const base::Context& ctx, platform::PipeConn& conn);

  // Answers one request from a caller of `tier`: access check, command
  // table, argument checks in order, then the handler.
  Response dispatch(const std::string& command, const Json* args, platform::CallerTier tier);

 private:
  Handler& h_;
  base::Logf logf_;
  IdentifyFunc identify_;
};

}  // namespace kestrom::ipc
