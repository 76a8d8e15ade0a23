#include "state/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <random>
#include <thread>

#include "base/context.h"
#include "base/util.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testing/state_writer/sample_snapshot.h"

namespace kestrom::state {
namespace {

namespace fs = std::filesystem;

std::string ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::current_path() / (std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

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
  ASSERT_TRUE(store.Save(s).ok());
  base::Result<Snapshot> back = Store(path).Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(base::HasPrefix(Read(path), "{\n  \"policy_version\": 42,"));
  EXPECT_FALSE(base::HasSuffix(Read(path), "\n"));
  EXPECT_FALSE(platform::FileExists(path + ".tmp"));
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
  ASSERT_TRUE(store.Save(enrolled).ok());

  auto e = EngineWithBans({"203.0.113.0/24", "2001:db8::/64"});
  Persist(store, *e);

  base::Result<Snapshot> s = store.Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->PolicyVersion, e->PolicyVersion());
  EXPECT_EQ(s->Policy, policy);
  EXPECT_EQ(s->Whitelist, enrolled.Whitelist);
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
    if (platform::FileExists(path + ".tmp")) torn_tmp++;

    base::Result<Snapshot> s = store.Load();
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_GT(s->PolicyVersion, last);
    ASSERT_EQ(*s, testing::SampleSnapshot(s->PolicyVersion));
    last = s->PolicyVersion;
  }
  std::printf("%d rounds; a .tmp was left behind after %d kills; last version %lld\n", kRounds,
              torn_tmp, static_cast<long long>(last));
}

}  // namespace
}  // namespace kestrom::state
