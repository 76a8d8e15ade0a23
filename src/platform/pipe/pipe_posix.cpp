#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/posix_util.h"

namespace kestrom::platform {

const char* const kDefaultPipeName = identity::kPipeNamePosix;
const char* const kServiceIdentity = "0";

base::Result<std::string> ProcessIdentity() { return std::to_string(::geteuid()); }

namespace {

using posix::UniqueFd;

std::string PathOrDefault(const std::string& name) {
  return name.empty() ? std::string(kDefaultPipeName) : name;
}

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Errorf("pipe path %q: too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The admin group's id: a number is taken as it is, anything else is looked
// up by name.
std::optional<gid_t> ResolveGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
    return static_cast<gid_t>(std::stoul(name));
  }
  std::vector<char> buf(16384);
  struct group grp {};
  struct group* found = nullptr;
  if (getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// Where a file lives and which one it is, to tell later whether a name
// still leads to it.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Creates the socket file of `fd` at `path` with mode 0666 (every local
// user may connect; what they may do is decided per request from their
// credentials) and returns its identity.
//
// The mode is never set through a name somebody else could replace: bind
// creates the file with the process's umask, and a chmod of `path` after
// bind would follow a link planted there in between (and open up whatever
// it points to). So the socket is bound inside a new folder of our own
// (mkdtemp: mode 0700, beside `path`, so nobody else can add or swap
// names in it), its mode is set there, and it is then renamed into place,
// which replaces the name atomically without following anything. The
// folder is removed in every case. (fchmod on a socket does not reach the
// bound file on Linux, and changing the umask would change it for every
// thread of the process.)
base::Result<FileID> BindWithMode(int fd, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  std::string priv = dir + "/.brakmor-sock-XXXXXX";
  if (::mkdtemp(priv.data()) == nullptr) {
    const int err = errno;
    return base::ErrnoError(base::Sprintf("pipe bind %q: private folder", path), err);
  }
  const std::string inner = priv + "/s";
  auto cleanup = [&] {
    ::unlink(inner.c_str());
    ::rmdir(priv.c_str());
  };
  base::Result<sockaddr_un> addr = Address(inner);
  if (!addr.ok()) {
    cleanup();
    return base::Errorf("pipe path %q: too long", path);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0 ||
      ::chmod(inner.c_str(), 0666) != 0 || ::rename(inner.c_str(), path.c_str()) != 0) {
    const int err = errno;
    cleanup();
    return base::ErrnoError(base::Sprintf("pipe bind %q", path), err);
  }
  cleanup();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return base::ErrnoError(base::Sprintf("pipe bind %q", path), err);
  }
  return FileID{st.st_dev, st.st_ino};
}

class PosixConn : public PipeConn {
 public:
  PosixConn(UniqueFd fd, std::optional<gid_t> admin_gid) : fd_(std::move(fd)), admin_gid_(admin_gid) {}

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (ctx.Done()) return ctx.Err();
    // shutdown() wakes a blocked recv; the descriptor itself stays open
    // until the registration is gone, so it cannot be reused meanwhile.
    int fd = fd_.get();
    auto wake = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    for (;;) {
      ssize_t got = ::recv(fd, buf, n, 0);
      if (ctx.Done()) return ctx.Err();
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return size_t{0};
      return base::ErrnoError("pipe read", errno);
    }
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    if (ctx.Done()) return ctx.Err();
    int fd = fd_.get();
    auto wake = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    while (!data.empty()) {
      ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (ctx.Done()) return ctx.Err();
      if (put < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("pipe write", errno);
      }
      data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

  base::Error CheckServer(const std::string& expected) override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return base::ErrnoError("pipe server identity", errno);
    }
    std::string uid = std::to_string(cred.uid);
    if (uid != expected) return base::Errorf("pipe server runs as %s, not as %s", uid, expected);
    return {};
  }

  base::Result<CallerTier> PeerTier() override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return base::ErrnoError("peer credentials", errno);
    }
    if (cred.uid == 0) return CallerTier::kElevated;
    if (!admin_gid_) return CallerTier::kUser;
    if (cred.gid == *admin_gid_) return CallerTier::kAdministrator;
#ifdef SO_PEERGROUPS
    // The supplementary groups the peer had when it connected.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
      socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
        groups.resize(size / sizeof(gid_t));
        for (gid_t g : groups) {
          if (g == *admin_gid_) return CallerTier::kAdministrator;
        }
        break;
      }
      if (errno != ERANGE) break;
      groups.resize(size / sizeof(gid_t) + 1);
    }
#endif
    return CallerTier::kUser;
  }

 private:
  const UniqueFd fd_;
  const std::optional<gid_t> admin_gid_;
};

}  // namespace

base::Result<CallerTier> ProcessTier() {
  if (geteuid() == 0) return CallerTier::kElevated;
  std::optional<gid_t> admin = ResolveGroup(PipeOptions().admin_group);
  if (!admin) return CallerTier::kUser;
  if (getegid() == *admin) return CallerTier::kAdministrator;
  int n = getgroups(0, nullptr);
  if (n < 0) return base::ErrnoError("getgroups", errno);
  std::vector<gid_t> groups(static_cast<size_t>(n) + 1);
  n = getgroups(static_cast<int>(groups.size()), groups.data());
  if (n < 0) return base::ErrnoError("getgroups", errno);
  for (int k = 0; k < n; ++k) {
    if (groups[static_cast<size_t>(k)] == *admin) return CallerTier::kAdministrator;
  }
  return CallerTier::kUser;
}

namespace {

class PosixListener : public PipeListener {
 public:
  PosixListener(UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write, std::string path,
                FileID file, std::optional<gid_t> admin_gid)
      : fd_(std::move(fd)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        path_(std::move(path)),
        file_(file),
        admin_gid_(admin_gid) {}

  ~PosixListener() override { Close(); }

  base::Result<std::unique_ptr<PipeConn>> Accept(const base::Context& ctx) override {
    int wake = wake_write_.get();
    auto reg = ctx.OnDone([wake] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &b, 1);
    });
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      if (closed_.load()) return base::Error::New("pipe listener closed");
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("pipe accept", errno);
      }
      if (fds[1].revents != 0) {
        // Drain wake-ups left by an earlier context; the checks above
        // decide whether this one is for us.
        char buf[64];
        [[maybe_unused]] ssize_t n = ::read(wake_read_.get(), buf, sizeof buf);
        continue;
      }
      UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) return std::unique_ptr<PipeConn>(new PosixConn(std::move(conn), admin_gid_));
      switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for a moment: waiting a little
          // keeps the pipe serving once connections have gone.
          if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
          continue;
        default:
          return base::ErrnoError("pipe accept", errno);
      }
    }
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.exchange(true)) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &b, 1);
    // Only remove the file when it is still our socket.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == file_.dev && st.st_ino == file_.ino) {
      ::unlink(path_.c_str());
    }
  }

 private:
  const UniqueFd fd_;
  const UniqueFd wake_read_;
  const UniqueFd wake_write_;
  const std::string path_;
  const FileID file_;
  const std::optional<gid_t> admin_gid_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<PipeListener>> ListenPipe(const PipeOptions& options) {
  std::string path = PathOrDefault(options.name);
  base::Result<sockaddr_un> addr = Address(path);
  if (!addr.ok()) return addr.error();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Errorf("pipe %q: exists and is not a socket", path);
    // A socket somebody still listens on belongs to a running server.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return base::ErrnoError("pipe socket", errno);
    int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un));
    int err = errno;
    probe.reset();
    if (rc == 0 || err != ECONNREFUSED) {
      return base::Errorf("pipe %q: already in use", path);
    }
    ::unlink(path.c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::ErrnoError("pipe socket", errno);
  base::Result<FileID> file = BindWithMode(fd.get(), path);
  if (!file.ok()) return file.error();
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::ErrnoError(base::Sprintf("pipe listen %q", path), err);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::ErrnoError("pipe listen", err);
  }
  return std::unique_ptr<PipeListener>(new PosixListener(std::move(fd), UniqueFd(wake[0]),
                                                         UniqueFd(wake[1]), path, *file,
                                                         ResolveGroup(options.admin_group)));
}

base::Result<std::unique_ptr<PipeConn>> DialPipe(const base::Context& ctx, const std::string& name) {
  std::string path = PathOrDefault(name);
  base::Result<sockaddr_un> addr = Address(path);
  if (!addr.ok()) return addr.error();
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // Non-blocking, so a full listen queue answers EAGAIN instead of
    // blocking beyond the context.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return base::ErrnoError("pipe socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      return std::unique_ptr<PipeConn>(new PosixConn(std::move(fd), std::nullopt));
    }
    int err = errno;
    fd.reset();
    if (err != EAGAIN && err != EINTR) return base::ErrnoError(base::Sprintf("pipe connect %q", path), err);
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return ctx.Err();
  }
}

}  // namespace kestrom::platform
