#include "state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "base/context.h"
#include "base/util.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "testing/fileaccess/file_access.h"
#include "testing/scratch_dir.h"
#include "testing/state_writer/sample_snapshot.h"

namespace kestrom::state {
namespace {

namespace fs = std::filesystem;

// The test's own empty folder under the system's temporary folder.
std::string ScratchDir() { return ::kestrom::testing::TestScratchDir(); }

std::string Read(const std::string& path) { return platform::ReadFile(path).value_or("<unreadable>"); }

constexpr int64_t kHour100 = 100 * 3600 + 1800;  // inside hour index 100

// An engine at hour index 100 holding the given bans (made in this order).
std::unique_ptr<engine::Engine> EngineWithBans(const std::vector<std::string>& ranges) {
  auto e = std::make_unique<engine::Engine>([] { return kHour100; }, engine::DefaultPolicy());
  for (const std::string& r : ranges) EXPECT_NE(e->BanCIDR(r, "rdp"), "");
  return e;
}

TEST(StateTest, MissingFileLoadsAsEmptySnapshot) {
  Store store(platform::JoinPath(ScratchDir(), kFileName));
  base::Result<Snapshot> s = store.Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->PolicyVersion, 0);
  EXPECT_FALSE(s->Policy.has_value());
  EXPECT_FALSE(s->Bans.has_value());
  EXPECT_FALSE(s->Whitelist.has_value());
  EXPECT_EQ(s->AttemptsTotal, 0);
  EXPECT_TRUE(s->AttemptBuckets.empty());
}

TEST(StateTest, FileFormIsExact) {
  Snapshot s;
  s.PolicyVersion = 3;
  s.Bans = std::vector<BanEntry>{{"203.0.113.0/24", "rdp", 10, 0}};
  s.AttemptsTotal = 5;
  s.AttemptBuckets = {{100, 5}};
  EXPECT_EQ(EncodeSnapshot(s),
            "{\n"
            "  \"policy_version\": 3,\n"
            "  \"bans\": [\n"
            "    {\n"
            "      \"cidr\": \"203.0.113.0/24\",\n"
            "      \"service\": \"rdp\",\n"
            "      \"banned_at\": 10,\n"
            "      \"expires_at\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"whitelist\": null,\n"
            "  \"attempts_total\": 5,\n"
            "  \"attempt_buckets\": {\n"
            "    \"100\": 5\n"
            "  }\n"
            "}");
  // Emptied lists are [], a policy comes second, no buckets means no key.
  Snapshot t;
  t.Policy = engine::DefaultPolicy();
  t.Bans = std::vector<BanEntry>{};
  t.Whitelist = std::vector<std::string>{};
  base::Json j = SnapshotToJson(t);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"policy_version", "policy", "bans", "whitelist",
                                            "attempts_total"}));
  EXPECT_EQ(j["policy"], engine::PolicyToJson(engine::DefaultPolicy()));
  EXPECT_EQ(base::DumpCompact(j["bans"]), "[]");
  EXPECT_EQ(base::DumpCompact(j["whitelist"]), "[]");
}

TEST(StateTest, SaveThenLoadGivesTheSameSnapshot) {
  std::string path = platform::JoinPath(ScratchDir(), kFileName);
  Store store(path);
  Snapshot s = testing::SampleSnapshot(42);
  s.AttemptBuckets[-3] = 1;  // any int64 key survives
  s.ExecutedCommands = {"cmd-1", "cmd-2"};
  ASSERT_TRUE(store.Save(s).ok());
  base::Result<Snapshot> back = Store(path).Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(base::HasPrefix(Read(path), "{\n  \"policy_version\": 42,"));
  EXPECT_FALSE(base::HasSuffix(Read(path), "\n"));
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    EXPECT_FALSE(platform::IsTemporaryOf(entry.path().filename().string(), kFileName))
        << entry.path();
  }
}

// The state holds the allow-list and the bans: readable by the service and
// administrators only, like the credentials, also its ".bad" copy.
TEST(StateTest, FileIsReadableOnlyByTheServiceAndAdministrators) {
  const std::string dir = ScratchDir();
  const std::string path = platform::JoinPath(dir, kFileName);
  ASSERT_TRUE(platform::WriteFileAtomic(path, "{broken").ok());
  Persist(*std::make_unique<Store>(path), *EngineWithBans({"203.0.113.0/24"}));
  for (const std::string& p : {path, path + kBadSuffix}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    if (::kestrom::testing::AccessKept(dir)) {
      EXPECT_TRUE(::kestrom::testing::OwnerOnly(p)) << p;
    }
    if (std::optional<unsigned> mode = ::kestrom::testing::PosixMode(p)) {
      EXPECT_EQ(*mode, 0600u) << p;
    }
  }
}

TEST(StateTest, DecodingIsLenientAboutFormButNotAboutTypes) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {R"({})", true},
      {R"({"bans": null, "whitelist": null, "policy": null})", true},
      {R"({"bans": [], "whitelist": [], "unknown": {"x": [1, 2]}})", true},
      {R"({"POLICY_VERSION": 7, "Bans": [{"CIDR": "203.0.113.0/24"}]})", true},
      {"  {\"attempt_buckets\": {\"475000\": 3}}\n", true},
      {"{", false},
      {"", false},
      {"[]", false},
      {"null", false},
      {R"({"policy_version": "7"})", false},
      {R"({"policy_version": 1.5})", false},
      {R"({"bans": {}})", false},
      {R"({"bans": [{"banned_at": "x"}]})", false},
      {R"({"whitelist": [1]})", false},
      {R"({"policy": {"threshold": 5}})", false},
      {R"({"attempt_buckets": {"x": 1}})", false},
      {R"({"attempt_buckets": {"100": "1"}})", false},
      {R"({"attempt_buckets": {"100": 18446744073709551615}})", false},
      {R"({"attempt_buckets": []})", false},
      {R"({} trailing)", false},
      {R"({"executed_commands": ["c-1", "c-2"]})", true},
      {R"({"executed_commands": null})", true},
      {R"({"executed_commands": [1]})", false},
      {R"({"executed_commands": "c-1"})", false},
  };
  for (const Case& c : cases) {
    base::Result<Snapshot> s = DecodeSnapshot(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text << " -> " << (s.ok() ? "ok" : s.error().message());
  }
  base::Result<Snapshot> s =
      DecodeSnapshot(R"({"POLICY_VERSION": 7, "Bans": [{"CIDR": "203.0.113.0/24"}]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->PolicyVersion, 7);
  ASSERT_TRUE(s->Bans.has_value());
  EXPECT_EQ(*s->Bans, (std::vector<BanEntry>{{"203.0.113.0/24", "", 0, 0}}));
}

TEST(StateTest, PersistWritesEngineStateAndKeepsPolicyAndWhitelist) {
  std::string path = platform::JoinPath(ScratchDir(), kFileName);
  Store store(path);
  // What enrollment wrote earlier.
  Snapshot enrolled;
  engine::Policy policy = engine::DefaultPolicy();
  policy.Version = 9;
  policy.Mode = "strict";
  enrolled.PolicyVersion = 9;
  enrolled.Policy = policy;
  enrolled.Bans = std::vector<BanEntry>{{"198.51.100.0/24", "rdp", 1, 0}};
  enrolled.Whitelist = std::vector<std::string>{"192.0.2.7"};
  enrolled.AttemptsTotal = 1000;
  enrolled.ExecutedCommands = {"cmd-7"};
  ASSERT_TRUE(store.Save(enrolled).ok());

  auto e = EngineWithBans({"203.0.113.0/24", "2001:db8::/64"});
  Persist(store, *e);

  base::Result<Snapshot> s = store.Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->PolicyVersion, e->PolicyVersion());
  EXPECT_EQ(s->Policy, policy);
  EXPECT_EQ(s->Whitelist, enrolled.Whitelist);
  EXPECT_EQ(s->ExecutedCommands, enrolled.ExecutedCommands);
  ASSERT_TRUE(s->Bans.has_value());
  std::vector<BanEntry> want;
  for (const engine::BanSnapshot& b : e->BanSnapshots()) {
    want.push_back({b.CIDR, b.Service, b.BannedAt, b.ExpiresAt});
  }
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(*s->Bans, want);
  EXPECT_EQ(s->AttemptsTotal, 0);  // the engine's count, not the file's
  // No buckets in the engine: no key in the file.
  EXPECT_EQ(Read(path).find("attempt_buckets"), std::string::npos);
}

TEST(StateTest, PersistWritesAttemptBucketsAsDecimalKeys) {
  std::string path = platform::JoinPath(ScratchDir(), kFileName);
  Store store(path);
  auto e = std::make_unique<engine::Engine>([] { return kHour100; }, engine::DefaultPolicy());
  e->SeedAttemptBuckets({{100, 4}});
  e->SeedAttempts(4);
  Persist(store, *e);
  base::Result<base::Json> j = base::ParseJson(Read(path));
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->contains("attempt_buckets"));
  EXPECT_EQ(base::DumpCompact((*j)["attempt_buckets"]), R"({"100":4})");
  EXPECT_EQ((*j)["attempts_total"], 4);
  // An engine without bans writes an empty list, which loads as empty.
  EXPECT_EQ(base::DumpCompact((*j)["bans"]), "[]");
}

TEST(StateTest, DamagedFileIsKeptAsBadAndReplaced) {
  std::string junk50mb;
  const std::string block = base::RandomBytes(4096);
  while (junk50mb.size() < (50u << 20)) junk50mb += block;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"brace", "{"},
      {"empty", ""},
      {"garbage", base::RandomBytes(4096)},
      {"not an object", "[1, 2, 3]"},
      {"50 MB of junk", junk50mb},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    std::string dir = ScratchDir();
    std::string path = platform::JoinPath(dir, kFileName);
    ASSERT_TRUE(platform::WriteFileAtomic(path + ".bad", "older damage").ok());
    ASSERT_TRUE(platform::WriteFileAtomic(path, content).ok());
    Store store(path);
    EXPECT_FALSE(store.Load().ok());

    std::vector<std::string> lines;
    auto e = EngineWithBans({"203.0.113.0/24"});
    Persist(store, *e, base::Logf([&](const std::string& l) { lines.push_back(l); }));

    base::Result<Snapshot> s = store.Load();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(s->Policy.has_value());
    ASSERT_TRUE(s->Bans.has_value());
    EXPECT_EQ(s->Bans->size(), 1u);
    EXPECT_EQ(Read(path).find("\"policy\""), std::string::npos);
    EXPECT_TRUE(Read(path + ".bad") == content) << "the damaged bytes are kept exactly";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(base::HasPrefix(lines[0], "state: " + path + " is damaged (")) << lines[0];
    EXPECT_TRUE(base::HasSuffix(lines[0], "), kept it as " + path + ".bad")) << lines[0];

    // A readable file is never copied aside.
    ASSERT_TRUE(platform::RemoveFile(path + ".bad").ok());
    Persist(store, *e);
    EXPECT_FALSE(platform::FileExists(path + ".bad"));
  }
}

// A child process saves snapshots in a loop and is killed (SIGKILL natively,
// TerminateProcess on Windows) at a random moment after its first write:
// what is on disk must always load, and be one whole snapshot the child
// wrote, never older than the one seen before. Readers polling meanwhile
// must see whole snapshots too.
TEST(StateTest, KilledWriterLeavesAWholeSnapshot) {
  std::string path = platform::JoinPath(ScratchDir(), kFileName);
  const std::string writer = platform::JoinPath(platform::ExecutableDir(),
                                                std::string("state_writer") + platform::kExeSuffix);
  Store store(path);
  ASSERT_TRUE(store.Save(testing::SampleSnapshot(1)).ok());
  std::mt19937 rng(std::random_device{}());
  int64_t last = 1;
  int torn_tmp = 0;
  const int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    platform::RunResult r;
    std::jthread child([&, ctx = ctx] {
      r = platform::RunProcess(ctx, writer, {path, std::to_string(last + 1)});
    });
    // Wait for the child's first write, reading whole snapshots meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      base::Result<Snapshot> s = store.Load();
      ASSERT_TRUE(s.ok()) << s.error().message();
      ASSERT_EQ(*s, testing::SampleSnapshot(s->PolicyVersion));
      if (s->PolicyVersion > last) break;
      base::SleepFor(base::Context(), std::chrono::milliseconds(5));
    }
    // Then kill it anywhere in its loop (a write takes some milliseconds,
    // most of it flushing to disk).
    base::SleepFor(base::Context(),
                   std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
    cancel();
    child.join();
    ASSERT_EQ(r.exit_code, -1) << "the writer stopped by itself: " << r.error.message() << r.output;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
      if (platform::IsTemporaryOf(entry.path().filename().string(), kFileName)) torn_tmp++;
    }

    base::Result<Snapshot> s = store.Load();
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_GT(s->PolicyVersion, last);
    ASSERT_EQ(*s, testing::SampleSnapshot(s->PolicyVersion));
    last = s->PolicyVersion;
  }
  std::printf("%d rounds; temporary files left behind after the kills: %d; last version %lld\n",
              kRounds, torn_tmp, static_cast<long long>(last));
}

// Two processes (the service's periodic write and an enrollment run from
// the install command) saving the same file at once: every save of both
// succeeds, a reader only ever sees whole snapshots of either, and no
// temporary file is left.
TEST(StateTest, TwoProcessesSavingOneFile) {
  const std::string dir = ScratchDir();
  const std::string path = platform::JoinPath(dir, kFileName);
  const std::string writer = platform::JoinPath(platform::ExecutableDir(),
                                                std::string("state_writer") + platform::kExeSuffix);
  Store store(path);
  ASSERT_TRUE(store.Save(testing::SampleSnapshot(1)).ok());
  constexpr int kSaves = 150;
  std::atomic<int> running{2};
  platform::RunResult results[2];
  {
    std::vector<std::jthread> children;
    for (int i = 0; i < 2; ++i) {
      children.emplace_back([&, i] {
        results[i] = platform::RunProcess(
            base::Context(), writer,
            {path, std::to_string(1000 * (i + 1)), std::to_string(kSaves)});
        running--;
      });
    }
    // Read all the while both run: each read is one whole snapshot.
    int reads = 0;
    while (running > 0 && !::testing::Test::HasFailure()) {
      base::Result<Snapshot> s = store.Load();
      EXPECT_TRUE(s.ok()) << "read " << reads << ": " << s.error().message();
      if (s.ok()) {
        EXPECT_EQ(*s, testing::SampleSnapshot(s->PolicyVersion));
      }
      reads++;
    }
  }
  for (const platform::RunResult& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.error.message() << r.output;
  }
  base::Result<Snapshot> s = store.Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, testing::SampleSnapshot(s->PolicyVersion));
  EXPECT_TRUE(s->PolicyVersion == 1000 + kSaves - 1 || s->PolicyVersion == 2000 + kSaves - 1)
      << s->PolicyVersion;
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(platform::IsTemporaryOf(entry.path().filename().string(), kFileName))
        << entry.path();
  }
}

// Periodic writes and partial writers (enrollment, a local policy edit)
// running at once through Stores of their own, naming the file in
// different ways: no partial change is ever lost.
TEST(StateTest, ConcurrentUpdatesLoseNothing) {
  const std::string dir = ScratchDir();
  const std::string path = platform::JoinPath(dir, kFileName);
  const std::string same_file = platform::JoinPath(platform::JoinPath(dir, "."), kFileName);
  auto e = EngineWithBans({"203.0.113.0/24"});
  constexpr int kEdits = 40;
  std::atomic<bool> editing{true};
  {
    std::jthread periodic([&] {
      Store store(path);
      while (editing) Persist(store, *e);
    });
    std::jthread periodic_too([&] {
      Store store(same_file);
      while (editing) Persist(store, *e);
    });
    Store editor(same_file);
    for (int i = 0; i < kEdits && !::testing::Test::HasFailure(); ++i) {
      base::Error err = editor.Update(IfDamaged::kSkip, [i](Snapshot& s) {
        std::vector<std::string> list = s.Whitelist.value_or(std::vector<std::string>{});
        list.push_back("192.0.2." + std::to_string(i));
        s.Whitelist = std::move(list);
        engine::Policy p = engine::DefaultPolicy();
        p.Version = i + 1;
        s.Policy = p;
        return true;
      });
      EXPECT_TRUE(err.ok()) << err.message();
    }
    editing = false;
  }
  base::Result<Snapshot> s = Store(path).Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s->Whitelist.has_value());
  EXPECT_EQ(s->Whitelist->size(), static_cast<size_t>(kEdits));
  ASSERT_TRUE(s->Policy.has_value());
  EXPECT_EQ(s->Policy->Version, kEdits);
  ASSERT_TRUE(s->Bans.has_value());
  EXPECT_EQ(s->Bans->size(), 1u);
}

TEST(StateTest, UpdateSkipsOrReplacesADamagedFile) {
  const std::string path = platform::JoinPath(ScratchDir(), kFileName);
  Store store(path);
  auto set_version = [](Snapshot& s) {
    s.PolicyVersion = 77;
    return true;
  };
  ASSERT_TRUE(platform::WriteFileAtomic(path, "{").ok());
  // A local policy edit leaves a damaged file alone and says why.
  base::Error err = store.Update(IfDamaged::kSkip, set_version);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Read(path), "{");
  EXPECT_FALSE(platform::FileExists(path + kBadSuffix));
  // A change that declines writes nothing.
  EXPECT_TRUE(store.Update(IfDamaged::kReplace, [](Snapshot&) { return false; }).ok());
  EXPECT_EQ(Read(path + kBadSuffix), "{");
  EXPECT_EQ(Read(path), "{");
  // Enrollment keeps the damaged bytes and writes its change.
  EXPECT_TRUE(store.Update(IfDamaged::kReplace, set_version).ok());
  EXPECT_EQ(store.Load().value_or(Snapshot{}).PolicyVersion, 77);
}

}  // namespace
}  // namespace kestrom::state
