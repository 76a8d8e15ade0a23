#include "agent/controller.h"

#include <set>
#include <utility>

#include "build_settings.h"
#include "platform/files/paths.h"
#include "ports/ports.h"
#include "secret/secret.h"
#include "state/state.h"

namespace kestrom::agent {

namespace {

constexpr char kNoUpdate[] = "no update available";

ControllerConfig withDefaults(ControllerConfig cfg) {
  if (cfg.data_dir.empty()) cfg.data_dir.push_back('.');
  if (!cfg.enroll) {
    std::string data_dir = cfg.data_dir;
    cfg.enroll = [data_dir](const std::string& token, const std::string& server,
                            const base::Logf& logf) {
      enroll::Env env = enroll::DefaultEnv();
      env.data_dir = data_dir;
      return enroll::runEnrollmentWith(env, token, server, logf);
    };
  }
  if (!cfg.service_ports) cfg.service_ports = [] { return ports::servicePortsMap(); };
  return cfg;
}

}  // namespace

std::shared_ptr<controlplane::Loop> startControlPlane(
    const base::Context& ctx, const ControllerConfig& cfg,
    const std::function<void(std::shared_ptr<controlplane::Loop>, const base::Context&)>& run) {
  secret::Store store(platform::JoinPath(cfg.data_dir, secret::kCredsFileName));
  base::Result<secret::Creds> creds = store.Load();
  if (!creds.ok()) {
    cfg.logf("could not read sealed credentials: %v", creds.error());
    return nullptr;
  }
  if (!creds->Enrolled()) {
    cfg.logf(
        "agent not enrolled; running local-only (no panel sync). Enroll with: kestrom install "
        "--token <token>");
    return nullptr;
  }
  controlplane::Config lc;
  lc.Creds = creds.value();
  lc.Protector = cfg.protector;
  lc.Reporter = cfg.reporter;
  lc.Version = build::kVersion;
  lc.ServicePorts = cfg.service_ports ? cfg.service_ports() : ports::servicePortsMap();
  lc.OnOnline = cfg.on_online;
  lc.OnPlan = cfg.on_plan;
  base::Logf logf = cfg.logf;
  lc.OnRejected = [logf](bool rejected) {
    if (rejected) logf("panel refused this agent's credentials — server needs reconnecting");
  };
  lc.Logf = cfg.logf;
  lc.ApplyUpdate = cfg.apply_update;
  lc.ProtectionHealth = cfg.protection;
  // The ids of executed commands live in the state file, so a command
  // replayed after a restart is still recognised.
  auto state_store =
      std::make_shared<state::Store>(platform::JoinPath(cfg.data_dir, state::kFileName));
  lc.ExecutedCommands = state_store->Load().value_or(state::Snapshot{}).ExecutedCommands;
  lc.SaveExecutedCommands = [state_store, logf](const std::vector<std::string>& ids) {
    base::Error err = state_store->Update(
        state::IfDamaged::kReplace,
        [&ids](state::Snapshot& s) {
          s.ExecutedCommands = ids;
          return true;
        },
        logf);
    if (!err.ok()) logf("could not save executed command ids: %v", err);
  };
  if (cfg.tune) cfg.tune(lc);
  std::shared_ptr<controlplane::Loop> loop = controlplane::Loop::New(std::move(lc));
  run(loop, ctx);
  cfg.logf("control-plane sync loop started (agent %s -> %s)", creds->AgentID, creds->BaseURL);
  return loop;
}

cpController::cpController(ControllerConfig cfg) : cfg_(withDefaults(std::move(cfg))) {}

cpController::~cpController() { Shutdown(std::chrono::seconds(5)); }

void cpController::spawn(std::function<void()> fn) {
  auto done = std::make_shared<bool>(false);
  std::shared_ptr<taskBoard> board = board_;
  std::lock_guard<std::mutex> lock(board->mu);
  // Join what has finished, so a long-running service that reloads often
  // keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  ++board->running;
  tasks_.push_back(task{std::thread([board, done, fn = std::move(fn)] {
                          fn();
                          std::lock_guard<std::mutex> l(board->mu);
                          *done = true;
                          --board->running;
                          board->cv.notify_all();
                        }),
                        done});
}

void cpController::reload() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (shut_down_) {
    loop_ = nullptr;
    return;
  }
  auto [child, cancel] = base::WithCancel(cfg_.ctx);
  std::shared_ptr<controlplane::Loop> loop =
      startControlPlane(child, cfg_,
                        [this](std::shared_ptr<controlplane::Loop> l, const base::Context& c) {
                          spawn([l, c] { (void)l->Run(c); });
                        });
  if (loop) {
    cancel_ = cancel;
  } else {
    cancel();
  }
  loop_ = std::move(loop);
}

base::Error cpController::enroll(const std::string& token, const std::string& server) {
  // The enrollment runs on a task of its own so that a service stop does
  // not wait for its network exchange.
  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // Guarded by mu.
    std::optional<base::Result<enroll::Outcome>> result;  // Guarded by mu.
  };
  auto out = std::make_shared<outcome>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return base::Error::New("service stopping");
  }
  auto fn = cfg_.enroll;
  base::Logf logf = cfg_.logf;
  spawn([out, fn, token, server, logf] {
    base::Result<enroll::Outcome> r = fn(token, server, logf);
    std::lock_guard<std::mutex> lock(out->mu);
    out->result.emplace(std::move(r));
    out->finished = true;
    out->cv.notify_all();
  });
  base::Context::Registration reg = cfg_.ctx.OnDone([out] {
    std::lock_guard<std::mutex> lock(out->mu);
    out->cv.notify_all();
  });
  base::Result<enroll::Outcome> result = base::Error::New("service stopping");
  {
    std::unique_lock<std::mutex> lock(out->mu);
    out->cv.wait(lock, [&] { return out->finished || cfg_.ctx.Done(); });
    if (!out->finished) return base::Error::New("service stopping");
    result = std::move(*out->result);
  }
  reg.Reset();
  if (!result.ok()) return result.error();

  // The bans the control plane restored take effect now, not at the next
  // start.
  const auto& engine = cfg_.protector->Engine();
  std::set<std::string> services;
  for (const state::BanEntry& ban : result->Restored) {
    if (!engine->BanCIDR(ban.CIDR, ban.Service).empty()) services.insert(ban.Service);
  }
  for (const std::string& service : services) cfg_.protector->applyBans(cfg_.ctx, service);
  reload();
  return {};
}

base::Error cpController::disconnect() {
  secret::Store store(platform::JoinPath(cfg_.data_dir, secret::kCredsFileName));
  base::Error err = store.Clear();
  if (!err.ok()) return err;
  cfg_.protector->Deactivate(cfg_.ctx);
  reload();
  cfg_.logf("disconnected: credentials cleared, firewall rules torn down");
  return {};
}

std::shared_ptr<controlplane::Loop> cpController::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_;
}

void cpController::nudge() {
  if (auto loop = current()) loop->Nudge();
}

std::string cpController::pendingUpdateVersion() {
  auto loop = current();
  return loop ? loop->PendingUpdate() : std::string();
}

base::Error cpController::applyPendingUpdate() {
  auto loop = current();
  if (!loop) return base::Error::New(kNoUpdate);
  // The controller's own context, so the update outlives a reload.
  return loop->ApplyPendingUpdate(cfg_.ctx);
}

bool cpController::serverRejected() {
  auto loop = current();
  return loop ? loop->Rejected() : false;
}

void cpController::Shutdown(base::Duration grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut_down_ = true;
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }
  std::vector<task> tasks;
  {
    std::unique_lock<std::mutex> lock(board_->mu);
    board_->cv.wait_for(lock, grace, [this] { return board_->running == 0; });
    tasks.swap(tasks_);
    for (task& t : tasks) {
      if (*t.done) {
        continue;
      }
      // Still running (an upload or enrollment against a slow control
      // plane): it holds what it uses and ends by its own deadline.
      t.thread.detach();
    }
  }
  for (task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace kestrom::agent
