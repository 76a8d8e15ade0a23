// POSIX stand-in: no machine registry. The process keeps an in-memory tree,
// empty unless a test fills it through registry_for_tests, so production
// callers always see missing keys and take their fallbacks.
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "base/format.h"
#include "base/util.h"
#include "platform/registry.h"

namespace kestrom::platform {

namespace {

struct Binary {
  std::string bytes;
};
struct ExpandString {
  std::string text;
};
using Value = std::variant<std::string, uint32_t, uint64_t, Binary, ExpandString>;

// The current user's hive lives below this top-level name of the same tree.
std::string InRoot(RegistryRoot root, const std::string& key) {
  return root == RegistryRoot::kCurrentUser ? "\\HKEY_CURRENT_USER\\" + key : key;
}

struct Key {
  std::string name;  // As first written.
  // Keyed by lower-case name; each entry keeps its written name. Insertion
  // order is not kept: listings come out sorted, which the contract allows.
  std::map<std::string, std::unique_ptr<Key>> subkeys;
  std::map<std::string, std::pair<std::string, Value>> values;
};

std::mutex mu;
Key root;  // Guarded by mu.

std::vector<std::string> PathParts(const std::string& key) {
  std::vector<std::string> parts;
  for (std::string& p : base::Split(key, "\\")) {
    if (!p.empty()) parts.push_back(std::move(p));
  }
  return parts;
}

// The key at `path`, or null. Caller holds mu.
Key* FindLocked(const std::string& path) {
  Key* k = &root;
  for (const std::string& part : PathParts(path)) {
    auto it = k->subkeys.find(base::ToLowerASCII(part));
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

Key* CreateLocked(const std::string& path) {
  Key* k = &root;
  for (const std::string& part : PathParts(path)) {
    auto& slot = k->subkeys[base::ToLowerASCII(part)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = part;
    }
    k = slot.get();
  }
  return k;
}

base::Error NotFound(std::string_view what, const std::string& name) {
  return base::Error::WithDetail(
      base::Sprintf("registry: %s %q: the system cannot find the file specified", what, name),
      RegistryNotFound{});
}

base::Result<Value> Lookup(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu);
  Key* k = FindLocked(key);
  if (k == nullptr) return NotFound("open", key);
  auto it = k->values.find(base::ToLowerASCII(value));
  if (it == k->values.end()) return NotFound("read value", value);
  return it->second.second;
}

// Registry type numbers, for the same error text as on Windows.
int TypeNumber(const Value& v) {
  switch (v.index()) {
    case 0: return 1;   // REG_SZ
    case 1: return 4;   // REG_DWORD
    case 2: return 11;  // REG_QWORD
    case 4: return 2;   // REG_EXPAND_SZ
    default: return 3;  // REG_BINARY
  }
}

base::Error WrongType(const std::string& value, const Value& v) {
  return base::Errorf("registry: value %q has type %d", value, TypeNumber(v));
}

base::Error Set(const std::string& key, const std::string& value, Value v) {
  std::lock_guard<std::mutex> lock(mu);
  Key* k = CreateLocked(key);
  k->values[base::ToLowerASCII(value)] = {value, std::move(v)};
  return {};
}

}  // namespace

bool IsRegistryNotFound(const base::Error& err) { return err.Find<RegistryNotFound>() != nullptr; }

base::Result<std::vector<std::string>> RegistrySubKeyNames(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  Key* k = FindLocked(key);
  if (k == nullptr) return NotFound("open", key);
  std::vector<std::string> names;
  for (const auto& [lower, sub] : k->subkeys) names.push_back(sub->name);
  return names;
}

base::Result<std::vector<std::string>> RegistryValueNames(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  Key* k = FindLocked(key);
  if (k == nullptr) return NotFound("open", key);
  std::vector<std::string> names;
  for (const auto& [lower, entry] : k->values) {
    if (!entry.first.empty()) names.push_back(entry.first);
  }
  return names;
}

base::Result<std::string> RegistryReadString(const std::string& key, const std::string& value) {
  return RegistryReadStringIn(RegistryRoot::kLocalMachine, key, value);
}

base::Result<std::string> RegistryReadStringIn(RegistryRoot root, const std::string& key,
                                               const std::string& value) {
  base::Result<Value> v = Lookup(InRoot(root, key), value);
  if (!v.ok()) return v.error();
  if (const auto* s = std::get_if<std::string>(&*v)) {
    return std::string(s->substr(0, s->find('\0')));
  }
  if (const auto* e = std::get_if<ExpandString>(&*v)) {
    return std::string(e->text.substr(0, e->text.find('\0')));
  }
  return WrongType(value, *v);
}

base::Result<uint64_t> RegistryReadInteger(const std::string& key, const std::string& value) {
  return RegistryReadIntegerIn(RegistryRoot::kLocalMachine, key, value);
}

base::Result<uint64_t> RegistryReadIntegerIn(RegistryRoot root, const std::string& key,
                                             const std::string& value) {
  base::Result<Value> v = Lookup(InRoot(root, key), value);
  if (!v.ok()) return v.error();
  if (const auto* d = std::get_if<uint32_t>(&*v)) return static_cast<uint64_t>(*d);
  if (const auto* q = std::get_if<uint64_t>(&*v)) return *q;
  return WrongType(value, *v);
}

base::Result<std::vector<std::string>> RegistryReadMultiString(const std::string& key,
                                                               const std::string& value) {
  base::Result<Value> v = Lookup(key, value);
  if (!v.ok()) return v.error();
  // The stand-in's writers offer no multi-string values.
  return WrongType(value, *v);
}

base::Result<uint32_t> RegistryValueType(RegistryRoot root, const std::string& key,
                                         const std::string& value) {
  base::Result<Value> v = Lookup(InRoot(root, key), value);
  if (!v.ok()) return v.error();
  return static_cast<uint32_t>(TypeNumber(*v));
}

base::Error RegistrySetString(RegistryRoot root, const std::string& key, const std::string& value,
                              const std::string& data, bool expandable) {
  if (expandable) return Set(InRoot(root, key), value, ExpandString{data});
  return Set(InRoot(root, key), value, data);
}

base::Error RegistrySetDword(RegistryRoot root, const std::string& key, const std::string& value,
                             uint32_t data) {
  return Set(InRoot(root, key), value, data);
}

base::Error RegistryDeleteValue(RegistryRoot root, const std::string& key,
                                const std::string& value) {
  std::lock_guard<std::mutex> lock(mu);
  Key* k = FindLocked(InRoot(root, key));
  if (k == nullptr) return NotFound("open", key);
  if (k->values.erase(base::ToLowerASCII(value)) == 0) return NotFound("delete value", value);
  return {};
}

base::Error RegistryDeleteTree(RegistryRoot root, const std::string& key) {
  std::vector<std::string> parts = PathParts(InRoot(root, key));
  if (PathParts(key).empty()) {
    return base::Error::New("registry: delete: refusing to delete the root");
  }
  std::lock_guard<std::mutex> lock(mu);
  std::string last = base::ToLowerASCII(parts.back());
  parts.pop_back();
  Key* parent = FindLocked(base::Join(parts, "\\"));
  if (parent != nullptr) parent->subkeys.erase(last);
  return {};
}

namespace registry_for_tests {

base::Error WriteString(const std::string& key, const std::string& value,
                        const std::string& data) {
  return Set(key, value, data);
}

base::Error WriteDword(const std::string& key, const std::string& value, uint32_t data) {
  return Set(key, value, data);
}

base::Error WriteQword(const std::string& key, const std::string& value, uint64_t data) {
  return Set(key, value, data);
}

base::Error WriteBinary(const std::string& key, const std::string& value,
                        const std::string& data) {
  return Set(key, value, Binary{data});
}

base::Error DeleteTree(const std::string& key) {
  return RegistryDeleteTree(RegistryRoot::kLocalMachine, key);
}

bool SystemKeysAreScratch() { return true; }

}  // namespace registry_for_tests

}  // namespace kestrom::platform
