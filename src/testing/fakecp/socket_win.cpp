#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "testing/fakecp/socket.h"

namespace kestrom::testing::sock {

namespace {

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

bool WaitReadable(SOCKET s, int timeout_ms) {
  WSAPOLLFD p = {};
  p.fd = s;
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

}  // namespace

base::Result<Handle> ListenLoopback(uint16_t* port) {
  Startup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Errorf("socket: error %d", WSAGetLastError());
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof(addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    return base::Errorf("listen on loopback: error %d", err);
  }
  *port = ntohs(addr.sin_port);
  return static_cast<Handle>(s);
}

Handle Accept(Handle listener, int timeout_ms) {
  SOCKET l = static_cast<SOCKET>(listener);
  if (!WaitReadable(l, timeout_ms)) return kInvalid;
  SOCKET c = accept(l, nullptr, nullptr);
  return c == INVALID_SOCKET ? kInvalid : static_cast<Handle>(c);
}

long Recv(Handle s, char* buffer, size_t size, int timeout_ms) {
  SOCKET sk = static_cast<SOCKET>(s);
  if (!WaitReadable(sk, timeout_ms)) return -2;
  int n = recv(sk, buffer, static_cast<int>(size), 0);
  return n < 0 ? -1 : n;
}

bool SendAll(Handle s, std::string_view data) {
  SOCKET sk = static_cast<SOCKET>(s);
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    int n = send(sk, data.data(), chunk, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Close(Handle s) {
  SOCKET sk = static_cast<SOCKET>(s);
  shutdown(sk, SD_SEND);
  closesocket(sk);
}

}  // namespace kestrom::testing::sock
