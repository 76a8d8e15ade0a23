#include "state/state.h"

#include <charconv>
#include <filesystem>
#include <memory>

#include "platform/files/files.h"

namespace kestrom::state {

namespace {

base::Json BanToJson(const BanEntry& b) {
  base::Json j = base::Json::object();
  j["cidr"] = b.CIDR;
  j["service"] = b.Service;
  j["banned_at"] = b.BannedAt;
  j["expires_at"] = b.ExpiresAt;
  return j;
}

// A bucket key: the decimal text of a 64-bit signed integer, nothing else.
bool ParseHourIndex(const std::string& key, int64_t& out) {
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, out);
  return ec == std::errc() && ptr == end && !key.empty();
}

base::Error DecodeBans(const base::Json& value, std::optional<std::vector<BanEntry>>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return base::Error::New("json: \"bans\" is not a list");
  std::vector<BanEntry> bans;
  bans.reserve(value.size());
  for (const base::Json& item : value) {
    BanEntry b;
    base::JsonReader r(item);
    r.String("cidr", b.CIDR);
    r.String("service", b.Service);
    r.Int("banned_at", b.BannedAt);
    r.Int("expires_at", b.ExpiresAt);
    if (!r.error().ok()) return base::Error::Wrap("json: \"bans\"", r.error());
    bans.push_back(std::move(b));
  }
  out = std::move(bans);
  return {};
}

// The one lock of each state file this process uses. Entries are never
// removed: a process uses a handful of paths (tests a few hundred).
std::mutex& LockFor(const std::string& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // Guarded by registry_mu.
  // The same file named two ways ("dir/./state.json", a relative path)
  // must find the same lock.
  std::string key = path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (!ec) key = abs.lexically_normal().string();
  std::lock_guard<std::mutex> lock(registry_mu);
  std::unique_ptr<std::mutex>& mu = locks[key];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

}  // namespace

base::Json SnapshotToJson(const Snapshot& s) {
  base::Json j = base::Json::object();
  j["policy_version"] = s.PolicyVersion;
  if (s.Policy) j["policy"] = engine::PolicyToJson(*s.Policy);
  if (s.Bans) {
    base::Json bans = base::Json::array();
    for (const BanEntry& b : *s.Bans) bans.push_back(BanToJson(b));
    j["bans"] = std::move(bans);
  } else {
    j["bans"] = nullptr;
  }
  j["whitelist"] = base::OptionalList(s.Whitelist);
  j["attempts_total"] = s.AttemptsTotal;
  if (!s.AttemptBuckets.empty()) {
    // Keys in ascending numeric order (the map's order), as decimal text.
    base::Json buckets = base::Json::object();
    for (const auto& [hour, count] : s.AttemptBuckets) buckets[std::to_string(hour)] = count;
    j["attempt_buckets"] = std::move(buckets);
  }
  if (!s.ExecutedCommands.empty()) j["executed_commands"] = s.ExecutedCommands;
  return j;
}

std::string EncodeSnapshot(const Snapshot& s) { return base::Dump(SnapshotToJson(s)); }

base::Result<Snapshot> DecodeSnapshot(std::string_view text) {
  base::Result<base::Json> doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  // Everything below only reads the parsed value; nlohmann could still
  // throw on an unexpected type, which must not leave this module.
  try {
    const base::Json& j = *doc;
    if (!j.is_object()) return base::Errorf("json: state is a %s, not an object", j.type_name());
    Snapshot s;
    base::JsonReader r(j);
    r.Int("policy_version", s.PolicyVersion);
    if (const base::Json* p = r.Raw("policy"); p != nullptr && !p->is_null()) {
      base::Result<engine::Policy> policy = engine::PolicyFromJson(*p);
      if (!policy.ok()) return base::Error::Wrap("json: \"policy\"", policy.error());
      s.Policy = std::move(policy).value();
    }
    if (const base::Json* b = r.Raw("bans"); b != nullptr) {
      if (base::Error err = DecodeBans(*b, s.Bans); !err.ok()) return err;
    }
    r.StringList("whitelist", s.Whitelist);
    r.Int("attempts_total", s.AttemptsTotal);
    if (!r.error().ok()) return r.error();
    if (const base::Json* b = r.Raw("attempt_buckets"); b != nullptr && !b->is_null()) {
      if (!b->is_object()) return base::Error::New("json: \"attempt_buckets\" is not an object");
      for (auto it = b->begin(); it != b->end(); ++it) {
        int64_t hour = 0;
        if (!ParseHourIndex(it.key(), hour)) {
          return base::Errorf("json: bucket key %q is not an integer", it.key());
        }
        const base::Json& count = it.value();
        if (!count.is_number_integer() ||
            (count.is_number_unsigned() && count.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
          return base::Errorf("json: bucket %q is not an int64", it.key());
        }
        s.AttemptBuckets[hour] = count.get<int64_t>();
      }
    }
    std::optional<std::vector<std::string>> executed;
    r.StringList("executed_commands", executed);
    if (!r.error().ok()) return r.error();
    if (executed) s.ExecutedCommands = std::move(*executed);
    return s;
  } catch (const std::exception& e) {
    return base::Errorf("json: %s", e.what());
  }
}

Store::Store(std::string path) : path_(std::move(path)), mu_(LockFor(path_)) {}

base::Result<Snapshot> Store::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  return loadLocked();
}

base::Error Store::Save(const Snapshot& s) {
  std::lock_guard<std::mutex> lock(mu_);
  return saveLocked(s);
}

base::Result<Snapshot> Store::LoadKeepingDamaged(const base::Logf& logf) {
  std::lock_guard<std::mutex> lock(mu_);
  return loadKeepingDamagedLocked(logf);
}

base::Error Store::Update(IfDamaged if_damaged, const std::function<bool(Snapshot&)>& change,
                          const base::Logf& logf) {
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<Snapshot> loaded =
      if_damaged == IfDamaged::kReplace ? loadKeepingDamagedLocked(logf) : loadLocked();
  if (!loaded.ok() && if_damaged == IfDamaged::kSkip) return loaded.error();
  Snapshot s = loaded.ok() ? std::move(loaded).value() : Snapshot{};
  if (!change(s)) return {};
  return saveLocked(s);
}

base::Result<Snapshot> Store::loadLocked() {
  base::Result<std::string> text = platform::ReadFile(path_);
  if (!text.ok()) {
    if (platform::IsNotFound(text.error())) return Snapshot{};
    return text.error();
  }
  return DecodeSnapshot(*text);
}

base::Error Store::saveLocked(const Snapshot& s) {
  // The allow-list and the bans are nobody else's business: the file gets
  // the credentials' access (LocalSystem and Administrators; 0600).
  return platform::WriteFileAtomic(path_, EncodeSnapshot(s),
                                   platform::WriteOptions{.secret = true, .posix_mode = 0600});
}

base::Result<Snapshot> Store::loadKeepingDamagedLocked(const base::Logf& logf) {
  const std::string bad = path_ + kBadSuffix;
  base::Result<std::string> text = platform::ReadFile(path_);
  if (!text.ok()) {
    if (platform::IsNotFound(text.error())) return Snapshot{};
    // Nothing could be read, so the file itself is moved aside; if even
    // that fails the caller's write will still go ahead (the bans it
    // carries matter more than a file nobody can read).
    base::Error moved = platform::RenameFile(path_, bad);
    if (moved.ok()) {
      logf("state: could not read %s, kept it as %s: %v", path_, bad, text.error());
    } else {
      logf("state: could not read %s: %v; could not keep it: %v", path_, text.error(), moved);
    }
    return text.error();
  }
  base::Result<Snapshot> snap = DecodeSnapshot(*text);
  if (snap.ok()) return snap;
  // Copy exactly the bytes that failed to decode: if another writer
  // replaced the file meanwhile, its valid content is not what is kept.
  base::Error kept = platform::WriteFileAtomic(
      bad, *text, platform::WriteOptions{.secret = true, .posix_mode = 0600});
  if (kept.ok()) {
    logf("state: %s is damaged (%v), kept it as %s", path_, snap.error(), bad);
  } else {
    logf("state: %s is damaged (%v); could not keep it: %v", path_, snap.error(), kept);
  }
  return snap.error();
}

void Persist(Store& store, const engine::Engine& engine, const base::Logf& logf) {
  // The engine is read inside the update, so two periodic writes cannot
  // save their views of the engine in the opposite order.
  (void)store.Update(
      IfDamaged::kReplace,
      [&engine](Snapshot& s) {
        s.PolicyVersion = engine.PolicyVersion();
        s.AttemptsTotal = engine.AttemptsTotal();
        s.AttemptBuckets = engine.AttemptBucketsSnapshot();
        std::vector<BanEntry> bans;
        for (const engine::BanSnapshot& b : engine.BanSnapshots()) {
          bans.push_back(BanEntry{b.CIDR, b.Service, b.BannedAt, b.ExpiresAt});
        }
        s.Bans = std::move(bans);
        return true;
      },
      logf);
}

}  // namespace kestrom::state
