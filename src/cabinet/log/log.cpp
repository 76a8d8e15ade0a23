#include "cabinet/log/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kestrom::cabinet::log {
namespace {

struct Config {
  std::mutex mu;
  Level min = Level::kInfo;          // Guarded by mu.
  enum Format format = Format::kText;  // Guarded by mu.
  Sink sink;                         // Guarded by mu.
};

Config& Cfg() {
  static Config c;
  return c;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

// Escapes for a JSON string body: quotes, backslashes and every control
// character (ESC included) as \u00XX, so neither a JSON reader nor a
// terminal sees them raw. Bytes >= 0x80 pass (UTF-8 text stays readable).
void AppendEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// A text value is written bare when it is a plain word, else quoted.
bool Bare(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return false;
  }
  return true;
}

std::string Timestamp(int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms % 1000));
  return buf;
}

}  // namespace

void Configure(Level min, enum Format format, Sink sink) {
  auto& c = Cfg();
  std::lock_guard<std::mutex> lock(c.mu);
  c.min = min;
  c.format = format;
  c.sink = std::move(sink);
}

base::Result<Level> ParseLevel(std::string_view t) {
  if (t == "debug") return Level::kDebug;
  if (t == "info") return Level::kInfo;
  if (t == "warn") return Level::kWarn;
  if (t == "error") return Level::kError;
  return base::Error::New("log level must be debug, info, warn or error");
}

base::Result<enum Format> ParseFormat(std::string_view t) {
  if (t == "text") return Format::kText;
  if (t == "json") return Format::kJson;
  return base::Error::New("log format must be text or json");
}

std::string FormatLine(enum Format format, Level level, std::string_view event,
                       std::initializer_list<Field> fields, int64_t unix_ms) {
  std::string out;
  if (format == Format::kJson) {
    out += "{\"time\":\"" + Timestamp(unix_ms) + "\",\"level\":\"" + LevelName(level) +
           "\",\"event\":\"";
    AppendEscaped(out, event);
    out += '"';
    for (const auto& [k, v] : fields) {
      out += ",\"";
      AppendEscaped(out, k);
      out += "\":\"";
      AppendEscaped(out, v);
      out += '"';
    }
    out += "}\n";
    return out;
  }
  out += Timestamp(unix_ms);
  out += ' ';
  out += LevelName(level);
  out += ' ';
  AppendEscaped(out, event);
  for (const auto& [k, v] : fields) {
    out += ' ';
    AppendEscaped(out, k);
    out += '=';
    if (Bare(v)) {
      out += v;
    } else {
      out += '"';
      AppendEscaped(out, v);
      out += '"';
    }
  }
  out += '\n';
  return out;
}

void Write(Level level, std::string_view event, std::initializer_list<Field> fields) {
  auto& c = Cfg();
  std::lock_guard<std::mutex> lock(c.mu);
  if (static_cast<int>(level) < static_cast<int>(c.min)) return;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string line = FormatLine(c.format, level, event, fields, now);
  if (c.sink) {
    c.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace kestrom::cabinet::log
