// The client addresses of the active Remote Desktop sessions of this
// machine: the live-session guard keeps them out of firewall bans while the
// sessions last.
//
// Windows: WTSEnumerateSessionsW, then for each session in the WTSActive
// state WTSQuerySessionInformationW(WTSClientAddress) (wtsapi32 is
// delay-loaded from the system directory). The address is the one the RDP
// client reported when it connected: behind NAT or a gateway it may be the
// client's own private address, or missing (AF_UNSPEC, as for the console
// session), which is no failure.
// POSIX stand-in: no terminal-services sessions. When the environment
// variable "KESTROM_RDP_SESSIONS" names a file, each non-empty line of it is
// the client address of one active session (tests and scripts play
// sessions starting and ending by rewriting it); a missing file is no
// session.
//
// Thread-safety: thread-safe; each call queries afresh.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

inline constexpr char kRDPSessionsEnv[] = "KESTROM_RDP_SESSIONS";

struct SessionClients {
  // Canonical address texts (IPv4, or IPv6 in RFC 5952 form), no repeats,
  // in session order.
  std::vector<std::string> addresses;
  // What could not be read, one text per kind (no session ids or values in
  // it), so a caller can log each kind once: "unknown address family 6",
  // "query session failed: ...".
  std::vector<std::string> problems;
};

// The client addresses of the active sessions. An error when the sessions
// cannot be listed at all; a session whose address cannot be read is left
// out and named in `problems`.
base::Result<SessionClients> ActiveSessionClients();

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

// The stand-in's file format: each non-empty line one address (blanks
// around it ignored); a line that is not one address adds the problem "a
// session's client address is not an IP address".
SessionClients ParseSessionClientLines(std::string_view text);

}  // namespace kestrom::platform
