#include "base/netip.h"


namespace kestrom::base {

namespace {

// Parses dotted-decimal IPv4 into out[0..3]. Four parts, each 1-3 digits
// without leading zeros, each at most 255.
bool ParseV4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start == 3) return false;
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && s[start] == '0') return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses IPv6 text (groups of 1-4 hex digits, at most one "::", an optional
// embedded IPv4 tail) into 16 bytes.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  int j = 0;  // bytes written
  while (j < 16) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && HexDigit(s[i]) >= 0) {
      if (i - start == 4) return false;
      value = value * 16 + HexDigit(s[i]);
      ++i;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // An IPv4 tail takes the last four bytes.
      if (ellipsis < 0 && j != 12) return false;
      if (j + 4 > 16) return false;
      if (!ParseV4(s.substr(start), &out[j])) return false;
      j += 4;
      i = s.size();
      break;
    }
    out[j++] = static_cast<uint8_t>(value >> 8);
    out[j++] = static_cast<uint8_t>(value & 0xFF);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i == s.size()) return false;  // trailing single colon
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;  // second "::"
      ellipsis = j;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  if (ellipsis < 0) return j == 16;
  if (j == 16) return false;  // "::" must stand for at least one group
  int n = 16 - j;
  for (int k = j - 1; k >= ellipsis; --k) out[k + n] = out[k];
  for (int k = ellipsis; k < ellipsis + n; ++k) out[k] = 0;
  return true;
}

bool IsMapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

// Formatting by hand: these run for every range the firewall writes, and
// snprintf was most of the cost of a large rule rewrite.
void AppendDecimal(std::string& out, unsigned v) {
  if (v >= 100) out += static_cast<char>('0' + v / 100);
  if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::string FormatV4(const uint8_t* b) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    AppendDecimal(out, b[i]);
  }
  return out;
}

void AppendHexGroup(std::string& out, unsigned v) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

// RFC 5952 text; a mapped address keeps the ::ffff: form here.
std::string FormatV6(const std::array<uint8_t, 16>& b) {
  if (IsMapped(b)) return "::ffff:" + FormatV4(&b[12]);
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>(b[2 * g] << 8 | b[2 * g + 1]);
  int best_start = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > best_len && g - start >= 2) {
      best_start = start;
      best_len = g - start;
    }
  }
  std::string out;
  out.reserve(39);
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    AppendHexGroup(out, groups[g]);
  }
  return out;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.is4_ = true;
  ip.bytes_[0] = a, ip.bytes_[1] = b, ip.bytes_[2] = c, ip.bytes_[3] = d;
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find(':') == std::string_view::npos) {
    uint8_t v4[4];
    if (!ParseV4(text, v4)) return std::nullopt;
    return V4(v4[0], v4[1], v4[2], v4[3]);
  }
  std::array<uint8_t, 16> v6;
  if (!ParseV6(text, v6)) return std::nullopt;
  return V6(v6);
}

bool IPAddr::is4in6() const { return !is4_ && IsMapped(bytes_); }

IPAddr IPAddr::Unmap() const {
  if (!is4in6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IPAddr IPAddr::WithBit(int i, bool on) const {
  IPAddr out = *this;
  uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
  if (on) {
    out.bytes_[i / 8] |= mask;
  } else {
    out.bytes_[i / 8] &= static_cast<uint8_t>(~mask);
  }
  return out;
}

IPAddr IPAddr::Masked(int bits) const {
  IPAddr out = *this;
  int len = BitLen();
  for (int i = bits < 0 ? 0 : bits; i < len; ++i) {
    if (i % 8 == 0 && i + 8 <= len) {
      out.bytes_[i / 8] = 0;
      i += 7;
      continue;
    }
    out = out.WithBit(i, false);
  }
  return out;
}

std::string IPAddr::String() const {
  if (is4_) return FormatV4(bytes_.data());
  if (IsMapped(bytes_)) return FormatV4(&bytes_[12]);
  return FormatV6(bytes_);
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.is4_) return a.bytes_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (a.bytes_[i] != 0) return false;
  return a.bytes_[15] == 1;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.is4_) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  return a.bytes_[0] == 0xFE && (a.bytes_[1] & 0xC0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr a = Unmap();
  if (a.is4_) return a.bytes_[0] == 224 && a.bytes_[1] == 0 && a.bytes_[2] == 0;
  return a.bytes_[0] == 0xFF && (a.bytes_[1] & 0x0F) == 0x02;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.is4_) return (a.bytes_[0] & 0xF0) == 0xE0;
  return a.bytes_[0] == 0xFF;
}

bool IPAddr::IsUnspecified() const {
  IPAddr a = Unmap();
  int n = a.is4_ ? 4 : 16;
  for (int i = 0; i < n; ++i)
    if (a.bytes_[i] != 0) return false;
  return true;
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IPAddr> addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  // Decimal digits only (leading zeros allowed, as the usual parsers do).
  if (bits_text.empty()) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return std::nullopt;
  }
  if (bits > addr->BitLen()) return std::nullopt;
  return IPPrefix(*addr, bits);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  // An IPv4-mapped IPv6 address is the IPv4 address; a range whose address
  // is IPv4-mapped (::ffff:a.b.c.d/n, n >= 96) is an IPv4 range of n - 96
  // bits. Otherwise the two families never contain each other.
  IPAddr a = ip.Unmap();
  if (addr_.is4()) return a.is4() && a.Masked(bits_) == addr_;
  if (addr_.is4in6() && bits_ >= 96) {
    return a.is4() && a.Masked(bits_ - 96) == addr_.Unmap().Masked(bits_ - 96);
  }
  return !a.is4() && a.Masked(bits_) == addr_;
}

std::string IPPrefix::String() const {
  std::string out = addr_.is4() ? addr_.String() : FormatV6(addr_.bytes());
  out += '/';
  AppendDecimal(out, static_cast<unsigned>(bits_));
  return out;
}

}  // namespace kestrom::base
