#include "base/flags.h"

#include <optional>

#include "base/format.h"

namespace kestrom::base {

const Error& ErrHelp() {
  static const Error kErr = Error::New("flag: help requested");
  return kErr;
}

namespace {

// Go's rule for underscores in numbers with base prefix detection: they
// may only separate digits or follow the base prefix.
bool UnderscoresOK(const std::string& s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): optional sign, then a 0x / 0o / 0b prefix or
// a leading 0 for octal, otherwise decimal.
std::optional<int64_t> ParseInt(const std::string& text, bool* range_error) {
  *range_error = false;
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s = s.substr(1);
  }
  if (s.empty() || !UnderscoresOK(s)) return std::nullopt;
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s = s.substr(2);
    else if (p == 'o') base = 8, s = s.substr(2);
    else if (p == 'b') base = 2, s = s.substr(2);
    else base = 8, s = s.substr(1);
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    char lower = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') d = c - '0';
    else if (lower >= 'a' && lower <= 'z') d = lower - 'a' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *range_error = true;
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (value > limit) {
    *range_error = true;
    return std::nullopt;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::String(std::string* target, const std::string& name, std::string def,
                     const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Flag::Kind::kString, target, def, usage};
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def,
                  const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Flag::Kind::kInt, target, std::to_string(def), usage};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Flag::Kind::kBool, target, def ? "true" : "false", usage};
}

std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    const char* type = flag.kind == Flag::Kind::kString ? "string"
                       : flag.kind == Flag::Kind::kInt  ? "int"
                                                        : "";
    if (*type) {
      line += ' ';
      line += type;
    }
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    bool zero = flag.def.empty() || flag.def == "0" || flag.def == "false";
    if (!zero) {
      line += flag.kind == Flag::Kind::kString ? Sprintf(" (default %q)", flag.def)
                                               : Sprintf(" (default %s)", flag.def);
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::Fail(Error err) {
  if (output_) {
    output_(err.message() + "\n");
    output_(Usage());
  }
  return err;
}

Error FlagSet::Set(const std::string& name, const Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Flag::Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return Error();
    case Flag::Kind::kInt: {
      bool range = false;
      auto v = ParseInt(value, &range);
      if (!v) {
        return Fail(Errorf("invalid value %q for flag -%s: %s", value, name,
                           range ? "value out of range" : "parse error"));
      }
      *static_cast<int64_t*>(flag.target) = *v;
      return Error();
    }
    case Flag::Kind::kBool: {
      static const std::map<std::string, bool> kValues = {
          {"1", true},     {"t", true},      {"T", true},     {"true", true},
          {"TRUE", true},  {"True", true},   {"0", false},    {"f", false},
          {"F", false},    {"false", false}, {"FALSE", false}, {"False", false}};
      auto it = kValues.find(value);
      if (it == kValues.end()) {
        return Fail(Errorf("invalid boolean value %q for -%s: parse error", value, name));
      }
      *static_cast<bool*>(flag.target) = it->second;
      return Error();
    }
  }
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: %s", arg));
    }
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        if (output_) output_(Usage());
        return ErrHelp();
      }
      return Fail(Errorf("flag provided but not defined: -%s", name));
    }
    const Flag& flag = it->second;
    if (flag.kind == Flag::Kind::kBool) {
      Error err = Set(name, flag, has_value ? value : "true");
      if (!err.ok()) return err;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Fail(Errorf("flag needs an argument: -%s", name));
      value = args[i++];
    }
    Error err = Set(name, flag, value);
    if (!err.ok()) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace kestrom::base
