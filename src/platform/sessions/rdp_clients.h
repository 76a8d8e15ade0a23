// The active Remote Desktop sessions of this machine, as the live-session
// guard needs them: who is logged on (user, logon session, whether the user
// is a local administrator) and the address the client reported.
//
// The reported address is the client's own claim (WTSClientAddress): any
// signed-in user can report any address, so the guard never takes it; it
// finds the session's address in the server's record of the logon that
// opened it (events/live_sessions.h) and keeps the reported one for the
// log only.
//
// Windows: WTSEnumerateSessionsW; for each session in the WTSActive state
// WTSQueryUserToken (the service runs as LocalSystem) gives the logon
// session id (TokenStatistics.AuthenticationId) and the groups (the local
// Administrators group, enabled or kept for deny only by UAC, makes an
// administrator), WTSQuerySessionInformationW the user, domain, reported
// address and logon time (WTSSessionInfo). wtsapi32 is delay-loaded from the system directory.
// POSIX stand-in: no terminal-services sessions. When the environment
// variable "KESTROM_RDP_SESSIONS" names a file, each non-empty line of it is
// one active session, "<logon id> <user> <admin|user> [<reported address>]
// [logon=<Unix seconds>]" (the logon id in hexadecimal with "0x", as the
// Security log writes it; the last field the session's logon time);
// tests and scripts play sessions starting and ending by rewriting it. A
// missing file is no session.
//
// Thread-safety: thread-safe; each call queries afresh.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

inline constexpr char kRDPSessionsEnv[] = "KESTROM_RDP_SESSIONS";

// Canonical addresses and the problems met while reading them (one text per
// kind, no session ids or values in it, so a caller can log each kind once).
struct SessionClients {
  std::vector<std::string> addresses;  // IPv4, or IPv6 in RFC 5952 form; no repeats
  std::vector<std::string> problems;
};

struct RdpSession {
  uint32_t session_id = 0;
  // The logon session of the session's user (the LUID, high part in the
  // upper 32 bits), as the Security log's TargetLogonId names it; 0 when
  // unknown.
  uint64_t logon_id = 0;
  std::string user;    // the user name, without domain
  std::string domain;  // may be empty
  bool administrator = false;
  // What the client reported, canonical; empty when none. Not trusted.
  std::string reported_address;
  // When the user logged on to the session (Unix seconds; 0 when unknown).
  int64_t logon_time = 0;
  bool operator==(const RdpSession&) const = default;
};

struct RdpSessions {
  std::vector<RdpSession> sessions;  // in session order
  std::vector<std::string> problems;  // as in SessionClients
};

// The active sessions. An error when the sessions cannot be listed at all;
// a session whose user or logon cannot be read is left out and named in
// `problems` (one whose reported address cannot be read stays, without
// one).
base::Result<RdpSessions> ActiveRdpSessions();

// Windows address families of WTS_CLIENT_ADDRESS.
inline constexpr uint32_t kClientAFUnspec = 0;
inline constexpr uint32_t kClientAFInet = 2;
inline constexpr uint32_t kClientAFInet6 = 23;

// Decodes WTS_CLIENT_ADDRESS (family and its 20 address bytes) into
// `out`: AF_INET holds the IPv4 address at bytes 2..5, AF_INET6 the IPv6
// address at bytes 0..15 (as documented for the structure). AF_UNSPEC (no
// address, e.g. the console) leaves `out` unchanged without a problem; any
// other family adds the problem "unknown address family N".
void AddClientAddress(uint32_t family, std::span<const uint8_t> bytes, SessionClients& out);

// The stand-in's file format (see the header comment); session ids count
// from 1 in line order. A line that does not have that form adds the
// problem "a session line is malformed"; a reported address that is not one
// address is left empty.
RdpSessions ParseRdpSessionLines(std::string_view text);

}  // namespace kestrom::platform
