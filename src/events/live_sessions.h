// The addresses the live-session guard spares: those of the active Remote
// Desktop sessions of protected accounts, taken from the server's side.
//
// The address an RDP client reports about itself (WTSClientAddress) is the
// client's claim: one low-privilege account with RDP access could report a
// brute-forcing host's address and keep it out of every ban. So the
// address of a session is the source address of the successful logon that
// opened it, read from the Security log (event 4624 with logon type 10,
// remote interactive, or 7, unlock and reconnect), matched by the logon
// session id of the session's user. A session without such a record
// (logged on at the console, or the record is gone) spares nothing.
//
// Only sessions of protected accounts are spared: local administrators and
// the accounts the policy names as always-on (compared without regard to
// ASCII case, with or without the domain). Any other account's session is
// left out, so an ordinary user with RDP access cannot shield an address.
//
// Thread-safety: Query may be called from any thread; the logon addresses
// found are cached under a lock (a logon session's address never changes)
// and forgotten when their session is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/eventlog/event_log.h"
#include "platform/sessions/rdp_clients.h"

namespace kestrom::events {

// A successful logon (Security 4624): its logon session id, logon type and
// source address (canonical; empty when the record has none).
struct LogonRecord {
  uint64_t logon_id = 0;
  int logon_type = 0;
  std::string address;
  bool operator==(const LogonRecord&) const = default;
};

// Reads a rendered 4624 record: "TargetLogonId" (hexadecimal with "0x"),
// "LogonType" (decimal) and "IpAddress" (one address, "-" or empty for
// none). None when the record is not a 4624 or its id or type do not
// parse.
std::optional<LogonRecord> ParseLogonRecord(std::string_view xml);

// The XPath query for the 4624 records of one logon session.
std::string LogonQuery(uint64_t logon_id);

class LiveSessionAddresses {
 public:
  using SessionsFunc = std::function<base::Result<platform::RdpSessions>()>;

  // `log` is where the Security channel is read; `sessions` lists the
  // active sessions (normally platform::ActiveRdpSessions).
  LiveSessionAddresses(std::shared_ptr<platform::EventLog> log, SessionsFunc sessions);

  // The server-side addresses of the protected accounts' active sessions,
  // and the kinds of problem met (one text per kind, no account names or
  // values in it). An error only when the sessions cannot be listed.
  base::Result<platform::SessionClients> Query(
      const std::vector<std::string>& protected_accounts);

 private:
  std::optional<std::string> logonAddress(uint64_t logon_id, std::vector<std::string>& problems);

  const std::shared_ptr<platform::EventLog> log_;
  const SessionsFunc sessions_;
  std::mutex mu_;
  std::map<uint64_t, std::string> addresses_;  // Guarded by mu_.
};

}  // namespace kestrom::events
