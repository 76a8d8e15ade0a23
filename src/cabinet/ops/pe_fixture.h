// Test builds: the smallest files the release check takes for a signed
// 64-bit Windows executable, and ways to spoil one field at a time.
#pragma once

#include <cstdint>
#include <string>

namespace kestrom::cabinet::testing {

inline void PutLe(std::string& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offsets of the fields a test may spoil.
struct PeLayout {
  static constexpr size_t kPe = 0x80;
  static constexpr size_t kCoff = kPe + 4;
  static constexpr size_t kOpt = kCoff + 20;
  static constexpr size_t kSecurityDir = kOpt + 112 + 4 * 8;
  static constexpr size_t kCert = 0x200;
};

// A PE32+ x64 executable header with no sections and a WIN_CERTIFICATE of
// the PKCS#7 kind (a DER SEQUENCE of `payload` bytes) at the end; `tag`
// goes into the padding so builds can differ.
inline std::string SignedWindowsBuild(const std::string& tag = "", size_t payload = 64) {
  using L = PeLayout;
  std::string b(L::kCert, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  PutLe(b, 0x3C, L::kPe, 4);
  b.replace(L::kPe, 4, std::string("PE\0\0", 4));
  PutLe(b, L::kCoff, 0x8664, 2);      // x64
  PutLe(b, L::kCoff + 16, 0xF0, 2);   // optional header size
  PutLe(b, L::kCoff + 18, 0x0022, 2); // executable, large-address aware
  PutLe(b, L::kOpt, 0x20B, 2);        // PE32+
  PutLe(b, L::kOpt + 108, 16, 4);     // data directories
  const size_t cert_len = 8 + payload;
  const size_t padded = (cert_len + 7) / 8 * 8;
  PutLe(b, L::kSecurityDir, L::kCert, 4);
  PutLe(b, L::kSecurityDir + 4, static_cast<uint32_t>(padded), 4);
  if (!tag.empty()) b.replace(0x40, std::min<size_t>(tag.size(), 0x3f), tag.substr(0, 0x3f));
  std::string cert(padded, '\0');
  PutLe(cert, 0, static_cast<uint32_t>(cert_len), 4);
  PutLe(cert, 4, 0x0200, 2);
  PutLe(cert, 6, 0x0002, 2);
  cert[8] = 0x30;
  cert[9] = static_cast<char>(0x82);
  return b + cert;
}

}  // namespace kestrom::cabinet::testing
