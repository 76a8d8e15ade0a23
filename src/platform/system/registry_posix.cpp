// POSIX stand-in: no machine registry. The process keeps an in-memory tree
// of HKEY_LOCAL_MACHINE, empty unless a test fills it through
// registry_for_tests, or the file named by KESTROM_REGISTRY_FILE seeds it
// (so that a foreground agent, a benchmark or scripts/run can see, say, an
// installed SQL Server). Without either, production callers see missing
// keys and take their fallbacks.
//
// The seed file is read once, at the first registry call. It is what the
// machine's configuration would be, so it must be as trustworthy: a
// regular file of at most 1 MiB, owned by root or by the process's user,
// writable by nobody else (no group or other write bit). Anything else is
// refused with one line on standard error and the tree stays empty. Its
// form is a small subset of the ".reg" export format:
//
//   ; a comment
//   [SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL]
//   "MSSQLSERVER"="MSSQL16.MSSQLSERVER"
//   "SomeNumber"=dword:000005a0
//   "Big"=qword:00000000000005a0
//
// Strings take \\ and \" escapes; a line that is none of these refuses the
// whole file (a half-read configuration is worse than none).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "base/format.h"
#include "base/util.h"
#include "platform/system/registry.h"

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

constexpr off_t kSeedMaxBytes = 1 << 20;

// Reads the seed file: its text, or why it is refused.
base::Result<std::string> readSeed(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::ErrnoError(std::string("open ") + path, errno);
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } c{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::ErrnoError(std::string("stat ") + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Errorf("%s is writable by others", path);
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return base::Errorf("%s belongs to another user", path);
  }
  if (st.st_size > kSeedMaxBytes) return base::Errorf("%s is larger than 1 MiB", path);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(std::string("read ") + path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kSeedMaxBytes)) {
      return base::Errorf("%s is larger than 1 MiB", path);
    }
  }
  return text;
}

// A quoted string at the start of `s` (after the opening quote at 0): its
// unescaped text and the rest after the closing quote.
bool quoted(std::string_view s, std::string& out, std::string_view& rest) {
  if (s.empty() || s[0] != '"') return false;
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      out += s[++i];
    } else if (s[i] == '"') {
      rest = s.substr(i + 1);
      return true;
    } else {
      out += s[i];
    }
  }
  return false;
}

bool hexNumber(std::string_view s, size_t max_digits, uint64_t& out) {
  if (s.empty() || s.size() > max_digits) return false;
  out = 0;
  for (char ch : s) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

// Parses the seed into `into`; an error names the first bad line.
base::Error parseSeed(const std::string& text, Key& into) {
  Key* current = nullptr;
  int number = 0;
  for (std::string& raw : base::Split(text, "\n")) {
    ++number;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return base::Errorf("line %d: bad key", number);
      current = &into;
      for (const std::string& part : PathParts(std::string(line.substr(1, line.size() - 2)))) {
        auto& slot = current->subkeys[base::ToLowerASCII(part)];
        if (!slot) {
          slot = std::make_unique<Key>();
          slot->name = part;
        }
        current = slot.get();
      }
      continue;
    }
    std::string name, data;
    std::string_view rest;
    if (current == nullptr || !quoted(line, name, rest) || rest.empty() || rest[0] != '=') {
      return base::Errorf("line %d: expected [key] or \"name\"=value", number);
    }
    rest.remove_prefix(1);
    Value v;
    uint64_t n = 0;
    std::string_view after;
    if (quoted(rest, data, after) && after.empty()) {
      v = data;
    } else if (rest.starts_with("dword:") && hexNumber(rest.substr(6), 8, n)) {
      v = static_cast<uint32_t>(n);
    } else if (rest.starts_with("qword:") && hexNumber(rest.substr(6), 16, n)) {
      v = n;
    } else {
      return base::Errorf("line %d: unsupported value", number);
    }
    current->values[base::ToLowerASCII(name)] = {name, std::move(v)};
  }
  return {};
}

// Moves the keys and values of `from` into `into` (later ones win).
void mergeKeys(Key& into, Key& from) {
  for (auto& [lower, entry] : from.values) into.values[lower] = std::move(entry);
  for (auto& [lower, sub] : from.subkeys) {
    auto& slot = into.subkeys[lower];
    if (!slot) {
      slot = std::move(sub);
    } else {
      mergeKeys(*slot, *sub);
    }
  }
}

// Reads, checks and parses a seed file and merges it into the tree; the
// tree is untouched when the file is refused. Caller holds mu.
base::Error seedFromFileLocked(const char* path) {
  base::Result<std::string> text = readSeed(path);
  if (!text.ok()) return text.error();
  Key seeded;
  if (base::Error err = parseSeed(*text, seeded); !err.ok()) {
    return base::Errorf("%s: %v", path, err);
  }
  mergeKeys(root, seeded);
  return {};
}

// Seeds the tree from KESTROM_REGISTRY_FILE, once per process. Caller holds
// mu.
void seedOnceLocked() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* path = std::getenv("KESTROM_REGISTRY_FILE");
  if (path == nullptr || *path == '\0') return;
  if (base::Error err = seedFromFileLocked(path); !err.ok()) {
    std::fprintf(stderr, "registry stand-in: KESTROM_REGISTRY_FILE refused: %s\n",
                 err.message().c_str());
  }
}

base::Result<Value> Lookup(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu);
  seedOnceLocked();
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
  seedOnceLocked();
  Key* k = CreateLocked(key);
  k->values[base::ToLowerASCII(value)] = {value, std::move(v)};
  return {};
}

}  // namespace

bool IsRegistryNotFound(const base::Error& err) { return err.Find<RegistryNotFound>() != nullptr; }

base::Result<std::vector<std::string>> RegistrySubKeyNames(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  seedOnceLocked();
  Key* k = FindLocked(key);
  if (k == nullptr) return NotFound("open", key);
  std::vector<std::string> names;
  for (const auto& [lower, sub] : k->subkeys) names.push_back(sub->name);
  return names;
}

base::Result<std::vector<std::string>> RegistryValueNames(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  seedOnceLocked();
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
  seedOnceLocked();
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
  seedOnceLocked();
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

base::Error SeedFromFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  seedOnceLocked();
  return seedFromFileLocked(path.c_str());
}

}  // namespace registry_for_tests

}  // namespace kestrom::platform
