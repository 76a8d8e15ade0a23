// IP addresses and prefixes: strict parsing and canonical text.
//
// Parsing is as strict as the usual standard-library parsers: IPv4 is
// dotted decimal with four parts and no leading zeros; IPv6 has at most one
// "::", at most four hex digits per group, and may end in an embedded IPv4
// part; zones ("%eth0") never parse. A prefix is "address/bits" with the
// bits in decimal (a dotted mask does not parse).
//
// Canonical text: IPv4 dotted decimal; IPv6 per RFC 5952 (lower case,
// leading zeros dropped, the longest run of two or more zero groups - the
// first on a tie - written as "::"). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) prints as its IPv4 form.
//
// Everything here is a pure function or an immutable value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrom::base {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 16 bytes in network order.
  static IPAddr V6(const std::array<uint8_t, 16>& bytes);

  // nullopt for anything that is not exactly one address (no trimming).
  static std::optional<IPAddr> Parse(std::string_view text);

  bool is4() const { return is4_; }
  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool is4in6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; itself otherwise.
  IPAddr Unmap() const;
  // Address width in bits: 32 or 128.
  int BitLen() const { return is4_ ? 32 : 128; }
  // Bytes in network order: the first 4 for IPv4, all 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // Bit i counted from the most significant (0) of the address.
  bool Bit(int i) const { return (bytes_[i / 8] >> (7 - i % 8)) & 1; }
  IPAddr WithBit(int i, bool on) const;
  // The address with every bit from `bits` on cleared.
  IPAddr Masked(int bits) const;

  std::string String() const;

  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;

  // Orders IPv4 before IPv6, then by bytes.
  auto operator<=>(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool is4_ = false;
};

class IPPrefix {
 public:
  IPPrefix() = default;
  // `bits` must be within 0..addr.BitLen(); host bits are cleared.
  IPPrefix(IPAddr addr, int bits) : addr_(addr.Masked(bits)), bits_(bits) {}

  // "address/bits". The address may carry host bits (they are cleared);
  // an IPv4 address gives a 32-bit family range, any IPv6 text (mapped
  // forms included) a 128-bit one. nullopt for anything else.
  static std::optional<IPPrefix> Parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool is4() const { return addr_.is4(); }

  // True when `ip` is inside the range. An IPv4-mapped address counts as
  // IPv4, and a range of IPv4-mapped addresses (::ffff:a.b.c.d/n, n >= 96)
  // as the IPv4 range it maps; apart from that an IPv4 address is never in
  // an IPv6 range (::/0 does not contain 8.8.8.8) nor the reverse.
  bool Contains(const IPAddr& ip) const;

  // Canonical text: network address, "/", prefix length. A 128-bit range
  // whose address is IPv4-mapped keeps the IPv6 form (::ffff:a.b.c.d/n), so
  // the text always parses back to the same range.
  std::string String() const;

  auto operator<=>(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace kestrom::base
