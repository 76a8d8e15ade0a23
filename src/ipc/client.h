// The user-session side of the control pipe, used by the tray and the app
// window. Every call opens its own connection (giving up after 2 s, retried
// every 10 ms while all pipe instances are busy), sends one request, reads
// one response and closes the connection.
//
// Before sending anything the client checks that the server process runs as
// the service's account (LocalSystem; root for the POSIX stand-in): while
// the service is stopped any user could create the pipe and would otherwise
// receive enrollment tokens and protect-my-address requests. A server that
// fails the check gets nothing and the call fails with the check's error.
//
// Errors: a connect, check, write, read or decoding failure is the call's error
// (the callers show "service unreachable"); a refusal by the service is an
// error whose text is exactly the service's "error" text. There is no time
// limit once connected: a slow operation (an enrollment) keeps the caller
// waiting.
//
// Thread-safety: the client keeps no state between calls; calls from
// several threads are independent connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "ipc/records.h"
#include "platform/pipe.h"

namespace kestrom::ipc {

class Client {
 public:
  // `pipe_name` is empty for the service's pipe; `server_identity` is the
  // identity the server must run as (platform::kServiceIdentity unless a
  // test runs the server itself, then platform::ProcessIdentity()).
  explicit Client(std::string pipe_name = "",
                  std::string server_identity = platform::kServiceIdentity)
      : pipe_name_(std::move(pipe_name)), server_identity_(std::move(server_identity)) {}

  // The typed reads return the decoded record; if "data" does not decode
  // cleanly they return the decoding error (what could be read is lost).
  base::Result<Status> GetStatus() const;
  base::Result<Settings> GetSettings() const;
  base::Result<PolicyView> GetPolicy() const;
  base::Result<EnrollResult> Enroll(const std::string& token, const std::string& server) const;

  base::Error Pause(int64_t minutes) const;
  base::Error Resume() const;
  base::Error ProtectIP(const std::string& ip) const;
  base::Error SetSetting(const std::string& key, const std::string& value) const;
  base::Error SetPolicy(const PolicyEdit& edit) const;
  base::Error Disconnect() const;
  base::Error ApplyUpdate() const;

 private:
  // One request on a connection of its own; the response's data on
  // success (null when there is none).
  base::Result<Json> call(const std::string& command, const std::optional<Json>& args) const;
  base::Error simpleCall(const std::string& command, const std::optional<Json>& args) const;

  std::string pipe_name_;
  std::string server_identity_;
};

}  // namespace kestrom::ipc
