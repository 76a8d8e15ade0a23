#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "testing/fakecp/socket.h"

namespace kestrom::testing::sock {

namespace {

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  return r > 0;
}

}  // namespace

base::Result<Handle> ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    return base::Errorf("listen on loopback: %s", std::strerror(err));
  }
  *port = ntohs(addr.sin_port);
  return static_cast<Handle>(fd);
}

Handle Accept(Handle listener, int timeout_ms) {
  int fd = static_cast<int>(listener);
  if (!WaitReadable(fd, timeout_ms)) return kInvalid;
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? kInvalid : static_cast<Handle>(c);
}

long Recv(Handle s, char* buffer, size_t size, int timeout_ms) {
  int fd = static_cast<int>(s);
  if (!WaitReadable(fd, timeout_ms)) return -2;
  ssize_t n = recv(fd, buffer, size, 0);
  return n < 0 ? -1 : static_cast<long>(n);
}

bool SendAll(Handle s, std::string_view data) {
  int fd = static_cast<int>(s);
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Close(Handle s) {
  int fd = static_cast<int>(s);
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace kestrom::testing::sock
