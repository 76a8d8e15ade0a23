// JSON helpers over nlohmann::ordered_json (keys keep insertion order, so a
// record's fields come out in their defined order).
//
// Encoding: Dump() gives two-space indented text for files, DumpCompact()
// the wire form; EscapeHTML() rewrites '<', '>' and '&' as \u003c, \u003e,
// \u0026 where a reader expects that. Invalid UTF-8 is replaced by U+FFFD
// instead of failing. OptionalList() writes null for a list never set and
// [] for an empty one.
//
// Decoding: ParseJson() never throws and is the one way in for JSON text
// this program did not write itself. It refuses documents nested deeper
// than kMaxJsonDepth as soon as the parser meets the extra level, before
// anything deeper is built (copying, printing and destroying a value
// recurse once per level), and reads objects of any width in linear time
// (repeated keys keep their first position and take the last value).
// JsonReader reads one object's fields
// leniently: absent keys and null leave the target untouched, unknown keys
// are ignored, keys match exactly or else case-insensitively, and a value
// of the wrong type is skipped and remembered as the first error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrom::base {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a parsed document may have; a
// bare scalar has depth 0, "[]" depth 1.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses a whole document. Trailing white space is allowed, anything else
// after the value is an error; so is nesting deeper than `max_depth`.
Result<Json> ParseJson(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Parses the first JSON value of `text` and ignores what follows it (as a
// stream decoder reading one value would).
Result<Json> ParseFirstJson(std::string_view text, size_t max_depth = kMaxJsonDepth);

std::string Dump(const Json& value);         // two-space indentation, no trailing line feed
std::string DumpCompact(const Json& value);  // no white space
std::string EscapeHTML(std::string_view json_text);

template <typename T>
Json OptionalList(const std::optional<std::vector<T>>& list) {
  if (!list) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& v : *list) arr.push_back(v);
  return arr;
}

class JsonReader {
 public:
  // `value` need not be an object: then every read leaves its target
  // untouched and error() reports the mismatch (unless it is null).
  explicit JsonReader(const Json& value);

  void Int(std::string_view key, int64_t& out);
  void Uint(std::string_view key, uint64_t& out);
  void Bool(std::string_view key, bool& out);
  void String(std::string_view key, std::string& out);
  void Double(std::string_view key, double& out);
  void StringList(std::string_view key, std::optional<std::vector<std::string>>& out);
  void IntList(std::string_view key, std::optional<std::vector<int64_t>>& out);
  // Calls `read` with the nested value when the key holds an object.
  void Object(std::string_view key, const std::function<void(JsonReader&)>& read);
  // Calls `read` for each member of a nested object, in document order.
  void Map(std::string_view key,
           const std::function<void(const std::string&, JsonReader&)>& read);
  // The raw value of a key, or nullptr when absent.
  const Json* Raw(std::string_view key) const;

  // The first type mismatch met, here or in nested readers.
  const Error& error() const { return error_; }
  void Fail(std::string_view key, std::string_view want);

 private:
  const Json& value_;
  Error error_;
};

}  // namespace kestrom::base
