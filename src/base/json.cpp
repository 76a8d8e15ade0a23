#include "base/json.h"

#include <cctype>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace kestrom::base {

namespace {

// Builds a Json from the parser's events. Unlike nlohmann's own builder it
// stops at the first level beyond `max_depth`, and it appends object
// members directly, finding repeated keys through a hash index once an
// object grows beyond a few members, instead of the ordered map's linear
// search for every key (quadratic in the width of an object).
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) {
    failure_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    auto& members = f.node->get_ref<Json::object_t&>();
    auto& list = static_cast<Json::object_t::Container&>(members);
    if (!f.index && list.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < list.size(); ++i) f.index->emplace(list[i].first, i);
    }
    if (f.index) {
      auto [it, fresh] = f.index->emplace(k, list.size());
      if (!fresh) {
        member_ = &list[it->second].second;
        return true;
      }
    } else {
      for (auto& m : list) {
        if (m.first == k) {
          member_ = &m.second;
          return true;
        }
      }
    }
    list.emplace_back(std::move(k), Json());
    member_ = &list.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    failure_ = ex.what();
    return false;
  }

  // Why parsing stopped; empty when it did not.
  const std::string& failure() const { return failure_; }

 private:
  static constexpr size_t kIndexFrom = 16;

  struct Frame {
    Json* node;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Places `v` where the parser is: the root, the next array element or
  // the member whose key came last. Returns where it went.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool value(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= max_depth_) {
      failure_ = Sprintf("nested deeper than %d levels", max_depth_);
      return false;
    }
    // While a child is open its parent gets no new element, so the pointer
    // stays valid.
    stack_.push_back(Frame{place(std::move(container)), nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  const size_t max_depth_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;
  std::string failure_;
};

Result<Json> Parse(std::string_view text, size_t max_depth, bool whole) {
  Json root;
  BoundedBuilder builder(root, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid json: ") + e.what());
  }
  if (!ok) {
    return Error::New("invalid json: " +
                      (builder.failure().empty() ? std::string("parse error") : builder.failure()));
  }
  return root;
}

}  // namespace

Result<Json> ParseJson(std::string_view text, size_t max_depth) {
  return Parse(text, max_depth, true);
}

Result<Json> ParseFirstJson(std::string_view text, size_t max_depth) {
  return Parse(text, max_depth, false);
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
