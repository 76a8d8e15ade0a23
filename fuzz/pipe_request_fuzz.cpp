// Fuzzes the decoding of control-pipe requests: any text either decodes to
// a request or fails cleanly, and whatever decodes can be copied and encoded
// again (both recurse through the value) without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = kestrom::ipc::DecodeRequest(line);
  if (request.ok()) {
    kestrom::ipc::Request copy = request.value();
    (void)kestrom::ipc::EncodeWire(kestrom::ipc::ToJson(copy));
  }
  return 0;
}
