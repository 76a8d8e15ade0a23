#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/process/launch.h"

namespace kestrom::platform {

namespace {

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

base::Error LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(program, args);
  // A pipe closed on exec tells the parent whether exec succeeded.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    return base::ErrnoError(base::Sprintf("exec: %q", program), err);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return base::ErrnoError(base::Sprintf("exec: %q", program), e);
  }
  if (pid == 0) {
    close(fds[0]);
    // The grandchild runs the program in its own session; the child exits
    // at once so nobody has to reap the program.
    if (fork() != 0) _exit(0);
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execv(program.c_str(), argv.data());
    int e = errno;
    ssize_t ignored = write(fds[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  int child_errno = 0;
  ssize_t n = read(fds[0], &child_errno, sizeof child_errno);
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return base::ErrnoError(base::Sprintf("exec: %q", program), child_errno);
  }
  return {};
}

base::Error LaunchDetachedHidden(const std::string& program, const std::vector<std::string>& args) {
  // No windows here: the same as LaunchDetached.
  return LaunchDetached(program, args);
}

base::Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(program, args);
  pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    return base::ErrnoError(base::Sprintf("exec: %q", program), err);
  }
  if (pid == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    const int err = errno;
    if (err != EINTR) return base::ErrnoError(base::Sprintf("wait: %q", program), err);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

base::Error ShellRunAs(const std::string& program, const std::string&, const std::string&) {
  return base::Errorf("runas %q: there is no elevation prompt on this system", program);
}

bool ProcessIsElevated() { return geteuid() == 0; }

base::Error LaunchUnelevated(const std::string& program, const std::vector<std::string>&) {
  return base::Errorf("exec: %q: no desktop shell to start it unelevated here", program);
}

bool ProcessRunsAsSystemOrInSessionZero() { return false; }

}  // namespace kestrom::platform
