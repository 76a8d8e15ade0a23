// Framing of the control pipe: one compact JSON object per message,
// followed by a single line feed, written with one write.
//
// A receiver reads up to and including the next line feed through a
// 4096-byte buffer (a message may arrive in several reads), trims white
// space from both ends and decodes the rest. A message whose text before
// the line feed exceeds kMaxMessage bytes is refused without being read to
// its end, and so is a final message the stream ends before its line feed;
// the caller then closes the connection without answering.
//
// Thread-safety: a LineReader belongs to one connection and is used by one
// thread at a time. The free functions keep no state.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/records.h"
#include "platform/pipe/pipe.h"

namespace kestrom::ipc {

// 1 MiB: the longest message text (without its line feed) either side reads.
inline constexpr size_t kMaxMessage = 1 << 20;
inline constexpr size_t kReadBuffer = 4096;

class LineReader {
 public:
  // `conn` must outlive the reader; reads wait on `ctx`.
  LineReader(platform::PipeConn& conn, base::Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  // The next message without its line feed. Errors: the stream ended (also
  // in the middle of a message), the message is too long, the read failed
  // or the context ended.
  base::Result<std::string> ReadLine();
  // The same, waiting on `ctx` instead of the reader's own context.
  base::Result<std::string> ReadLine(const base::Context& ctx);

 private:
  platform::PipeConn& conn_;
  base::Context ctx_;
  char buf_[kReadBuffer];
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
};

// Encodes `value` for the wire (see EncodeWire) and sends it with its line
// feed in one write.
base::Error WriteMessage(platform::PipeConn& conn, const base::Context& ctx, const Json& value);

// Decodes one message text as a request: after trimming it must be a JSON
// object whose "command", if present, is a string. Anything else fails.
base::Result<Request> DecodeRequest(std::string_view line);

// Reads and decodes one request.
base::Result<Request> ReadRequest(LineReader& reader);

// Sends one request and reads its response from a fresh 4096-byte reader.
// A write, read or decoding failure is the error; a refusal is a Response
// with ok false.
base::Result<Response> Roundtrip(platform::PipeConn& conn, const base::Context& ctx,
                                 const std::string& command, const std::optional<Json>& args);

}  // namespace kestrom::ipc
