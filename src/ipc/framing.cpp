#include "ipc/framing.h"

#include <cstring>

#include "base/util.h"

namespace kestrom::ipc {

base::Result<std::string> LineReader::ReadLine() { return ReadLine(ctx_); }

base::Result<std::string> LineReader::ReadLine(const base::Context& ctx) {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_ + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : end_ - start_;
      if (line.size() + take > kMaxMessage) {
        // Nothing more of this stream is read: the caller closes it.
        start_ = end_ = 0;
        return base::Error::New("message too long");
      }
      line.append(begin, take);
      start_ += take;
      if (nl) {
        ++start_;  // the line feed
        return line;
      }
    }
    start_ = end_ = 0;
    base::Result<size_t> n = conn_.Read(ctx, buf_, sizeof buf_);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      return base::Error::New(line.empty() ? "end of stream" : "end of stream inside a message");
    }
    end_ = *n;
  }
}

base::Error WriteMessage(platform::PipeConn& conn, const base::Context& ctx, const Json& value) {
  std::string text = EncodeWire(value);
  text.push_back('\n');
  return conn.Write(ctx, text);
}

base::Result<Request> DecodeRequest(std::string_view line) {
  base::Result<Json> doc = base::ParseJson(base::TrimSpace(line));
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("request is not an object");
  Request req;
  base::Error err = FromJson(std::move(*doc), req);
  if (!err.ok()) return err;
  return req;
}

base::Result<Request> ReadRequest(LineReader& reader) {
  base::Result<std::string> line = reader.ReadLine();
  if (!line.ok()) return line.error();
  return DecodeRequest(*line);
}

base::Result<Response> Roundtrip(platform::PipeConn& conn, const base::Context& ctx,
                                 const std::string& command, const std::optional<Json>& args) {
  base::Error err = WriteMessage(conn, ctx, ToJson(Request{command, args}));
  if (!err.ok()) return err;
  LineReader reader(conn, ctx);
  base::Result<std::string> line = reader.ReadLine();
  if (!line.ok()) return line.error();
  base::Result<Json> doc = base::ParseJson(base::TrimSpace(*line));
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("response is not an object");
  Response resp;
  err = FromJson(std::move(*doc), resp);
  if (!err.ok()) return err;
  return resp;
}

}  // namespace kestrom::ipc
