#include "lockout/casefold.h"

#include <cstdint>

#include "base/utf8.h"

namespace kestrom::lockout {

namespace {

// Pairs where the upper case is even and the lower case the next odd code
// point (and vice versa), block by block.
bool InEvenOddPairs(char32_t r) {
  return (r >= 0x0100 && r <= 0x012F) || (r >= 0x0132 && r <= 0x0137) ||
         (r >= 0x014A && r <= 0x0177) || (r >= 0x01DE && r <= 0x01EF) ||
         (r >= 0x01F8 && r <= 0x021F) || (r >= 0x0222 && r <= 0x0233) ||
         (r >= 0x0246 && r <= 0x024F) || (r >= 0x03D8 && r <= 0x03EF) ||
         (r >= 0x0460 && r <= 0x0481) || (r >= 0x048A && r <= 0x04BF) ||
         (r >= 0x04D0 && r <= 0x052F) || (r >= 0x1E00 && r <= 0x1E95) ||
         (r >= 0x1EA0 && r <= 0x1EFF) || (r >= 0xA640 && r <= 0xA66D) ||
         (r >= 0xA680 && r <= 0xA69B);
}

bool InOddEvenPairs(char32_t r) {
  return (r >= 0x0139 && r <= 0x0148) || (r >= 0x0179 && r <= 0x017E) ||
         (r >= 0x01CD && r <= 0x01DC) || (r >= 0x04C1 && r <= 0x04CE);
}

// The representative of r's simple case-folding orbit.
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  switch (r) {
    case 0x00B5: return 0x03BC;  // micro sign -> mu
    case 0x0178: return 0x00FF;  // Y with diaeresis
    case 0x017F: return 's';     // long s
    case 0x1E9E: return 0x00DF;  // capital sharp s
    case 0x212A: return 'k';     // Kelvin sign
    case 0x212B: return 0x00E5;  // Angstrom sign
    case 0x2126: return 0x03C9;  // Ohm sign
    case 0x0345: return 0x03B9;  // ypogegrammeni
    case 0x1FBE: return 0x03B9;  // prosgegrammeni
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x038E: return 0x03CD;
    case 0x038F: return 0x03CE;
    case 0x037F: return 0x03F3;
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03F4: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x03CF: return 0x03D7;
    case 0x03F7: return 0x03F8;
    case 0x03F9: return 0x03F2;
    case 0x03FA: return 0x03FB;
    case 0x04C0: return 0x04CF;
    case 0x1C80: return 0x0432;  // Cyrillic rounded and tall variants
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84: return 0x0442;
    case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    case 0x1C88: return 0xA64B;
    case 0x1E9B: return 0x1E61;  // long s with dot above
    default: break;
  }
  if (r >= 0x00C0 && r <= 0x00DE && r != 0x00D7) return r + 0x20;
  if (r >= 0x0388 && r <= 0x038A) return r + 0x25;
  if (r >= 0x0391 && r <= 0x03AB && r != 0x03A2) return r + 0x20;
  if (r >= 0x03FD && r <= 0x03FF) return r - 0x82;  // -> U+037B..U+037D
  if (r >= 0x0400 && r <= 0x040F) return r + 0x50;
  if (r >= 0x0410 && r <= 0x042F) return r + 0x20;
  if (InEvenOddPairs(r)) return r | 1;
  if (InOddEvenPairs(r)) return (r & 1) ? r + 1 : r;
  // Dz digraphs: three forms each.
  if (r == 0x01C4 || r == 0x01C5) return 0x01C6;
  if (r == 0x01C7 || r == 0x01C8) return 0x01C9;
  if (r == 0x01CA || r == 0x01CB) return 0x01CC;
  if (r == 0x01F1 || r == 0x01F2) return 0x01F3;
  return r;
}

// Decodes one UTF-8 character at s[i] and advances i; an invalid byte
// comes back as a value outside Unicode that encodes the byte itself, so
// folding leaves it unchanged.
char32_t Decode(std::string_view s, size_t& i) {
  size_t start = i;
  std::optional<char32_t> r = base::DecodeRune(s, i);
  return r ? *r : 0x110000 + static_cast<unsigned char>(s[start]);
}

void Append(std::string& out, char32_t r) {
  if (r >= 0x110000) {
    out += static_cast<char>(r - 0x110000);
  } else {
    base::AppendRune(out, r);
  }
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) Append(out, Fold(Decode(s, i)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(Decode(a, i)) != Fold(Decode(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kestrom::lockout
