// Fuzzes the decoding of control-pipe requests: any text either decodes to
// a request or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = kestrom::ipc::DecodeRequest(line);
  (void)request.ok();
  return 0;
}
