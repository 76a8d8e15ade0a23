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
// Errors: a connect, check, write or read failure, or an answer that is not
// a response, is the call's error (the callers show "service unreachable");
// a refusal by the service is an error whose text is exactly the service's
// "error" text. When the service answered ok but its "data" decodes only in
// part (a field of the wrong type, say), a typed read returns what did
// decode together with the decoding error (IsDecodeError), so a caller can
// still show the fields it got.
//
// Every call has a deadline (ResponseDeadline: 10 s for the reads, longer
// for enrollment and update, which wait for the control plane), so a
// service that accepts and never answers cannot hold a tray or a window;
// the call then fails with the context's deadline error. A context given
// to the constructor ends every call at once when it is cancelled.
//
// Thread-safety: the client keeps no state between calls; calls from
// several threads are independent connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/records.h"
#include "platform/pipe/pipe.h"

namespace kestrom::ipc {

// The detail of a typed read's error when the service answered but its
// "data" did not decode cleanly.
struct DecodeFailure {};

// True when `err` says the service answered but its data decoded only in part.
bool IsDecodeError(const base::Error& err);

// What a typed read returns: the record as far as it was decoded (all zero
// values when nothing was received) and the call's error, if any.
template <typename T>
class [[nodiscard]] Answer {
 public:
  Answer(T value, base::Error error) : value_(std::move(value)), error_(std::move(error)) {}
  Answer(base::Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  // No error at all.
  bool ok() const { return error_.ok(); }
  // The service answered: ok, or an error for which IsDecodeError holds.
  bool answered() const { return ok() || IsDecodeError(error_); }
  const base::Error& error() const { return error_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  const T* operator->() const { return &value_; }
  const T& operator*() const& { return value_; }

  // The strict view: the record only when nothing failed.
  operator base::Result<T>() const& {  // NOLINT: implicit by design
    if (!ok()) return error_;
    return value_;
  }

 private:
  T value_{};
  base::Error error_;
};

class Client {
 public:
  // `pipe_name` is empty for the service's pipe; `server_identity` is the
  // identity the server must run as (platform::kServiceIdentity unless a
  // test runs the server itself, then platform::ProcessIdentity()).
  explicit Client(std::string pipe_name = "",
                  std::string server_identity = platform::kServiceIdentity,
                  base::Context ctx = base::Context())
      : pipe_name_(std::move(pipe_name)),
        server_identity_(std::move(server_identity)),
        ctx_(std::move(ctx)) {}

  // The typed reads: the decoded record, or as much of it as decoded
  // together with the decoding error (see Answer).
  Answer<Status> GetStatus() const;
  Answer<Settings> GetSettings() const;
  Answer<PolicyView> GetPolicy() const;
  Answer<EnrollResult> Enroll(const std::string& token, const std::string& server) const;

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
  base::Context ctx_;
};

// How long a call of `command` may take from connecting to the last byte of
// the answer: kept below the page's own time limits for the same calls.
base::Duration ResponseDeadline(const std::string& command);

}  // namespace kestrom::ipc
