#include "cabinet/http/gzip.h"

#include <zlib.h>

#include "base/format.h"

namespace kestrom::cabinet {

base::Result<std::string> Gunzip(std::string_view in, size_t max_out) {
  z_stream zs = {};
  // 16 + MAX_WBITS: a gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Error::New("bad gzip body");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return base::Error::New("bad gzip body");
    }
    const size_t n = sizeof chunk - zs.avail_out;
    if (out.size() + n > max_out) {
      inflateEnd(&zs);
      return base::Errorf("gzip body inflates past %d bytes", max_out);
    }
    out.append(chunk, n);
    if (rc == Z_OK && n == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return base::Error::New("bad gzip body");  // cut off
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace kestrom::cabinet
