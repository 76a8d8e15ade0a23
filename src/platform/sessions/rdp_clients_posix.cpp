// POSIX stand-in: the sessions a test or script plays, from the file named
// by KESTROM_RDP_SESSIONS (none when unset or missing).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/sessions/rdp_clients.h"
#include "platform/system/env_vars.h"

namespace kestrom::platform {

base::Result<RdpSessions> ActiveRdpSessions() {
  std::optional<std::string> path = GetEnv(kRDPSessionsEnv);
  if (!path || path->empty()) return RdpSessions{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return RdpSessions{};
    return base::Errorf("read sessions file: %s", std::strerror(errno));
  }
  // A session list is a few lines; a huge file is no session list.
  constexpr size_t kMaxBytes = 1 << 20;
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxBytes) return base::Errorf("read sessions file: larger than %d bytes", int64_t{kMaxBytes});
  return ParseRdpSessionLines(text);
}

}  // namespace kestrom::platform
