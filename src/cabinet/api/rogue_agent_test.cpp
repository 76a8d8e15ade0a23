// The agents' API against agents that misbehave, on both stores: rogue
// agents reporting the whole internet, upload bombs, cloned servers,
// agents filling the disk, colliding event ids, and what refusals tell a
// stranger.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/log/log.h"
#include "cabinet/store/pg_fixture.h"
#include "wire/enrollment.h"
#include "wire/events.h"
#include "wire/feeds.h"

namespace kestrom::cabinet {
namespace {

std::string Gzip(const std::string& text) {
  z_stream zs = {};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

struct Creds {
  std::string id, key;
  std::vector<std::string> restored;
};

// The cabinet's log lines while a test runs.
class LogCapture {
 public:
  LogCapture() {
    log::Configure(log::Level::kDebug, log::Format::kText, [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::Configure(log::Level::kInfo, log::Format::kText, {}); }
  // Lines containing every one of `parts`.
  size_t Count(std::initializer_list<std::string_view> parts) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RogueAgentTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    testing::BackendTest::SetUp();
    auto s = Postgres() ? OpenPostgresStore(url_) : OpenSqliteStore(dir_.Path("cabinet.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = s.value();
    signer_ = Signer::Generate().value();
    ApiOptions opts;
    opts.public_url = "https://cabinet.test:8443";
    opts.now = [this] { return now_; };
    opts.notice = [this](const std::string& action, const std::string& detail) {
      std::lock_guard<std::mutex> lock(mu_);
      notices_.push_back(action + ": " + detail);
    };
    api_ = std::make_shared<AgentAPI>(store_, signer_, opts);
    // One multi-use token, as a fleet roll-out uses.
    ASSERT_TRUE(store_->CreateToken({HashSecret("tok"), -1, 0, 0, ""}).ok());
  }

  Response Call(const Request& req) {
    Outcome out = api_->Handle(req);
    if (auto* r = std::get_if<Response>(&out)) return *r;
    Hold h = std::get<Hold>(out);
    auto now = h.check(true);
    return now ? *now : Response{0, "", "", {}};
  }

  Response EnrollRaw(const std::string& fp, const std::string& prev_id = "",
                     const std::string& prev_key = "") {
    wire::EnrollRequest er;
    er.Token = "tok";
    er.Hostname = "web";
    er.MachineFP = fp;
    er.ServicePorts = {{"rdp", {3389}}};
    er.PreviousAgentID = prev_id;
    er.PreviousAgentKey = prev_key;
    return Call({"POST", "/enroll", "", {}, base::DumpCompact(wire::EnrollRequestToJson(er)),
                 "198.51.100." + std::to_string(++addr_)});
  }
  Creds Enroll(const std::string& fp, const std::string& prev_id = "",
               const std::string& prev_key = "") {
    Response r = EnrollRaw(fp, prev_id, prev_key);
    EXPECT_EQ(r.status, 200) << r.body;
    auto res = wire::EnrollResponseFromJson(base::Json::parse(r.body)).value();
    return {res.AgentID, res.AgentKey, res.RestoreBans.value_or(std::vector<std::string>{})};
  }

  Request V1(const Creds& c, const std::string& method, const std::string& path,
             const std::string& body = "") {
    Request req{method, path, "", {}, body, "198.51.100.1"};
    req.headers = {{"X-Protocol-Version", "1"},
                   {"X-Agent-Id", c.id},
                   {"X-Agent-Key", c.key},
                   {"X-Timestamp", std::to_string(now_)},
                   {"X-Nonce", base::RandomID()}};
    return req;
  }

  Response Upload(const Creds& c, const std::vector<wire::EventItem>& events) {
    wire::EventBatch b;
    b.AgentID = c.id;
    b.Events = events;
    Request req = V1(c, "POST", "/v1/events", Gzip(base::DumpCompact(wire::EventBatchToJson(b))));
    req.headers.emplace_back("Content-Encoding", "gzip");
    return Call(req);
  }
  std::vector<std::string> UploadBans(const Creds& c, const std::vector<wire::EventItem>& events) {
    Response r = Upload(c, events);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& b : wire::DecodeBanCIDRs(base::Json::parse(r.body))) out.push_back(b.CIDR);
    return out;
  }
  wire::EventItem Ban(const std::string& cidr) {
    return {"ev" + std::to_string(++event_), "203.0.113.9", cidr, "rdp", "threshold", now_, 5,
            false};
  }
  std::vector<std::string> ReputationFeed(const Creds& c) {
    Response r = Call(V1(c, "GET", "/v1/reputation"));
    EXPECT_EQ(r.status, 200) << r.body;
    auto feed = base::Json::parse(r.body);
    std::vector<std::string> out;
    for (const auto& e : feed["reputation"]) out.push_back(e["cidr"].get<std::string>());
    return out;
  }
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<AgentAPI> api_;
  int64_t now_ = 1700000000;
  int addr_ = 0;
  int event_ = 0;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

INSTANTIATE_TEST_SUITE_P(Backends, RogueAgentTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

// Three agents enrolled with one token report the whole internet, both
// families, and ranges just wider than an agent bans: the next agent is
// handed none of them, the feed lists none, and their refusal is logged.
// Ranges of the right width do make a consensus of three, until a
// reporter is revoked or suspended.
TEST_P(RogueAgentTest, ThreeRogueAgentsCannotLockTheFleetOut) {
  LogCapture logs;
  std::vector<Creds> rogues;
  for (int i = 0; i < 3; ++i) rogues.push_back(Enroll("rogue-" + std::to_string(i)));
  const Creds victim = Enroll("victim");
  for (const Creds& r : rogues) {
    const auto answer = UploadBans(r, {Ban("0.0.0.0/0"), Ban("::/0"), Ban("203.0.112.0/23"),
                                       Ban("2001:db8::/63"), Ban("::ffff:0.0.0.0/96"),
                                       Ban("198.51.100.0/24"), Ban("2001:db8:1::/64")});
    EXPECT_TRUE(answer.empty()) << answer.size();
  }
  const std::vector<std::string> fair = {"198.51.100.0/24", "2001:db8:1::/64"};
  EXPECT_EQ(UploadBans(victim, {}), fair);
  EXPECT_EQ(ReputationFeed(victim), fair);
  EXPECT_EQ(logs.Count({"reported ranges refused", "count=5"}), 3u) << logs.All();
  // Nothing of the wide ranges was stored either.
  const auto stored = store_->ListEvents("", 100).value();
  for (const auto& e : stored) {
    EXPECT_TRUE(e.Item.CIDR == "198.51.100.0/24" || e.Item.CIDR == "2001:db8:1::/64")
        << e.Item.CIDR;
  }

  // Revoking one rogue (as "forget" does) and suspending another ends the
  // consensus their reports made.
  ASSERT_TRUE(store_->SetLifecycle(rogues[0].id, kLifecycleRevoked).ok());
  EXPECT_TRUE(ReputationFeed(victim).empty());
  ASSERT_TRUE(store_->SetLifecycle(rogues[0].id, kLifecycleActive).ok());
  ASSERT_TRUE(store_->SetLifecycle(rogues[1].id, kLifecycleSuspended).ok());
  EXPECT_TRUE(ReputationFeed(victim).empty());
  const Creds late = Enroll("late");
  EXPECT_TRUE(UploadBans(late, {}).empty());
}

// A 31 KB gzip body of empty events inflating to 31 MiB, and one that
// inflates to just under the cap with millions of empty events: both are
// refused, and the cabinet's memory stays near the inflated size. Measured
// in a child process (its peak resident size starts at the parent's size
// when forked), so no earlier test's peak hides a regression.
TEST_P(RogueAgentTest, UploadBombsAreRefusedInBoundedMemory) {
  if (Postgres()) GTEST_SKIP() << "the store is never reached";
  const Creds agent = Enroll("bomb");
  auto bomb_of = [](size_t inflated) {
    std::string text = R"({"events":[{})";
    text.reserve(inflated + 8);
    while (text.size() + 3 < inflated) text += ",{}";
    text += "]}";
    return Gzip(text);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"31 MiB", bomb_of(31u << 20), 413});
  cases.push_back({"under the cap", bomb_of((12u << 20) - 64), 413});
  EXPECT_LT(cases[0].body.size(), 64u << 10);
  for (const Case& c : cases) {
    Request req = V1(agent, "POST", "/v1/events", c.body);
    req.headers.emplace_back("Content-Encoding", "gzip");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      auto kib = [](const char* field) {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line)) {
          if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
        }
        return -1LL;
      };
      // A connection of the child's own: one opened before fork() must
      // not be used after it.
      auto own = OpenSqliteStore(dir_.Path("cabinet.db"));
      if (!own.ok()) _exit(1);
      ApiOptions opts;
      opts.now = [this] { return now_; };
      AgentAPI api(own.value(), signer_, opts);
      const long long start = kib("VmRSS:");
      const int status = std::get<Response>(api.Handle(req)).status;
      const long long peak = kib("VmHWM:");
      const std::string out = std::to_string(status) + " " + std::to_string(peak - start);
      (void)!write(pipefd[1], out.data(), out.size());
      _exit(0);
    }
    close(pipefd[1]);
    std::string out(64, '\0');
    ssize_t n = read(pipefd[0], out.data(), out.size());
    close(pipefd[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_GT(n, 0) << c.name;
    out.resize(static_cast<size_t>(n));
    std::istringstream in(out);
    int status = 0;
    long long grown_kib = 0;
    in >> status >> grown_kib;
    EXPECT_EQ(status, c.status) << c.name;
    // The inflated text (at most 12 MiB) and the events decoded before the
    // count stopped; the document of the old decoder took gigabytes.
    EXPECT_LT(grown_kib, 96 << 10) << c.name << ": grew by " << grown_kib << " KiB";
    RecordProperty(std::string("grown_kib ") + c.name, std::to_string(grown_kib));
  }
}

// Servers cloned from one image enroll with one fingerprint: neither
// revokes the other, and the operator is told (notice and log line). Only
// an enrollment proving the old agent's key replaces it and gets its bans
// back; a wrong key replaces nothing.
TEST_P(RogueAgentTest, ClonedServersDoNotRevokeEachOther) {
  LogCapture logs;
  const Creds first = Enroll("image-fp");
  EXPECT_EQ(UploadBans(first, {Ban("198.51.100.0/24")}).size(), 0u);
  const Creds clone = Enroll("image-fp");
  EXPECT_TRUE(clone.restored.empty());
  for (const Creds& c : {first, clone}) {
    EXPECT_EQ(Call(V1(c, "GET", "/v1/policy")).status, 200) << c.id;
  }
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].rfind("enroll-same-machine: " + clone.id, 0), 0u) << Notices()[0];
  EXPECT_NE(Notices()[0].find(first.id), std::string::npos);
  EXPECT_EQ(logs.Count({"machine enrolled twice", clone.id, first.id}), 1u) << logs.All();

  // A wrong key is no proof: a third agent beside the two.
  const Creds guess = Enroll("image-fp", first.id, std::string(64, 'a'));
  EXPECT_TRUE(guess.restored.empty());
  EXPECT_EQ(Call(V1(first, "GET", "/v1/policy")).status, 200);
  EXPECT_EQ(logs.Count({"enrollment proof refused", first.id}), 1u);
  // Proof from another machine replaces nothing either.
  const Creds elsewhere = Enroll("other-fp", first.id, first.key);
  EXPECT_TRUE(elsewhere.restored.empty());
  EXPECT_EQ(Call(V1(first, "GET", "/v1/policy")).status, 200);

  // The host itself, enrolling again with its old key: the old agent is
  // revoked and its bans come back.
  const Creds again = Enroll("image-fp", first.id, first.key);
  EXPECT_EQ(again.restored, (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_EQ(Call(V1(first, "GET", "/v1/policy")).status, 401);
  EXPECT_EQ(Call(V1(clone, "GET", "/v1/policy")).status, 200);
  EXPECT_EQ(Call(V1(again, "GET", "/v1/policy")).status, 200);
  EXPECT_EQ(logs.Count({"agent revoked", first.id, "replaced by " + again.id}), 1u) << logs.All();
}

// An agent's event budget: beyond it an upload is answered 429 and stores
// nothing; other agents keep theirs.
TEST_P(RogueAgentTest, AnAgentBeyondItsEventBudgetIsRefused) {
  LogCapture logs;
  ASSERT_TRUE(store_->SetSetting("events_per_hour", "5", false).ok());
  ASSERT_TRUE(store_->SetSetting("events_per_day", "8", false).ok());
  const Creds noisy = Enroll("noisy");
  const Creds calm = Enroll("calm");
  auto batch = [&](int n) {
    std::vector<wire::EventItem> out;
    for (int i = 0; i < n; ++i) out.push_back(Ban("192.0.2." + std::to_string(event_ % 250) + "/32"));
    return out;
  };
  EXPECT_EQ(Upload(noisy, batch(3)).status, 200);
  const Response over = Upload(noisy, batch(3));
  EXPECT_EQ(over.status, 429) << over.body;
  std::string retry_after;
  for (const auto& [k, v] : over.headers) {
    if (k == "Retry-After") retry_after = v;
  }
  EXPECT_EQ(retry_after, std::to_string(3600 - now_ % 3600));
  EXPECT_EQ(store_->ListEvents(noisy.id, 100).value().size(), 3u);
  EXPECT_EQ(logs.Count({"upload refused", noisy.id, "event budget"}), 1u) << logs.All();
  EXPECT_EQ(Upload(noisy, batch(2)).status, 200);
  EXPECT_EQ(Upload(calm, batch(5)).status, 200);
  // The next hour gives an hour's allowance back, not the day's.
  now_ += 3600;
  EXPECT_EQ(Upload(noisy, batch(4)).status, 429);
  EXPECT_EQ(Upload(noisy, batch(3)).status, 200);
  EXPECT_EQ(store_->ListEvents(noisy.id, 100).value().size(), 8u);
  // A setting that is no number leaves the default.
  ASSERT_TRUE(store_->SetSetting("events_per_hour", "lots", false).ok());
  EXPECT_EQ(LoadEventBudget(*store_).PerHour, EventBudget{}.PerHour);
  ASSERT_TRUE(store_->SetSetting("events_per_hour", "99999999999999999999", false).ok());
  EXPECT_EQ(LoadEventBudget(*store_).PerHour, EventBudget{}.PerHour);
}

// Another agent's event with the same id is its own event.
TEST_P(RogueAgentTest, AnotherAgentsEventWithTheSameIdIsStored) {
  const Creds a = Enroll("fp-a");
  const Creds b = Enroll("fp-b");
  wire::EventItem e{"shared-uuid", "203.0.113.9", "203.0.113.0/24", "rdp", "threshold", now_, 5,
                    false};
  EXPECT_EQ(Upload(a, {e}).status, 200);
  e.IP = "198.51.100.7";
  e.CIDR = "198.51.100.0/24";
  EXPECT_EQ(Upload(b, {e}).status, 200);
  auto mine = store_->ListEvents(b.id, 10).value();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Item.UUID, "shared-uuid");
  EXPECT_EQ(mine[0].Item.IP, "198.51.100.7");
  EXPECT_EQ(store_->ListEvents(a.id, 10).value()[0].Item.IP, "203.0.113.9");
}

// A stranger learns nothing from a refusal: an unknown agent id and a
// wrong key get the same answer, and a failing store's error text stays in
// the server's log.
TEST_P(RogueAgentTest, RefusalsTellNothing) {
  LogCapture logs;
  const Creds real = Enroll("fp");
  const Response unknown = Call(V1({"ag-0123456789abcdef", real.key}, "GET", "/v1/policy"));
  const Response wrong = Call(V1({real.id, std::string(64, '0')}, "GET", "/v1/policy"));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_EQ(unknown.body, R"({"error":"unknown agent or wrong key"})");

  (void)testing::SqlBehindTheStore(Postgres() ? url_ : "", dir_.Path("cabinet.db"),
                                   "DROP TABLE range_reports");
  const Response failed = Upload(real, {Ban("203.0.113.0/24")});
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, R"({"error":"store unavailable"})");
  EXPECT_EQ(logs.Count({"store unavailable", "during=\"event upload\""}), 1u) << logs.All();
  (void)testing::SqlBehindTheStore(Postgres() ? url_ : "", dir_.Path("cabinet.db"),
                                   Postgres() ? "DROP TABLE agents CASCADE" : "DROP TABLE agents");
  const Response gone = Call(V1(real, "GET", "/v1/policy"));
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, R"({"error":"store unavailable"})");
}

}  // namespace
}  // namespace kestrom::cabinet
