#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/service/service.h"

namespace kestrom::platform {

base::Error RunServiceDispatcher(const std::string&, ServiceBody& body) {
  // SIGTERM and SIGINT are taken from a signalfd instead of a handler, so
  // the stop request is made on an ordinary thread. They are blocked in
  // this thread before the body starts any thread, so every thread of the
  // service inherits the mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return base::Error::New("block signals");
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    base::Error err = base::ErrnoError("signalfd", errno);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }
  int quit = eventfd(0, EFD_CLOEXEC);
  if (quit < 0) {
    base::Error err = base::ErrnoError("eventfd", errno);
    close(sfd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  std::mutex mu;
  ServiceStatus last;  // Guarded by mu.
  uint32_t exit_code = 0;  // Guarded by mu.
  std::thread watcher([&] {
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {quit, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        ServiceRequest req;
        req.command = ServiceControl::kStop;
        {
          std::lock_guard<std::mutex> lock(mu);
          req.current = last;
        }
        body.Control(req);
      }
    }
  });
  body.Execute([&](const ServiceStatus& st) {
    std::lock_guard<std::mutex> lock(mu);
    last = st;
    if (st.state == kServiceStopped) exit_code = st.exit_code;
  });
  uint64_t one = 1;
  (void)!write(quit, &one, sizeof one);
  watcher.join();
  close(quit);
  close(sfd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (exit_code != 0) return base::Errorf("service stopped with exit code %d", exit_code);
  return {};
}

base::Result<bool> IsInteractiveSession() { return false; }

base::Error InstallEventSource(const std::string&) { return {}; }

namespace {

class stderrLog : public ServiceLog {
 public:
  void Info(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<ServiceLog> ServiceLog::Open(const std::string&) {
  return std::make_unique<stderrLog>();
}

ServiceQuery QueryServiceState(const std::string&) {
  ServiceQuery q;
  q.error = base::Error::New("no service manager on this system");
  return q;
}

StandInPaths ServiceStandInPaths() {
  StandInPaths p;
  if (const char* v = std::getenv("KESTROM_EVENTLOG_DIR")) p.event_log_dir = v;
  if (const char* v = std::getenv("KESTROM_PIPE")) p.pipe = v;
  if (const char* v = std::getenv("KESTROM_STANDIN_DIR")) p.health_dir = v;
  // An empty value is the same as none.
  return p;
}

}  // namespace kestrom::platform
