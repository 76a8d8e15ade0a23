#include "singleinstance/uisessions.h"

#include <algorithm>

#include "base/util.h"
#include "platform/files/paths.h"
#include "singleinstance/singleinstance.h"

namespace kestrom::singleinstance {

SessionSystem RealSessions() {
  SessionSystem s;
  s.ExecutablePath = [] { return platform::ExecutablePath(); };
  s.CurrentProcessId = [] { return platform::CurrentProcessId(); };
  s.ProcessIds = [] { return platform::ProcessIds(); };
  s.TerminateIf = [](uint32_t pid, bool with_args,
                     const std::function<bool(const platform::ProcessFacts&)>& decide) {
    return platform::TerminateProcessIf(pid, with_args, decide);
  };
  s.EnumerateSessions = [] { return platform::EnumerateSessions(); };
  s.ActiveConsoleSession = [] { return platform::ActiveConsoleSession(); };
  s.StartAsSessionUser = [](uint32_t session, const platform::UserProcess& p) {
    return platform::StartProcessAsSessionUser(session, p);
  };
  return s;
}

std::string kestromImageName() { return std::string("kestrom") + platform::kExeSuffix; }

bool kestromImageFamily(std::string_view directory, std::string_view image) {
  if (directory.empty() || image.empty()) return false;
  if (base::ToLowerASCII(pathDir(image)) != base::ToLowerASCII(directory)) return false;
  const std::string name = base::ToLowerASCII(pathBase(image));
  const std::string family = kestromImageName();
  return name == family || base::HasPrefix(name, family + ".");
}

std::string procImagePath(uint32_t pid) { return platform::ProcessImagePath(pid); }

void killPID(uint32_t pid) { platform::TerminateProcessById(pid); }

bool isWindowRole(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "gui" || args[0] == "-gui" || args[0] == "--gui");
}

std::vector<uint32_t> killKestromUISessions(const base::Logf& logf, const SessionSystem& sys) {
  std::vector<uint32_t> windows;
  const std::string exe = sys.ExecutablePath();
  if (exe.empty()) return windows;
  const std::string dir(pathDir(exe));
  const uint32_t own = sys.CurrentProcessId();
  auto pids = sys.ProcessIds();
  if (!pids.ok()) return windows;
  for (uint32_t pid : *pids) {
    if (pid == 0 || pid == own) continue;
    // Checked and ended through one handle, so a pid reused between the
    // check and the end can never be hit.
    std::optional<uint32_t> window_session;
    sys.TerminateIf(pid, true, [&](const platform::ProcessFacts& f) {
      if (!f.session || *f.session == 0) return false;
      if (!kestromImageFamily(dir, f.image)) return false;
      logf("update: stopping UI copy pid %d (session %d)", pid, *f.session);
      if (f.args && isWindowRole(*f.args)) window_session = *f.session;
      return true;
    });
    if (window_session && std::find(windows.begin(), windows.end(), *window_session) == windows.end()) {
      windows.push_back(*window_session);
    }
  }
  return windows;
}

bool launchWindowInSession(uint32_t session, const std::string& exe, const base::Logf& logf,
                           const SessionSystem& sys) {
  platform::UserProcess p;
  p.application = exe;
  p.command_line = "\"" + exe + "\" --gui";
  p.working_dir = std::string(pathDir(exe));
  p.desktop = "winsta0\\default";
  base::Error err = sys.StartAsSessionUser(session, p);
  if (err.Is(platform::ErrNoSessionUser())) return false;
  if (!err.ok()) {
    logf("update: reopen the app window in session %d: %v", session, err);
    return false;
  }
  logf("update: reopened the app window in session %d", session);
  return true;
}

bool launchTrayInSession(uint32_t session, const std::string& exe, const base::Logf& logf,
                         const SessionSystem& sys) {
  platform::UserProcess p;
  p.application = exe;
  p.command_line = "\"" + exe + "\" --tray";
  p.working_dir = std::string(pathDir(exe));
  p.desktop = "winsta0\\default";
  base::Error err = sys.StartAsSessionUser(session, p);
  if (err.Is(platform::ErrNoSessionUser())) return false;
  if (!err.ok()) {
    logf("update: launch tray in session %d: %v", session, err);
    return false;
  }
  logf("update: launched tray in session %d", session);
  return true;
}

void launchTrayInActiveSessions(const base::Logf& logf, const SessionSystem& sys) {
  const std::string exe = sys.ExecutablePath();
  if (exe.empty()) return;
  int started = 0;
  auto sessions = sys.EnumerateSessions();
  if (sessions.ok()) {
    for (const auto& s : *sessions) {
      if (s.active && launchTrayInSession(s.id, exe, logf, sys)) ++started;
    }
  }
  if (started > 0) return;
  std::optional<uint32_t> console = sys.ActiveConsoleSession();
  if (console) launchTrayInSession(*console, exe, logf, sys);
}

}  // namespace kestrom::singleinstance
