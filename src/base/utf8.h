// UTF-8 decoding and encoding, one code point at a time.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrom::base {

// The Unicode replacement character U+FFFD.
inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the UTF-8 sequence at s[i] (i < s.size()). On success returns the
// code point and advances i past the sequence. Invalid input (a bad lead
// byte, a truncated or overlong sequence, an encoded surrogate, a value
// beyond U+10FFFF) returns nullopt and advances i by one byte.
std::optional<char32_t> DecodeRune(std::string_view s, size_t& i);

// Appends the UTF-8 encoding of `r`, a Unicode scalar value.
void AppendRune(std::string& out, char32_t r);

}  // namespace kestrom::base
