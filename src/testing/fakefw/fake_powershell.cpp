// Stand-in for powershell: the command texts the firewall sends,
//   powershell -NoProfile -NonInteractive -Command "Get-NetFirewallRule
//     -DisplayName '<pattern>' -ErrorAction SilentlyContinue |
//     Get-NetFirewallAddressFilter | Select-Object -ExpandProperty RemoteAddress"
//   powershell -NoProfile -NonInteractive -Command "Get-NetFirewallRule
//     -DisplayName '<pattern>' -ErrorAction SilentlyContinue | ForEach-Object {
//     $n = $_.DisplayName; $a = @(($_ | Get-NetFirewallAddressFilter).RemoteAddress);
//     if ($a.Count -eq 0) { $a = @('Any') }; foreach ($x in $a) { $n + [char]9 + $x } }"
//     (one line per address: name, tab, address)
//   powershell -NoProfile -NonInteractive -Command "$r = Get-NetFirewallRule
//     -DisplayName '<pattern>' -ErrorAction SilentlyContinue; if ($r) { $r |
//     Remove-NetFirewallRule; $r.Count }"
// over the rule store of store.h. The pattern is read as PowerShell reads a
// single-quoted string (any of ' U+2018 U+2019 U+201A U+201B ends it, two in
// a row stand for one), and the rest of the text must then be exactly the
// expected pipeline: a value that was not quoted properly fails to parse.
// Remote addresses print as PowerShell shows them: "Any" for a rule without
// addresses, IPv4 subnets with a dotted mask. Output lines longer than 80
// columns are broken as an 80-column console breaks them; the warning text
// of KESTROM_FAKEFW_PS_WARN goes to standard error (store.h).
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/util.h"
#include "testing/fakefw/store.h"

namespace fakefw = kestrom::testing::fakefw;

namespace {

constexpr char kReadHead[] = "Get-NetFirewallRule -DisplayName '";
constexpr char kReadTail[] =
    " -ErrorAction SilentlyContinue | Get-NetFirewallAddressFilter | "
    "Select-Object -ExpandProperty RemoteAddress";
constexpr char kNamesTail[] =
    " -ErrorAction SilentlyContinue | Select-Object -ExpandProperty DisplayName";
constexpr char kListTail[] =
    " -ErrorAction SilentlyContinue | ForEach-Object { $n = $_.DisplayName; "
    "$a = @(($_ | Get-NetFirewallAddressFilter).RemoteAddress); "
    "if ($a.Count -eq 0) { $a = @('Any') }; foreach ($x in $a) { $n + [char]9 + $x } }";
// The width of the console whose wrapping the output shows.
constexpr size_t kConsoleWidth = 80;

// Prints to standard output as the console does: every line broken after
// kConsoleWidth characters.
void Print(const char* format, ...) {
  char buf[16384];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n <= 0) return;
  std::string text(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  size_t column = 0;
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      column = 0;
    } else if (column == kConsoleWidth) {
      out += '\n';
      column = 0;
    }
    out += c;
    if (c != '\n') ++column;
  }
  std::fputs(out.c_str(), stdout);
}
constexpr char kRemoveHead[] = "$r = Get-NetFirewallRule -DisplayName '";
constexpr char kRemoveTail[] =
    " -ErrorAction SilentlyContinue; if ($r) { $r | Remove-NetFirewallRule; $r.Count }";

// Length of the single-quote character at s[i] (1 or 3 bytes), 0 if none.
size_t QuoteAt(const std::string& s, size_t i) {
  if (s[i] == '\'') return 1;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// Parses the body of a single-quoted string starting at `pos` (just past the
// opening quote). On success sets `pos` just past the closing quote.
std::optional<std::string> SingleQuoted(const std::string& s, size_t& pos) {
  std::string out;
  size_t i = pos;
  while (i < s.size()) {
    size_t q = QuoteAt(s, i);
    if (q == 0) {
      out += s[i++];
      continue;
    }
    size_t next = i + q < s.size() ? QuoteAt(s, i + q) : 0;
    if (next == 0) {
      pos = i + q;
      return out;
    }
    out += s.substr(i + q, next);  // a doubled quote stands for the second one
    i += q + next;
  }
  return std::nullopt;
}

// The pattern of a command of the form head + 'pattern' + tail.
std::optional<std::string> Pattern(const std::string& text, const std::string& head,
                                   const std::string& tail) {
  if (!kestrom::base::HasPrefix(text, head)) return std::nullopt;
  size_t pos = head.size();
  auto pattern = SingleQuoted(text, pos);
  if (!pattern || text.substr(pos) != tail) return std::nullopt;
  return pattern;
}

// How the address filter shows one remote address.
std::string Shown(const std::string& item) {
  auto prefix = kestrom::base::IPPrefix::Parse(item);
  if (!prefix || !prefix->is4() || prefix->bits() == 32) return item;
  uint32_t mask = prefix->bits() == 0 ? 0 : ~uint32_t{0} << (32 - prefix->bits());
  return prefix->addr().String() + "/" +
         kestrom::base::IPAddr::V4(static_cast<uint8_t>(mask >> 24),
                                   static_cast<uint8_t>(mask >> 16),
                                   static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask))
             .String();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = fakefw::ProgramArgs(argc, argv);
  fakefw::LogLaunch("powershell", args);
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" ||
      args[2] != "-Command") {
    std::printf("fake powershell: unexpected arguments\n");
    return 1;
  }
  const std::string& text = args[3];
  const std::string state = fakefw::StatePath();
  fakefw::PowerShellDelayIfAsked();
  if (std::string warn = fakefw::Env(fakefw::kPsWarnEnv); !warn.empty()) {
    std::fprintf(stderr, "%s\n", warn.c_str());
    std::fflush(stderr);
  }

  if (auto pattern = Pattern(text, kReadHead, kReadTail)) {
    fakefw::StoreLock lock(state);
    for (const auto& rule : fakefw::LoadRules(state)) {
      if (!fakefw::WildcardMatch(*pattern, rule.name)) continue;
      if (rule.remoteip.empty()) {
        Print("Any\n");
        continue;
      }
      for (const auto& item : kestrom::base::Split(rule.remoteip, ",")) {
        Print("%s\n", Shown(item).c_str());
      }
    }
    return 0;
  }

  if (auto pattern = Pattern(text, kReadHead, kListTail)) {
    fakefw::StoreLock lock(state);
    for (const auto& rule : fakefw::LoadRules(state)) {
      if (!fakefw::WildcardMatch(*pattern, rule.name)) continue;
      bool any = true;
      for (const auto& item : kestrom::base::Split(rule.remoteip, ",")) {
        if (item.empty()) continue;
        any = false;
        Print("%s\t%s\n", rule.name.c_str(), Shown(item).c_str());
      }
      if (any) Print("%s\tAny\n", rule.name.c_str());
    }
    return 0;
  }

  if (auto pattern = Pattern(text, kReadHead, kNamesTail)) {
    fakefw::StoreLock lock(state);
    for (const auto& rule : fakefw::LoadRules(state)) {
      if (fakefw::WildcardMatch(*pattern, rule.name)) Print("%s\n", rule.name.c_str());
    }
    return 0;
  }

  if (auto pattern = Pattern(text, kRemoveHead, kRemoveTail)) {
    fakefw::StoreLock lock(state);
    std::vector<fakefw::Rule> rules = fakefw::LoadRules(state);
    size_t before = rules.size();
    std::erase_if(rules, [&](const fakefw::Rule& r) {
      return fakefw::WildcardMatch(*pattern, r.name);
    });
    size_t removed = before - rules.size();
    if (removed > 0) {
      if (!fakefw::SaveRules(state, rules)) return 1;
      Print("%zu\n", removed);
    }
    return 0;
  }

  std::printf("ParserError: fake powershell does not know this command\n");
  return 1;
}
