// The cabinet's operational log: one line per happening an operator may
// need (logins and their limits, enrollments, revocations, refused
// uploads, store outages), with a level, in text for people or JSON for
// log shippers.
//
// A line is an event name and a few named fields; values are escaped in
// both forms (control characters, terminal escapes and quotes never reach
// the terminal raw), so a host name or a user name an attacker chose
// cannot forge a line. Never pass a secret (passwords, tokens, keys) as a
// field.
//
// Thread-safety: Configure once at start (before threads start) or from
// tests; Write from any thread (lines are written whole, one at a time).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestrom::cabinet::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
enum class Format { kText, kJson };

using Field = std::pair<std::string_view, std::string>;
// Receives each finished line, newline included.
using Sink = std::function<void(std::string_view line)>;

// Lines below `min` are dropped. An empty sink writes to standard error.
void Configure(Level min, Format format, Sink sink = {});

// Parses "debug", "info", "warn", "error" / "text", "json".
base::Result<Level> ParseLevel(std::string_view text);
base::Result<Format> ParseFormat(std::string_view text);

void Write(Level level, std::string_view event, std::initializer_list<Field> fields = {});

inline void Info(std::string_view event, std::initializer_list<Field> fields = {}) {
  Write(Level::kInfo, event, fields);
}
inline void Warn(std::string_view event, std::initializer_list<Field> fields = {}) {
  Write(Level::kWarn, event, fields);
}
inline void Error(std::string_view event, std::initializer_list<Field> fields = {}) {
  Write(Level::kError, event, fields);
}

// The line as Write would emit it at `unix_ms` (for tests and for the
// sink-less callers that want the text).
std::string FormatLine(Format format, Level level, std::string_view event,
                   std::initializer_list<Field> fields, int64_t unix_ms);

}  // namespace kestrom::cabinet::log
