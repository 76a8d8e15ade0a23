// Seeded random inputs for the framing and request decoding (run under the
// sanitizers natively): mutated requests, random bytes and random splits
// must never crash the connection loop, must only ever produce whole
// response lines, and must never let a read-only caller change anything.
#include <gtest/gtest.h>

#include <random>

#include "ipc/framing.h"
#include "ipc/server.h"
#include "testing/pipe/memory_conn.h"

namespace kestrom::ipc {
namespace {

using platform::CallerTier;

// Counts calls that change state; the reads answer fixed records.
class CountingHandler : public Handler {
 public:
  ipc::Status Status() override { return ipc::Status{.state = "protected"}; }
  ipc::Settings Settings() override { return {}; }
  PolicyView GetPolicy() override { return {}; }
  base::Error SetPolicy(const PolicyEdit&) override { return Change(); }
  base::Error SetSetting(const std::string&, const std::string&) override { return Change(); }
  base::Error Pause(int64_t) override { return Change(); }
  base::Error Resume() override { return Change(); }
  base::Error ProtectIP(const std::string&) override { return Change(); }
  base::Result<EnrollResult> Enroll(const std::string&, const std::string&) override {
    ++changes;
    return EnrollResult{"a", "h"};
  }
  base::Error Disconnect() override { return Change(); }
  base::Error ApplyUpdate() override { return Change(); }
  int changes = 0;

 private:
  base::Error Change() {
    ++changes;
    return {};
  }
};

const char* const kSeeds[] = {
    R"({"command":"status"})",
    R"({"command":"pause","args":{"minutes":15}})",
    R"({"command":"set_policy","args":{"mode":"strict","attempts":5,"window_seconds":600,"always_on":true}})",
    R"({"command":"set_setting","args":{"key":"language","value":"ru"}})",
    R"({"command":"protect_my_ip","args":{"ip":"203.0.113.5"}})",
    R"({"command":"enroll","args":{"token":"abc","server":"https://cp.example"}})",
    R"({"command":" resume ","args":null})",
    R"({"command":"apply_update"})",
};

std::string Mutate(std::mt19937& rng, std::string s) {
  const char kAlphabet[] = "{}[]\":,\\ \n\t0123456789-+.eEtrufalsn<>&\x00\xff\xc3\xa9";
  int edits = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < edits; ++i) {
    size_t pos = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    char c = kAlphabet[std::uniform_int_distribution<size_t>(0, sizeof kAlphabet - 2)(rng)];
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        if (!s.empty()) s[pos] = c;
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c);
        break;
      case 2:
        if (!s.empty()) s.erase(pos, 1);
        break;
      default:
        s.insert(pos, s.substr(0, std::uniform_int_distribution<size_t>(0, s.size())(rng)));
    }
  }
  return s;
}

TEST(RandomInputTest, ConnectionLoopSurvivesAndAnswersInWholeLines) {
  std::mt19937 rng(20240611);
  CountingHandler h;
  for (int round = 0; round < 3000; ++round) {
    // A few messages, each a mutated seed, random bytes or a clean seed.
    std::string stream;
    int messages = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int m = 0; m < messages; ++m) {
      std::string msg = kSeeds[std::uniform_int_distribution<size_t>(0, std::size(kSeeds) - 1)(rng)];
      int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      if (kind < 6) {
        msg = Mutate(rng, msg);
      } else if (kind < 7) {
        msg.clear();
        int n = std::uniform_int_distribution<int>(0, 64)(rng);
        for (int i = 0; i < n; ++i) msg.push_back(static_cast<char>(rng()));
      }
      stream += msg;
      if (std::uniform_int_distribution<int>(0, 9)(rng) != 0) stream += '\n';
    }
    // Split at random points, as a pipe may deliver it.
    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::uniform_int_distribution<size_t>(1, 40)(rng);
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    CallerTier tier = static_cast<CallerTier>(std::uniform_int_distribution<int>(0, 2)(rng));
    testing::MemoryConn conn(chunks, tier);
    Server server(h, base::Logf());
    int changes_before = h.changes;
    server.handleConn(base::Context(), conn);

    const std::string& out = conn.written();
    ASSERT_TRUE(out.empty() || out.back() == '\n') << "round " << round;
    size_t lines = 0;
    for (size_t start = 0; start < out.size();) {
      size_t nl = out.find('\n', start);
      base::Result<Json> doc = base::ParseJson(std::string_view(out).substr(start, nl - start));
      ASSERT_TRUE(doc.ok() && doc->is_object() && (*doc)["ok"].is_boolean())
          << "round " << round << ": " << out;
      start = nl + 1;
      ++lines;
    }
    EXPECT_LE(lines, static_cast<size_t>(std::count(stream.begin(), stream.end(), '\n')));
    if (tier == CallerTier::kUser) {
      EXPECT_EQ(h.changes, changes_before) << "round " << round;
    }
  }
}

TEST(RandomInputTest, DecodeRequestNeverThrows) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string line = Mutate(rng, kSeeds[round % std::size(kSeeds)]);
    base::Result<Request> r = DecodeRequest(line);
    if (r.ok()) {
      // Whatever decoded re-encodes to an object with a string command.
      Json j = ToJson(*r);
      EXPECT_TRUE(j["command"].is_string());
    }
  }
}

}  // namespace
}  // namespace kestrom::ipc
