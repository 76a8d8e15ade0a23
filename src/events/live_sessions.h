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
// Finding a session's 4624 is a query of the Security log, which on a busy
// server holds millions of records: it asks for one record (the newest 4624
// of that logon session of type 10 or 7), written no earlier than the
// session's logon time less kLogonRecordSlack, and it runs on the guard's
// own task, never on the caller's (the caller is the event reader about to
// write a ban). Query answers at once from what is known and queues the
// logon sessions not looked up yet; when a look-up finds an address the
// `on_found` callback runs on the guard's task, so the caller can rewrite
// its rules without waiting for its next turn. Each logon session is looked
// up once: its address, or that it has none, is kept while the session
// lives (a logon session's address never changes); a look-up that fails is
// tried again at the next Query.
//
// Thread-safety: Query and WaitIdle may be called from any thread; the
// state is kept under one lock. The destructor ends the task and waits for
// it (a look-up in progress finishes first).
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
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

// How much earlier than the session's logon time its 4624 may be written.
inline constexpr int64_t kLogonRecordSlack = 300;

// The XPath query for the remote logon records (4624, type 10 or 7) of one
// logon session, written at or after `since` (Unix seconds; 0: no bound).
std::string LogonQuery(uint64_t logon_id, int64_t since = 0);

// "YYYY-MM-DDTHH:MM:SS.000Z" for Unix seconds, as the Event Log writes
// SystemTime.
std::string EventLogTime(int64_t unix_seconds);

class LiveSessionAddresses {
 public:
  using SessionsFunc = std::function<base::Result<platform::RdpSessions>()>;
  // Told, on the guard's task, that a look-up found a new address; the
  // context ends when the guard is destroyed.
  using FoundFunc = std::function<void(const base::Context&)>;

  // `log` is where the Security channel is read; `sessions` lists the
  // active sessions (normally platform::ActiveRdpSessions).
  LiveSessionAddresses(std::shared_ptr<platform::EventLog> log, SessionsFunc sessions,
                       FoundFunc on_found = {});
  ~LiveSessionAddresses();
  LiveSessionAddresses(const LiveSessionAddresses&) = delete;
  LiveSessionAddresses& operator=(const LiveSessionAddresses&) = delete;

  // The server-side addresses of the protected accounts' active sessions
  // known so far, and the kinds of problem met (one text per kind, no
  // account names or values in it). Never waits for a look-up. An error
  // only when the sessions cannot be listed.
  base::Result<platform::SessionClients> Query(
      const std::vector<std::string>& protected_accounts);

  // Waits until no look-up is queued or running; false when ctx ended
  // first.
  bool WaitIdle(const base::Context& ctx);

 private:
  void run();

  const std::shared_ptr<platform::EventLog> log_;
  const SessionsFunc sessions_;
  const FoundFunc on_found_;
  const std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context());
  std::mutex mu_;
  std::condition_variable cv_;
  // Looked up: the address, or nullopt when the logon has no remote record.
  std::map<uint64_t, std::optional<std::string>> known_;  // Guarded by mu_.
  std::map<uint64_t, int64_t> queued_;      // Guarded by mu_. Logon id -> logon time.
  uint64_t running_ = 0;                    // Guarded by mu_. The logon looked up now.
  bool stop_ = false;                       // Guarded by mu_.
  std::vector<std::string> lookup_problems_;  // Guarded by mu_. Until the next Query.
  std::thread task_;
};

}  // namespace kestrom::events
