#include <windows.h>
#include <wtsapi32.h>

#include "platform/rdp_clients.h"
#include "platform/win_util.h"

namespace kestrom::platform {

base::Result<SessionClients> ActiveSessionClients() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    return win::LastError("enumerate sessions");
  }
  SessionClients out;
  for (DWORD i = 0; i < count; ++i) {
    // Only sessions with a user connected right now: a disconnected
    // session's client is gone, and the listeners (WTSListen) have none.
    if (sessions[i].State != WTSActive) continue;
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId,
                                     WTSClientAddress, &buffer, &bytes)) {
      const DWORD code = GetLastError();
      // The session may have ended between the two calls.
      if (code != ERROR_INVALID_PARAMETER && code != ERROR_FILE_NOT_FOUND) {
        std::string text = win::SysError("query session client address", code).message();
        bool seen = false;
        for (const std::string& p : out.problems) seen = seen || p == text;
        if (!seen) out.problems.push_back(text);
      }
      continue;
    }
    if (buffer != nullptr && bytes >= sizeof(WTS_CLIENT_ADDRESS)) {
      const auto* addr = reinterpret_cast<const WTS_CLIENT_ADDRESS*>(buffer);
      AddClientAddress(addr->AddressFamily,
                       std::span<const uint8_t>(addr->Address, sizeof addr->Address), out);
    }
    if (buffer != nullptr) WTSFreeMemory(buffer);
  }
  WTSFreeMemory(sessions);
  return out;
}

}  // namespace kestrom::platform
