// The few TCP socket calls the fake control plane needs, over BSD sockets
// or Winsock. Test code only.
//
// Thread-safety: functions on different sockets may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kestrom::testing::sock {

using Handle = intptr_t;
inline constexpr Handle kInvalid = -1;

// A listening socket on 127.0.0.1 with a port chosen by the system, which
// is stored in `*port`.
base::Result<Handle> ListenLoopback(uint16_t* port);

// Waits up to `timeout_ms` for a connection. kInvalid on timeout or error.
Handle Accept(Handle listener, int timeout_ms);

// Receives up to `size` bytes, waiting at most `timeout_ms` for the first.
// The count received, 0 at the end of the stream, -1 on error, -2 on
// timeout.
long Recv(Handle s, char* buffer, size_t size, int timeout_ms);

// Sends all of `data`; false when the peer went away.
bool SendAll(Handle s, std::string_view data);

// Ends the sending direction, then closes the socket.
void Close(Handle s);

}  // namespace kestrom::testing::sock
