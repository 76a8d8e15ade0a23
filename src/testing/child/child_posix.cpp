#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/child/child.h"

extern char** environ;

namespace kestrom::testing {

struct Child::Impl {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  bool reaped = false;
  int code = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // Guarded by mu.
  std::thread watchdog;

  ~Impl() {
    {
      std::lock_guard<std::mutex> l(mu);
      done = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (!impl_->reaped) {
    kill(impl_->pid, SIGKILL);
    Wait();
  }
}

std::unique_ptr<Child> Child::Start(const std::string& program,
                                    const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->in = in_pipe[1];
  impl->out = out_pipe[0];
  Impl* raw = impl.get();
  impl->watchdog = std::thread([raw, pid] {
    std::unique_lock<std::mutex> l(raw->mu);
    if (!raw->cv.wait_for(l, kWatchdog, [raw] { return raw->done; })) kill(pid, SIGKILL);
  });
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

uint32_t Child::pid() const { return static_cast<uint32_t>(impl_->pid); }

std::optional<std::string> Child::ReadLine() {
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
      return line;
    }
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      lines_.push_back(line);
      return line;
    }
    char buf[4096];
    ssize_t n = read(impl_->out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void Child::CloseStdin() {
  if (impl_->in >= 0) close(impl_->in);
  impl_->in = -1;
}

int Child::Wait() {
  if (impl_->reaped) return impl_->code;
  int status = 0;
  while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->reaped = true;
  impl_->code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
  return impl_->code;
}

void Child::Kill() {
  if (!impl_->reaped) kill(impl_->pid, SIGKILL);
}

}  // namespace kestrom::testing
