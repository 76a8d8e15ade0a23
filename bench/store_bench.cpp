// The cabinet's two stores side by side: event ingestion (an agent's upload
// of a batch, de-duplicated, with the range bans it feeds), a command queued
// and read back, a request nonce remembered, and the panel's fleet chart
// over ten million stored events. Argument 0 is the embedded SQLite store,
// 1 PostgreSQL (a throw-away cluster on a unix socket, the one the tests
// use, started by this program and removed at its end).
//
//   build/bench/bin/store_bench [--benchmark_filter=Ingest]
//
// For PostgreSQL the ingestion also reports the database server's CPU time
// per 1,000 events (server_ms_per_1k), read from /proc for the server's
// processes: on a machine shared with other work, the wall-clock rate says
// more about the neighbours than about the store.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/util.h"
#include "cabinet/store/panel_store.h"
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

// CPU seconds used so far by the PostgreSQL server and its connections'
// processes (its children).
double ServerCpuSeconds(pid_t server) {
  double ticks = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (pid != server && ppid != server) continue;
    // Fields after the state: ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    std::string skip;
    for (int i = 0; i < 8; ++i) rest >> skip;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_IngestEvents(benchmark::State& state) {
  Open o(state.range(0));
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  state.SetLabel(Name(state.range(0)));
  const int batch = static_cast<int>(state.range(1));
  int64_t n = 0;
  const ReputationRule rule{3, 7};
  const pid_t server = state.range(0) == 1 ? PgCluster::Get().server_pid() : -1;
  const double server_cpu = server > 0 ? ServerCpuSeconds(server) : 0;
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
  if (server > 0) {
    state.counters["server_ms_per_1k"] = (ServerCpuSeconds(server) - server_cpu) * 1000 * 1000 /
                                         static_cast<double>(state.iterations() * batch);
  }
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


// The fleet chart over a store of ten million events: 1,000 agents, 30
// days, one ban in ten. The store is set back to its schema before the
// per-hour counts, the events are made by the database itself (a generated
// series), and the store is migrated as an operator's store would be,
// which counts them (the fill's and the migration's times are reported). The chart read is
// the panel's: a day in hours (argument 3600), a week in six hours
// (21600), and for comparison a day in half hours (1800), which the hourly
// counts cannot answer and which reads the events themselves.
constexpr int64_t kChartEvents = 10'000'000;
constexpr int64_t kChartAgents = 1000;
constexpr int64_t kChartDays = 30;
constexpr int64_t kChartNow = 1'800'000'000;

struct ChartStore {
  ScratchDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<PanelStore> panel;
  std::string error;
  double fill_seconds = 0, migrate_seconds = 0;

  explicit ChartStore(int64_t backend) {
    const auto t0 = std::chrono::steady_clock::now();
    if (backend == 0) {
      FillSqlite();
    } else {
      FillPostgres();
    }
    if (!error.empty()) return;
    const auto t1 = std::chrono::steady_clock::now();
    auto s = backend == 0 ? OpenSqliteStore(dir.Path("cabinet.db")) : OpenPostgresStore(url_);
    if (!s.ok()) {
      error = s.error().message();
      return;
    }
    store = s.value();
    const auto t2 = std::chrono::steady_clock::now();
    auto p = backend == 0 ? OpenSqlitePanelStore(dir.Path("cabinet.db")) : OpenPostgresPanelStore(url_);
    if (!p.ok()) {
      error = p.error().message();
      return;
    }
    panel = p.value();
    fill_seconds = std::chrono::duration<double>(t1 - t0).count();
    migrate_seconds = std::chrono::duration<double>(t2 - t1).count();
  }

  // Filled once per program run, and removed (its scratch folder with the
  // file of ten million events) when the program ends.
  static ChartStore& Get(int64_t backend) {
    static std::unique_ptr<ChartStore> stores[2];
    if (stores[backend] == nullptr) stores[backend] = std::make_unique<ChartStore>(backend);
    return *stores[backend];
  }

 private:
  void FillPostgres() {
    PgCluster& pg = PgCluster::Get();
    if (!pg.ok()) {
      error = pg.error();
      return;
    }
    url_ = pg.NewDatabase();
    if (auto s = OpenPostgresStore(url_); !s.ok()) {
      error = s.error().message();
      return;
    }
    PGconn* c = PQconnectdb(url_.c_str());
    const std::string span = std::to_string(kChartDays * 86400);
    const std::string sql =
        // Back to the schema before the per-hour counts: the store's own
        // migration counts the events below.
        "SET client_min_messages = warning; "
        "DROP TABLE event_hours, event_hours_fleet; "
        "DROP FUNCTION cabinet_event_hours_add CASCADE; "
        "DROP FUNCTION cabinet_event_hours_remove CASCADE; UPDATE cabinet_schema SET version = 3; "
        "INSERT INTO events (uuid, agent_id, ip, cidr, service, reason, ts, attempts, repeat, "
        "received_at) SELECT lpad(i::text, 32, '0'), 'agent-' || (i % " +
        std::to_string(kChartAgents) +
        "), '203.0.113.' || (i % 250), CASE WHEN i % 10 = 0 THEN '10.' || (i / 10 % 250) || "
        "'.0.0/24' ELSE '' END, 'rdp', 'threshold', t, 1 + i % 7, "
        "CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END, t FROM generate_series(1::bigint, " +
        std::to_string(kChartEvents) + ") AS i, LATERAL (SELECT " + std::to_string(kChartNow) +
        " - " + span + " + i * " + span + " / " + std::to_string(kChartEvents) +
        " AS t) x; ANALYZE events;";
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
  }

  void FillSqlite() {
    if (auto s = OpenSqliteStore(dir.Path("cabinet.db")); !s.ok()) {
      error = s.error().message();
      return;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(dir.Path("cabinet.db").c_str(), &db) != SQLITE_OK) {
      error = "open the store file";
      sqlite3_close(db);
      return;
    }
    const std::string span = std::to_string(kChartDays * 86400);
    const std::string sql =
        "PRAGMA cache_size=-262144; BEGIN; "
        "DROP TABLE event_hours; DROP TABLE event_hours_fleet; "
        "CREATE INDEX events_seq ON events (seq); PRAGMA user_version=3; "
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
        std::to_string(kChartEvents) +
        ") INSERT INTO events (uuid, agent_id, ip, cidr, service, reason, ts, attempts, repeat, "
        "received_at, seq) SELECT printf('%032d', i), 'agent-' || (i % " +
        std::to_string(kChartAgents) +
        "), '203.0.113.' || (i % 250), CASE WHEN i % 10 = 0 THEN '10.' || (i / 10 % 250) || "
        "'.0.0/24' ELSE '' END, 'rdp', 'threshold', t, 1 + i % 7, "
        "CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END, t, i FROM (SELECT i, " +
        std::to_string(kChartNow) + " - " + span + " + i * " + span + " / " +
        std::to_string(kChartEvents) +
        " AS t FROM s); COMMIT; ANALYZE;";
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      error = msg != nullptr ? msg : "fill failed";
    }
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  std::string url_;
};

void BM_FleetChart(benchmark::State& state) {
  ChartStore& cs = ChartStore::Get(state.range(0));
  if (!cs.error.empty()) return state.SkipWithError(cs.error.c_str());
  state.SetLabel(Name(state.range(0)));
  const int64_t bucket = state.range(1);
  const int64_t span = bucket == 21600 ? 7 * 86400 : 86400;
  int64_t total = 0;
  for (auto _ : state) {
    auto points = cs.panel->Chart("", kChartNow - span, kChartNow, bucket);
    if (!points.ok()) return state.SkipWithError(points.error().message().c_str());
    total = 0;
    for (const auto& p : points.value()) total += p.Bans;
    benchmark::DoNotOptimize(total);
  }
  state.counters["fill_s"] = cs.fill_seconds;
  state.counters["migrate_s"] = cs.migrate_seconds;
  state.counters["bans_in_span"] = static_cast<double>(total);
}
BENCHMARK(BM_FleetChart)
    ->ArgsProduct({{1, 0}, {3600, 21600, 1800}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kestrom::cabinet

BENCHMARK_MAIN();
