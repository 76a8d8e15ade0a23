// The cabinet's two stores side by side: event ingestion (an agent's upload
// of a batch, de-duplicated, with the range bans it feeds), a command queued
// and read back, and a request nonce remembered. Argument 0 is the embedded
// SQLite store, 1 PostgreSQL (a throw-away cluster on a unix socket, the
// one the tests use, started by this program and removed at its end).
//
//   build/bench/bin/store_bench [--benchmark_filter=Ingest]
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/util.h"
#include "cabinet/store/pg_fixture.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {
namespace {

using testing::PgCluster;

// A folder under the system temp folder, removed at the end.
struct ScratchDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("store-bench-" + base::RandomID());
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Path(const std::string& name) const { return (path / name).string(); }
};

struct Open {
  ScratchDir dir;
  std::shared_ptr<Store> store;
  std::string error;
  explicit Open(int64_t backend) {
    base::Result<std::shared_ptr<Store>> s = base::Errorf("unset");
    if (backend == 0) {
      s = OpenSqliteStore(dir.Path("cabinet.db"));
    } else {
      PgCluster& pg = PgCluster::Get();
      if (!pg.ok()) {
        error = pg.error();
        return;
      }
      s = OpenPostgresStore(pg.NewDatabase());
    }
    if (!s.ok()) {
      error = s.error().message();
      return;
    }
    store = s.value();
    AgentRecord a;
    a.ID = "agent";
    a.ServicePorts = "{}";
    if (!store->CreateToken({"t", -1, 0, 0, ""}).ok() || !store->Enroll("t", a, 1).ok()) {
      error = "enroll failed";
    }
  }
};

const char* Name(int64_t backend) { return backend == 0 ? "sqlite" : "postgres"; }

void BM_IngestEvents(benchmark::State& state) {
  Open o(state.range(0));
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  state.SetLabel(Name(state.range(0)));
  const int batch = static_cast<int>(state.range(1));
  int64_t n = 0;
  const ReputationRule rule{3, 7};
  for (auto _ : state) {
    std::vector<wire::EventItem> events;
    events.reserve(batch);
    for (int i = 0; i < batch; ++i, ++n) {
      // One ban in ten, as a fleet under a scan reports them.
      const bool ban = n % 10 == 0;
      events.push_back({"ev-" + std::to_string(n), "203.0.113.10",
                        ban ? "10." + std::to_string((n / 10) % 250) + ".0.0/24" : "", "rdp",
                        "threshold", 1000 + n, 6, !ban});
    }
    auto r = o.store->IngestEvents("agent", events, 2000, rule);
    if (!r.ok()) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IngestEvents)->ArgsProduct({{0, 1}, {1000}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnqueueAndPending(benchmark::State& state) {
  Open o(state.range(0));
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  state.SetLabel(Name(state.range(0)));
  for (auto _ : state) {
    auto ids = o.store->Enqueue({"agent"}, "resume", "", std::nullopt, 10);
    if (!ids.ok()) return state.SkipWithError(ids.error().message().c_str());
    auto pending = o.store->Pending("agent", 100);
    if (!pending.ok()) return state.SkipWithError(pending.error().message().c_str());
    HeartbeatFacts f;
    f.Acked = ids.value();
    if (!o.store->RecordHeartbeat("agent", f, 11).ok()) return state.SkipWithError("heartbeat");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueAndPending)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RememberNonce(benchmark::State& state) {
  Open o(state.range(0));
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  state.SetLabel(Name(state.range(0)));
  int64_t n = 0;
  for (auto _ : state) {
    auto r = o.store->RememberNonce("agent", base::RandomID(), 1000 + n / 100, n / 100);
    if (!r.ok()) return state.SkipWithError(r.error().message().c_str());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RememberNonce)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrom::cabinet

BENCHMARK_MAIN();
