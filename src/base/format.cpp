#include "base/format.h"

#include "base/utf8.h"

#include <cinttypes>
#include <cstdio>

namespace kestrom::base {

namespace {

// An approximation of Go's unicode.IsPrint for the runes our texts carry:
// controls, format characters, separators other than the space, surrogates
// and non-characters are escaped; everything else is printed as is.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void AppendHex(std::string& out, uint64_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 0xF];
}

void Pad(std::string& out, std::string_view text, int width, bool left, bool zero) {
  int n = static_cast<int>(text.size());
  if (width <= n) {
    out += text;
    return;
  }
  if (left) {
    out += text;
    out.append(static_cast<size_t>(width - n), ' ');
  } else if (zero) {
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out += text.substr(0, sign);
    out.append(static_cast<size_t>(width - n), '0');
    out += text.substr(sign);
  } else {
    out.append(static_cast<size_t>(width - n), ' ');
    out += text;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    std::optional<char32_t> rune = DecodeRune(s, i);
    if (!rune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    int32_t r = static_cast<int32_t>(*rune);
    size_t len = i - start;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(start, len));
        } else if (r < 0x80 && r < 0x20) {
          out += "\\x";
          AppendHex(out, static_cast<uint64_t>(r), 2);
        } else if (r == 0x7F) {
          out += "\\x7f";
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint64_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint64_t>(r), 8);
        }
    }
  }
  out += '"';
  return out;
}

void FmtArg::Append(std::string& out, char verb, int precision) const {
  switch (kind_) {
    case Kind::kNil:
      out += verb == 'q' ? "\"\"" : "<nil>";
      return;
    case Kind::kString:
      if (verb == 'q') {
        out += Quote(str_);
      } else if (verb == 'x') {
        for (unsigned char c : str_) AppendHex(out, c, 2);
      } else {
        out += str_;
      }
      return;
    case Kind::kError:
      out += verb == 'q' ? Quote(err_.message()) : err_.message();
      return;
    case Kind::kBool:
      out += int_ ? "true" : "false";
      return;
    case Kind::kInt: {
      if (verb == 'x') {
        uint64_t mag = int_ < 0 ? 0 - static_cast<uint64_t>(int_) : static_cast<uint64_t>(int_);
        std::string digits;
        do {
          digits.insert(digits.begin(), "0123456789abcdef"[mag & 0xF]);
          mag >>= 4;
        } while (mag);
        if (int_ < 0) out += '-';
        out += digits;
      } else if (verb == 'f') {
        FmtArg(static_cast<double>(int_)).Append(out, verb, precision);
      } else {
        out += std::to_string(int_);
      }
      return;
    }
    case Kind::kUint: {
      if (verb == 'x') {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%" PRIx64, uint_);
        out += buf;
      } else {
        out += std::to_string(uint_);
      }
      return;
    }
    case Kind::kFloat: {
      char buf[64];
      if (verb == 'f' || precision >= 0) {
        std::snprintf(buf, sizeof buf, "%.*f", precision >= 0 ? precision : 6, float_);
      } else {
        std::snprintf(buf, sizeof buf, "%g", float_);
      }
      out += buf;
      return;
    }
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const FmtArg& item : *list_) {
        if (!first) out += ' ';
        first = false;
        item.Append(out, verb, precision);
      }
      out += ']';
      return;
    }
  }
}

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    bool left = false, zero = false;
    while (j < format.size() && (format[j] == '-' || format[j] == '0' || format[j] == '+')) {
      if (format[j] == '-') left = true;
      if (format[j] == '0') zero = true;
      ++j;
    }
    int width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = width * 10 + (format[j] - '0');
      ++j;
    }
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      ++j;
      precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        precision = precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[next++];
    if (verb == 'w' && wrapped != nullptr && wrapped->ok() && arg.kind() == FmtArg::Kind::kError) {
      *wrapped = arg.error();
    }
    std::string text;
    arg.Append(text, verb == 'w' ? 'v' : verb, precision);
    Pad(out, text, width, left, zero && !left);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].Append(out, 'v', -1);
    }
    out += ')';
  }
  return out;
}

}  // namespace kestrom::base
