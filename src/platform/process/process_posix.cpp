#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "platform/posix_util.h"
#include "platform/process/process.h"

extern char** environ;

namespace kestrom::platform {

RunResult RunProcess(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  if (ctx.Done()) {
    result.error = ctx.Err();
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = base::ErrnoError("pipe", errno);
    return result;
  }
  posix::UniqueFd out_read(fds[0]);
  posix::UniqueFd out_write(fds[1]);
  posix::UniqueFd err_read, err_write;
  if (options.separate_error_output) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.error = base::ErrnoError("pipe", errno);
      return result;
    }
    err_read.reset(fds[0]);
    err_write.reset(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.valid() ? err_write.get() : out_write.get(),
                                   2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so cancellation also ends its children.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the child writes: the read below ends when the child's copies close.
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    result.error = base::ErrnoError(base::Sprintf("exec: %q", program), rc);
    return result;
  }

  // The child stays a zombie (not reaped) until the registration is gone, so
  // its pid cannot be reused while the kill below may still run.
  auto kill_on_cancel = ctx.OnDone([pid] { kill(-pid, SIGKILL); });

  // Both pipes are drained side by side, so a child that fills one while
  // the other is read never blocks.
  char buf[65536];
  struct stream {
    posix::UniqueFd* fd;
    std::string* into;
  } streams[2] = {{&out_read, &result.output}, {&err_read, &result.error_output}};
  while (out_read.valid() || err_read.valid()) {
    pollfd pfds[2];
    int count = 0;
    stream* which[2];
    for (auto& s : streams) {
      if (!s.fd->valid()) continue;
      pfds[count] = pollfd{s.fd->get(), POLLIN, 0};
      which[count++] = &s;
    }
    if (poll(pfds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (pfds[i].revents == 0) continue;
      ssize_t n = read(pfds[i].fd, buf, sizeof buf);
      if (n > 0) {
        which[i]->into->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        which[i]->fd->reset();
      }
    }
  }
  out_read.reset();
  err_read.reset();

  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  kill_on_cancel.Reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (ctx.Done()) {
    result.error = ctx.Err();
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) result.error = base::Errorf("exit status %d", result.exit_code);
  } else if (WIFSIGNALED(status)) {
    result.error = base::Errorf("signal: %s", strsignal(WTERMSIG(status)));
  }
  return result;
}

}  // namespace kestrom::platform
