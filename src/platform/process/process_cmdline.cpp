#include "platform/process/process.h"

namespace kestrom::platform {

namespace {

// Quotes one argument so that the Microsoft C runtime and CommandLineToArgvW
// read it back unchanged: backslashes are literal except before a double
// quote, where each must be doubled and the quote escaped.
void AppendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote must be doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string BuildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  // The program name is parsed by different rules (no backslash escapes), so
  // it is only ever wrapped in quotes; a path never contains a quote.
  if (program.find_first_of(" \t") != std::string::npos || program.empty()) {
    line += '"' + program + '"';
  } else {
    line += program;
  }
  for (const std::string& arg : args) {
    line += ' ';
    AppendQuoted(line, arg);
  }
  return line;
}

}  // namespace kestrom::platform
