// A failed login costs the same for a name that exists and one that does
// not (a dummy Argon2id hash of the same cost is checked), so the answer's
// time tells nobody which operators exist. Compare the two lines' times:
//   build/bench/bin/panel_login_bench
// Each login comes from its own address, so no limit holds it back. The
// store lives in a scratch folder under the system temp folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/util.h"
#include "cabinet/panel/panel.h"

namespace kestrom::cabinet {
namespace {

namespace fs = std::filesystem;

struct World {
  fs::path dir = fs::temp_directory_path() / ("cabinet-bench-" + base::RandomID());
  std::shared_ptr<Store> store;
  std::shared_ptr<PanelStore> panel_store;
  std::unique_ptr<Panel> panel;
  World() {
    fs::create_directories(dir);
    const std::string db = (dir / "cabinet.db").string();
    store = OpenSqliteStore(db).value();
    panel_store = OpenSqlitePanelStore(db).value();
    PanelOptions o;  // the real (interactive) password cost
    panel = std::make_unique<Panel>(store, panel_store, nullptr, o);
    auto h = HashPassword("the right password", PasswordCost{});
    (void)panel_store->CreateOperator({"alice", kRoleAdmin, h.value(), 1});
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void FailedLogin(benchmark::State& state, const std::string& name) {
  World w;
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    Request r;
    r.method = "POST";
    r.path = "/api/login";
    r.body = R"({"name":")" + name + R"(","password":"a wrong password"})";
    r.remote = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
               std::to_string(n & 255);
    Outcome out = w.panel->Handle(r);
    benchmark::DoNotOptimize(out);
  }
}

void BM_FailedLoginKnownName(benchmark::State& state) { FailedLogin(state, "alice"); }
void BM_FailedLoginUnknownName(benchmark::State& state) { FailedLogin(state, "mallory"); }
BENCHMARK(BM_FailedLoginKnownName)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FailedLoginUnknownName)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace kestrom::cabinet

BENCHMARK_MAIN();
