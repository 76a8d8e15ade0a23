// The cabinet's hot paths, one at a time: signing an answer, decoding a
// heartbeat, a whole quick heartbeat through the agents' API and its
// store, and storing an event upload. The stores live in a scratch folder
// under the system temp folder, removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/api/signer.h"
#include "cabinet/store/store.h"
#include "wire/enrollment.h"
#include "wire/events.h"
#include "wire/heartbeat.h"

namespace kestrom::cabinet {
namespace {

namespace fs = std::filesystem;

std::string Fmt(const char* format, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
  return buf;
}

class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("cabinet-bench-" + base::RandomID())) {
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A heartbeat answer as the cabinet sends it to an idle agent.
std::string TypicalAnswer() {
  wire::HeartbeatResponse res;
  res.PolicyVersion = 3;
  res.ConfigHash = std::string(64, 'a');
  base::Json j = wire::HeartbeatResponseToJson(res);
  j["request_agent_id"] = "ag-0123456789abcdef";
  j["request_nonce"] = std::string(32, '7');
  j["server_time"] = 1700000000;
  return base::DumpCompact(j);
}

std::string TypicalBeat(const std::string& agent) {
  wire::HeartbeatRequest hb;
  hb.AgentID = agent;
  hb.AgentVersion = "1.4.2";
  hb.Health = "ok";
  hb.ServicePorts = {{"rdp", {3389}}, {"mssql", {1433}}};
  hb.ConfigHash = std::string(64, 'a');
  hb.PolicyVersion = 3;
  hb.LongPoll = false;
  return base::DumpCompact(wire::HeartbeatRequestToJson(hb));
}

void BM_SignAnswer(benchmark::State& state) {
  auto signer = Signer::Generate().value();
  const std::string body = TypicalAnswer();
  for (auto _ : state) {
    auto sig = signer->Sign(body);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignAnswer);

void BM_DecodeHeartbeat(benchmark::State& state) {
  const std::string body = TypicalBeat("ag-0123456789abcdef");
  for (auto _ : state) {
    auto doc = base::ParseJson(body);
    auto hb = wire::DecodeHeartbeatRequest(doc.value());
    benchmark::DoNotOptimize(hb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeHeartbeat);

// A quick (not held) heartbeat of an enrolled agent, from the request
// record to the signed answer: key check, nonce, the recorded facts, the
// pending commands, the effective policy and its hash, the signature.
void BM_QuickHeartbeat(benchmark::State& state) {
  Scratch dir;
  auto store = OpenSqliteStore(dir.Path("cabinet.db")).value();
  auto signer = Signer::Generate().value();
  AgentAPI api(store, signer, ApiOptions{});
  const std::string token = NewSecret("bkt_");
  (void)store->CreateToken({HashSecret(token), -1, 0, base::NowUnix(), "bench"});
  wire::EnrollRequest er;
  er.Token = token;
  er.Hostname = "bench";
  er.MachineFP = "fp-bench";
  er.ServicePorts = {{"rdp", {3389}}};
  Request enroll{"POST", "/enroll", "", {}, base::DumpCompact(wire::EnrollRequestToJson(er)),
                 "127.0.0.1"};
  auto enrolled = std::get<Response>(api.Handle(enroll));
  auto creds = wire::EnrollResponseFromJson(base::Json::parse(enrolled.body)).value();
  const std::string body = TypicalBeat(creds.AgentID);
  int64_t n = 0;
  for (auto _ : state) {
    Request req{"POST", "/v1/heartbeat", "", {}, body, "127.0.0.1"};
    req.headers = {{"X-Protocol-Version", "1"},
                   {"X-Agent-Id", creds.AgentID},
                   {"X-Agent-Key", creds.AgentKey},
                   {"X-Timestamp", std::to_string(base::NowUnix())},
                   {"X-Nonce", Fmt("%032llx", static_cast<uint64_t>(++n))}};
    auto out = api.Handle(req);
    if (std::get<Response>(out).status != 200) state.SkipWithError("heartbeat refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuickHeartbeat)->Unit(benchmark::kMicrosecond);

// One upload of range(0) events into a store that already holds 200,000;
// about one event in thirty-two is a range ban.
void BM_IngestEvents(benchmark::State& state) {
  Scratch dir;
  auto store = OpenSqliteStore(dir.Path("cabinet.db")).value();
  const std::string token = NewSecret("bkt_");
  (void)store->CreateToken({HashSecret(token), -1, 0, base::NowUnix(), "bench"});
  AgentRecord a;
  a.ID = "ag-bench";
  a.KeySalt = "00";
  a.KeyHash = "00";
  (void)store->Enroll(HashSecret(token), a, base::NowUnix());
  uint64_t seq = 0;
  auto batch = [&](int64_t n) {
    std::vector<wire::EventItem> items;
    for (int64_t i = 0; i < n; ++i) {
      wire::EventItem e;
      const uint64_t k = ++seq * 0x9e3779b97f4a7c15ULL;
      e.UUID = Fmt("%016llx%016llx", k, seq);
      e.IP = Fmt("203.%llu.%llu.%llu", (k >> 8) & 255, (k >> 16) & 255, (k >> 24) & 255);
      if ((k & 31) == 0) e.CIDR = e.IP + "/32";
      e.Service = "rdp";
      e.Reason = "failed logon";
      e.TSUnix = 1700000000;
      e.Attempts = 1;
      items.push_back(std::move(e));
    }
    return items;
  };
  const ReputationRule rule;
  for (int i = 0; i < 200; ++i) (void)store->IngestEvents(a.ID, batch(1000), base::NowUnix(), rule);
  for (auto _ : state) {
    state.PauseTiming();
    auto items = batch(state.range(0));
    state.ResumeTiming();
    auto bans = store->IngestEvents(a.ID, items, base::NowUnix(), rule);
    if (!bans.ok()) state.SkipWithError("ingest failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IngestEvents)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrom::cabinet

BENCHMARK_MAIN();
