// POSIX stand-in for processes and sessions, over /proc. A process's
// session is its Unix session id; there are no terminal-services sessions.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/format.h"
#include "platform/sessions/sessions.h"

namespace kestrom::platform {

namespace {

// A zombie has ended; only its parent has not collected it yet.
bool isZombie(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  return line[close_paren + 2] == 'Z' || line[close_paren + 2] == 'X';
}

bool validPid(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX); }

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

base::Result<std::vector<uint32_t>> ProcessIds() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return base::ErrnoError("open /proc", errno);
  std::vector<uint32_t> pids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0 && v <= INT32_MAX) {
      pids.push_back(static_cast<uint32_t>(v));
    }
  }
  closedir(dir);
  return pids;
}

std::optional<uint32_t> ProcessSessionId(uint32_t pid) {
  if (!validPid(pid)) return std::nullopt;
  pid_t sid = getsid(static_cast<pid_t>(pid));
  if (sid < 0) return std::nullopt;
  return static_cast<uint32_t>(sid);
}

std::string ProcessImagePath(uint32_t pid) {
  if (!validPid(pid)) return "";
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // A deleted image reads as "<path> (deleted)"; like Windows, report the
  // path the process was started from.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

void TerminateProcessById(uint32_t pid) {
  if (!validPid(pid)) return;
  kill(static_cast<pid_t>(pid), SIGKILL);
}

bool ProcessAlive(uint32_t pid) {
  if (!validPid(pid)) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !isZombie(pid);
}

bool WaitProcessExit(uint32_t pid, uint32_t limit_ms) {
  if (!ProcessAlive(pid)) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // A pidfd becomes readable when the process ends, also for a process
  // that is not our child.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd >= 0) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left < 0) left = 0;
      pollfd p{pidfd, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc > 0) {
        close(pidfd);
        return true;
      }
      if (rc == 0 || (rc < 0 && errno != EINTR)) break;
    }
    close(pidfd);
    return !ProcessAlive(pid);
  }
  // Without pidfds: look again in short steps.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !ProcessAlive(pid);
}

namespace {

// One reference to a process: a pidfd. While the process has not been
// collected its id names only it, and a signal sent through the pidfd
// reaches only it.
class PidRef {
 public:
  explicit PidRef(uint32_t pid)
      : fd_(validPid(pid) ? static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) : -1) {}
  ~PidRef() {
    if (fd_ >= 0) close(fd_);
  }
  PidRef(const PidRef&) = delete;
  PidRef& operator=(const PidRef&) = delete;
  bool valid() const { return fd_ >= 0; }
  // The process still exists (not collected): what was read by id after
  // the pidfd was opened belongs to it.
  bool Exists() const { return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0; }
  bool Kill() const { return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0; }

 private:
  int fd_;
};

std::optional<std::vector<std::string>> ArgumentsOf(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    parts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  parts.erase(parts.begin());
  return parts;
}

std::optional<ProcessFacts> FactsOf(const PidRef& ref, uint32_t pid, bool with_args) {
  if (!ref.valid() || isZombie(pid)) return std::nullopt;
  ProcessFacts f;
  f.pid = pid;
  f.image = ProcessImagePath(pid);
  f.session = ProcessSessionId(pid);
  if (with_args) f.args = ArgumentsOf(pid);
  if (!ref.Exists()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<ProcessFacts> InspectProcess(uint32_t pid, bool with_args) {
  PidRef ref(pid);
  return FactsOf(ref, pid, with_args);
}

bool TerminateProcessIf(uint32_t pid, bool with_args,
                        const std::function<bool(const ProcessFacts&)>& decide) {
  PidRef ref(pid);
  std::optional<ProcessFacts> facts = FactsOf(ref, pid, with_args);
  if (!facts || !decide || !decide(*facts)) return false;
  return ref.Kill();
}

base::Result<std::vector<SessionInfo>> EnumerateSessions() {
  return std::vector<SessionInfo>{};
}

std::optional<uint32_t> ActiveConsoleSession() { return std::nullopt; }

const base::Error& ErrNoSessionUser() {
  static const base::Error err = base::Error::New("no user logged on to the session");
  return err;
}

base::Error StartProcessAsSessionUser(uint32_t, const UserProcess&) { return ErrNoSessionUser(); }

}  // namespace kestrom::platform
