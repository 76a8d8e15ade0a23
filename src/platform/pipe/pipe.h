// The local control pipe between the service and the programs in users'
// sessions: a listener that hands out one connection per client, the
// client's dial, and the caller's access tier read from the operating
// system.
//
// Windows: the named pipe \\.\pipe\brakmor in message mode with 32 KiB
// buffers, created with a security descriptor that lets LocalSystem and
// Administrators do anything, lets interactive users read and write but not
// create instances, and denies network logons; remote clients are rejected
// and the first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so
// listening fails when another process already owns the name. One instance
// waits for a client at any time; as soon as it is taken the next one is
// created, so clients are served concurrently. Clients open the pipe with
// identification-level impersonation only. The caller's tier comes from
// its token (impersonate, read the token, revert).
//
// POSIX stand-in: a Unix-domain stream socket (default /run/brakmor.sock,
// mode 0666) with the same contract; the tier comes from SO_PEERCRED: root
// is the top tier, members of a configurable admin group the middle tier,
// everybody else the lowest.
//
// Thread-safety: a listener's Accept runs on one thread at a time; Close
// may be called from any thread and wakes a waiting Accept. On a
// connection one thread may read while another writes (no two reads or two
// writes at once); destroying it closes it.
// Every wait takes a Context and ends with the context's error when the
// context ends first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrom::platform {

// "\\.\pipe\brakmor" on Windows, "/run/brakmor.sock" elsewhere.
extern const char* const kDefaultPipeName;

// The identity the service runs as, in the form ServerIdentity gives:
// LocalSystem's SID "S-1-5-18" on Windows, uid "0" (root) elsewhere.
extern const char* const kServiceIdentity;

// This process's own identity in the same form (its token's user SID, or
// its effective uid), for tests that run a server themselves.
base::Result<std::string> ProcessIdentity();

// What the operating system says about the process at the other end.
enum class CallerTier {
  // Any other local (interactive) user.
  kUser = 0,
  // A member of Administrators whose token may be UAC-filtered (POSIX: a
  // member of the admin group).
  kAdministrator = 1,
  // LocalSystem or an administrator with an elevated token (POSIX: root).
  kElevated = 2,
};

// "user", "administrator", "elevated".
constexpr std::string_view CallerTierName(CallerTier tier) {
  switch (tier) {
    case CallerTier::kUser: return "user";
    case CallerTier::kAdministrator: return "administrator";
    case CallerTier::kElevated: return "elevated";
  }
  return "user";
}

// This process's own tier, read from its token (Windows) or its user and
// groups (POSIX, with the default admin group) the way the service reads a
// client's: what the service will let this process do.
base::Result<CallerTier> ProcessTier();

struct PipeOptions {
  // The pipe name (Windows) or socket path (POSIX); empty for the default.
  std::string name;
  // POSIX only: the group, by name or numeric id, whose members are
  // kAdministrator. Empty or unknown: no middle tier.
  std::string admin_group = "brakmor-admin";
};

class PipeConn {
 public:
  virtual ~PipeConn() = default;

  // Reads what is available, at most `n` (> 0) bytes, waiting for at least
  // one. Returns 0 at the end of the stream (the peer closed or
  // disconnected), an error on a failure, the context's error when `ctx`
  // ends first (the connection is unusable afterwards).
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;

  // Sends all of `data` as one message (one write). Fails when the peer has
  // gone or `ctx` ends first.
  virtual base::Error Write(const base::Context& ctx, std::string_view data) = 0;

  // Client side only: checks that the server process runs as `expected`
  // (kServiceIdentity, or a value of ProcessIdentity). A client calls it
  // before it sends anything, so a process that took the pipe's name while
  // the service was stopped never receives a request. Windows: the user
  // SID of the process GetNamedPipeServerProcessId names, read from its
  // token; when that process may not be opened (an ordinary user may not
  // open a LocalSystem process), the owner of the pipe object instead,
  // which must be `expected` or, for the service, SYSTEM or Administrators
  // (owners nobody else can give an object). POSIX: the uid the server had
  // when it listened (SO_PEERCRED). Errors: "pipe server runs as <id>, not
  // as <expected>", or why the identity could not be read.
  virtual base::Error CheckServer(const std::string& expected) {
    (void)expected;
    return base::Error::New("pipe server identity: not a pipe client connection");
  }

  // Server side only: the tier of the connected client, read afresh from
  // the operating system. An error when the identity cannot be read (on
  // Windows the client must have written something first).
  virtual base::Result<CallerTier> PeerTier() = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;

  // Waits for the next client. Fails with the context's error when `ctx`
  // ends, with "pipe listener closed" after Close, or with the system's
  // error.
  virtual base::Result<std::unique_ptr<PipeConn>> Accept(const base::Context& ctx) = 0;

  // Stops listening and wakes Accept. Safe from any thread, idempotent.
  virtual void Close() = 0;
};

// Creates the pipe. Fails when the name is taken by another server (POSIX:
// another process is listening on the path; a stale socket file is
// replaced, any other kind of file is left alone and refused).
base::Result<std::unique_ptr<PipeListener>> ListenPipe(const PipeOptions& options = {});

// Connects to the pipe `name` (empty for the default). While every
// instance is busy (POSIX: the listen queue is full) the connect is retried
// every 10 ms until `ctx` ends; a missing pipe or a refusal fails at once.
base::Result<std::unique_ptr<PipeConn>> DialPipe(const base::Context& ctx,
                                                 const std::string& name = "");

}  // namespace kestrom::platform
