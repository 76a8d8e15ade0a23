#include <windows.h>
#include <wtsapi32.h>

#include <vector>

#include "platform/sessions/rdp_clients.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

void AddProblem(std::vector<std::string>& problems, const std::string& text) {
  for (const std::string& p : problems) {
    if (p == text) return;
  }
  problems.push_back(text);
}

// One string of a session (user name, domain); empty when unreadable.
std::string SessionString(DWORD session, WTS_INFO_CLASS what) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buffer, &bytes)) {
    return "";
  }
  std::string out = buffer != nullptr ? win::Narrow(buffer) : "";
  if (buffer != nullptr) WTSFreeMemory(buffer);
  return out;
}

// When the session's user logged on, in Unix seconds; 0 when unknown.
int64_t SessionLogonTime(DWORD session) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSSessionInfo, &buffer,
                                   &bytes)) {
    return 0;
  }
  int64_t out = 0;
  if (buffer != nullptr && bytes >= sizeof(WTSINFOW)) {
    // A FILETIME: 100 ns units since 1601-01-01.
    const int64_t ticks = reinterpret_cast<const WTSINFOW*>(buffer)->LogonTime.QuadPart;
    if (ticks > 0) out = ticks / 10000000 - 11644473600LL;
    if (out < 0) out = 0;
  }
  if (buffer != nullptr) WTSFreeMemory(buffer);
  return out;
}

// The logon session id and the administrator flag of the session's user,
// read from the user's token.
base::Error ReadToken(DWORD session, RdpSession& out) {
  HANDLE raw = nullptr;
  if (!WTSQueryUserToken(session, &raw)) return win::LastError("query session user token");
  win::UniqueHandle token(raw);
  base::Result<std::vector<char>> stats = win::TokenInformation(token.get(), TokenStatistics);
  if (!stats.ok()) return stats.error();
  const LUID id = reinterpret_cast<const TOKEN_STATISTICS*>(stats->data())->AuthenticationId;
  out.logon_id = (static_cast<uint64_t>(static_cast<uint32_t>(id.HighPart)) << 32) | id.LowPart;
  // Enabled or kept for deny only by UAC: a member either way.
  base::Result<std::optional<DWORD>> admins = win::AdministratorsGroupAttributes(token.get());
  if (!admins.ok()) return admins.error();
  out.administrator = admins->has_value();
  return base::Error();
}

}  // namespace

base::Result<RdpSessions> ActiveRdpSessions() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    return win::LastError("enumerate sessions");
  }
  RdpSessions out;
  for (DWORD i = 0; i < count; ++i) {
    // Only sessions with a user connected right now: a disconnected
    // session's client is gone, and the listeners (WTSListen) have none.
    if (sessions[i].State != WTSActive) continue;
    const DWORD id = sessions[i].SessionId;
    RdpSession s;
    s.session_id = id;
    if (base::Error err = ReadToken(id, s); !err.ok()) {
      // The session may have ended between the two calls; nobody may be
      // logged on to it yet.
      const win::WinErrorCode* found = err.Find<win::WinErrorCode>();
      const DWORD code = found != nullptr ? found->code : 0;
      if (code != ERROR_INVALID_PARAMETER && code != ERROR_FILE_NOT_FOUND &&
          code != ERROR_NO_TOKEN) {
        AddProblem(out.problems, err.message());
      }
      continue;
    }
    s.user = SessionString(id, WTSUserName);
    s.domain = SessionString(id, WTSDomainName);
    s.logon_time = SessionLogonTime(id);
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSClientAddress, &buffer,
                                    &bytes)) {
      if (buffer != nullptr && bytes >= sizeof(WTS_CLIENT_ADDRESS)) {
        const auto* addr = reinterpret_cast<const WTS_CLIENT_ADDRESS*>(buffer);
        SessionClients reported;
        AddClientAddress(addr->AddressFamily,
                         std::span<const uint8_t>(addr->Address, sizeof addr->Address), reported);
        if (!reported.addresses.empty()) s.reported_address = reported.addresses.front();
      }
      if (buffer != nullptr) WTSFreeMemory(buffer);
    }
    out.sessions.push_back(std::move(s));
  }
  WTSFreeMemory(sessions);
  return out;
}

}  // namespace kestrom::platform
