#include "base/json.h"

#include <cctype>

#include "base/format.h"

namespace kestrom::base {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid json: ") + e.what());
  }
}

std::string Dump(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string DumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EscapeHTML(std::string_view json_text) {
  // These characters only ever occur inside strings in JSON text, so a plain
  // substitution cannot change the document's structure.
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

JsonReader::JsonReader(const Json& value) : value_(value) {
  if (!value.is_object() && !value.is_null()) {
    error_ = Error::New("json: cannot read " + std::string(value.type_name()) + " as an object");
  }
}

const Json* JsonReader::Raw(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(std::string(key));
  if (it != value_.end()) return &*it;
  for (auto i = value_.begin(); i != value_.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; ++n) {
      same = std::tolower(static_cast<unsigned char>(k[n])) ==
             std::tolower(static_cast<unsigned char>(key[n]));
    }
    if (same) return &*i;
  }
  return nullptr;
}

void JsonReader::Fail(std::string_view key, std::string_view want) {
  if (error_.ok()) error_ = Errorf("json: cannot read field %q as %s", key, want);
}

void JsonReader::Int(std::string_view key, int64_t& out) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(key, "int64");
    }
    out = v->get<int64_t>();
    return;
  }
  Fail(key, "int64");
}

void JsonReader::Uint(std::string_view key, uint64_t& out) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return;
  }
  Fail(key, "uint64");
}

void JsonReader::Bool(std::string_view key, bool& out) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
    return;
  }
  Fail(key, "bool");
}

void JsonReader::String(std::string_view key, std::string& out) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_string()) {
    out = v->get<std::string>();
    return;
  }
  Fail(key, "string");
}

void JsonReader::Double(std::string_view key, double& out) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number()) {
    out = v->get<double>();
    return;
  }
  Fail(key, "number");
}

void JsonReader::StringList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Fail(key, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else if (item.is_null()) {
      list.emplace_back();
    } else {
      Fail(key, "[]string");
      list.emplace_back();
    }
  }
  out = std::move(list);
}

void JsonReader::IntList(std::string_view key, std::optional<std::vector<int64_t>>& out) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Fail(key, "[]int64");
  std::vector<int64_t> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_number_integer() &&
        !(item.is_number_unsigned() && item.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      list.push_back(item.get<int64_t>());
    } else {
      if (!item.is_null()) Fail(key, "[]int64");
      list.push_back(0);
    }
  }
  out = std::move(list);
}

void JsonReader::Object(std::string_view key, const std::function<void(JsonReader&)>& read) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return Fail(key, "object");
  JsonReader nested(*v);
  read(nested);
  if (error_.ok() && !nested.error().ok()) error_ = nested.error();
}

void JsonReader::Map(std::string_view key,
                     const std::function<void(const std::string&, JsonReader&)>& read) {
  const Json* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return Fail(key, "object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    JsonReader nested(it.value());
    read(it.key(), nested);
    if (error_.ok() && !nested.error().ok()) error_ = nested.error();
  }
}

}  // namespace kestrom::base
