// The check a build passes before it is published: the headers of a 64-bit
// Windows PE executable and an Authenticode signature block. Whether the
// signature is valid is for the agent's Windows to judge; here a build
// that is not even signed (or not a Windows program at all) is refused
// before any agent could be sent it.
//
// Layout (Microsoft's "PE Format"): "MZ", the PE header's offset at 0x3C;
// "PE\0\0" and the COFF header (machine, sections, optional header size,
// characteristics); the PE32+ optional header (magic 0x20B) whose data
// directories hold, at index 4, the security directory: a file offset and
// a size of WIN_CERTIFICATE records (length, revision, type; type 2 is
// PKCS#7 signed data, whose DER starts with a SEQUENCE, 0x30).
#include <cstdint>
#include <string>

#include "cabinet/ops/ops.h"

namespace kestrom::cabinet {

namespace {

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t kDll = 0x2000;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr size_t kSecurityDirectory = 4;
constexpr uint16_t kCertPkcsSignedData = 0x0002;

}  // namespace

std::string CheckWindowsBuild(const std::string& b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return "no MZ header";
  const size_t pe = Le(b, 0x3C, 4);
  // COFF header (20 bytes) and the optional header's fixed part must fit.
  if (pe > b.size() || b.size() - pe < 24 + 112) return "the PE header lies outside the file";
  if (b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return "no PE signature";
  const size_t coff = pe + 4;
  if (Le(b, coff, 2) != kMachineAmd64) return "not built for x64";
  const size_t opt_size = Le(b, coff + 16, 2);
  const uint32_t characteristics = Le(b, coff + 18, 2);
  if ((characteristics & kExecutableImage) == 0 || (characteristics & kDll) != 0) return "not an executable";
  const size_t opt = coff + 20;
  if (opt_size < 112 || b.size() - opt < opt_size) return "the optional header is cut off";
  if (Le(b, opt, 2) != kPe32Plus) return "not a 64-bit (PE32+) image";
  const size_t dirs = Le(b, opt + 108, 4);
  const size_t dir_at = opt + 112 + kSecurityDirectory * 8;
  if (dirs <= kSecurityDirectory || dir_at + 8 > opt + opt_size) return "no Authenticode signature";
  const size_t cert = Le(b, dir_at, 4);
  const size_t size = Le(b, dir_at + 4, 4);
  if (cert == 0 || size == 0) return "no Authenticode signature";
  // The security directory holds a file offset (not an address), 8-aligned.
  if (cert % 8 != 0 || cert > b.size() || size > b.size() - cert || size < 9) {
    return "the Authenticode signature block lies outside the file";
  }
  const size_t length = Le(b, cert, 4);
  const uint32_t revision = Le(b, cert + 4, 2);
  const uint32_t type = Le(b, cert + 6, 2);
  if (length < 9 || length > size || (revision != 0x0200 && revision != 0x0100) || type != kCertPkcsSignedData ||
      static_cast<unsigned char>(b[cert + 8]) != 0x30) {
    return "the signature block is not an Authenticode (PKCS#7) signature";
  }
  return "";
}

}  // namespace kestrom::cabinet
