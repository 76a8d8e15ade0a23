// Small shared helpers: hexadecimal, Base64, random identifiers, wall-clock
// time and string trimming. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::base {

// Lower-case hexadecimal of every byte.
std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal (either case); nullopt for odd length or a non-hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard Base64 with padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

// `n` bytes from the operating system's cryptographic random source.
std::string RandomBytes(size_t n);
// 16 random bytes as 32 lower-case hexadecimal digits (nonces, event ids).
std::string RandomID();

// The wall clock in Unix seconds.
int64_t NowUnix();

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Splits on every occurrence of `sep` (an empty text gives one empty field).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of ASCII white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The content of a single-quoted PowerShell string holding `s`: every
// character PowerShell reads as a single quote (U+0027, U+2018, U+2019,
// U+201A, U+201B) is doubled, so the text cannot end the string early. The
// caller writes the surrounding quotes. Every PowerShell command text that
// carries a value is built through this.
std::string PowerShellQuote(std::string_view s);

// Sorts 64-bit keys by their bits from `low_bit` up; the bits below (an
// index, say) only ride along. Least significant digit first, three
// passes, stable and linear in the number of keys, for the large range
// lists of the engine and the firewall plan; short lists use std::sort.
void RadixSort(std::vector<uint64_t>& keys, int low_bit);

}  // namespace kestrom::base
