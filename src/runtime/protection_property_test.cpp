// The protection invariant under random interleavings and failures.
//
// The protector runs over each real back end in turn: the shell applier,
// whose netsh and PowerShell launches go to an in-memory firewall that
// sees every launch; the COM applier over an in-memory rule collection
// that sees every call; and the COM applier over the system's rule
// collection (natively its POSIX stand-in, under Wine the stand-in
// hnetcfg.dll), whose store is read back after every call; and every
// block set in the Filtering Platform (the filters applier behind the
// back-end selection, over the filter engine stand-in; natively checked
// after every call that can change what traffic sees, under injected
// failures of any call; under Wine, where the stand-in DLL keeps its engine
// to itself, after every round).
// Rounds of one to three operations run on their own threads at once:
// bans (server range bans and failed logons), expiries, live-session
// changes, pause and resume; other rounds restart the agent over its
// existing rules or stop it. A random share of launches fails.
//
// After every single launch or call:
//   - while protection is active and no pause or resume is under way, every
//     ban that the round cannot lift (not expiring, no live session inside)
//     is blocked on every port of its service: no write, rewrite, failure,
//     retry or restart lifts it, not even for one launch;
//   - while protection is paused and no resume is under way, no rule of
//     ours exists.
// After every round (failures switched off, retries done): paused means no
// rule at all; active means every rule set holds exactly the engine's
// block set of its service.
//
// The seed is printed on failure; KESTROM_PROPERTY_SEED replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "base/netip.h"
#include "engine/engine.h"
#include "firewall/com.h"
#include "firewall/filters.h"
#include "firewall/manager.h"
#include "firewall/netsh.h"
#include "firewall/rules.h"
#include "runtime/protector.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakefw/fakefw.h"
#include "testing/fwpuclnt/filter_engine.h"
#include "testing/memfw/memrules.h"
#include "testing/memfw/memshell.h"
#include "testing/standins/system_standins.h"

namespace kestrom::runtime {
namespace {

using testing::MemoryRules;
using testing::MemoryShell;

// kFallback: the system's COM collection with the stand-in netsh and
// PowerShell programs on the same store behind it, COM failing now and
// then with errors that move a rule set to the shell, and tried again at
// every write.
enum class Backend { kShell, kCom, kSystemCom, kFallback, kFilters };

// The system's rule collection with failures injected before a call and
// the store read back after it, for the invariant's check.
class ObservedRules : public platform::FirewallRules {
 public:
  // The HRESULT to fail the operation with, or 0.
  using Fail = std::function<uint32_t(const std::string& operation)>;
  using Seen = std::function<void(const std::string& what, bool failed)>;
  ObservedRules(std::unique_ptr<platform::FirewallRules> inner, Fail fail, Seen seen)
      : inner_(std::move(inner)), fail_(std::move(fail)), seen_(std::move(seen)) {}

  base::Result<std::vector<platform::FirewallRule>> List(std::string_view prefix) override {
    if (uint32_t code = fail_("list")) return Failed("list", "", code);
    auto r = inner_->List(prefix);
    seen_("com list", !r.ok());
    return r;
  }
  base::Error Add(const platform::FirewallRule& rule) override {
    if (uint32_t code = fail_("add")) return Failed("add", rule.name, code);
    base::Error err = inner_->Add(rule);
    seen_("com add " + rule.name, !err.ok());
    return err;
  }
  base::Error SetRemoteAddresses(const std::string& name, const std::string& addresses) override {
    if (uint32_t code = fail_("put_RemoteAddresses")) return Failed("put_RemoteAddresses", name, code);
    base::Error err = inner_->SetRemoteAddresses(name, addresses);
    seen_("com put_RemoteAddresses " + name, !err.ok());
    return err;
  }
  base::Error Remove(const std::string& name) override {
    if (uint32_t code = fail_("remove")) return Failed("remove", name, code);
    base::Error err = inner_->Remove(name);
    seen_("com remove " + name, !err.ok());
    return err;
  }

 private:
  base::Error Failed(const std::string& op, const std::string& name, uint32_t code) {
    seen_("com " + op + " " + name, true);
    return platform::FirewallComError(op + " " + name, code);
  }
  std::unique_ptr<platform::FirewallRules> inner_;
  Fail fail_;
  Seen seen_;
};

// The stand-in store's rules as the shell stand-in shows them.
MemoryShell::Rules StoreRules() {
  MemoryShell::Rules out;
  const std::string path = platform::FirewallStorePath();
  std::vector<testing::fakefw::Rule> stored;
  {
    // The writers rewrite the file whole under this lock.
    testing::fakefw::StoreLock lock(path);
    stored = testing::fakefw::LoadRules(path);
  }
  for (const auto& r : stored) {
    MemoryShell::Rule& rule = out[r.name];
    rule.action = r.action;
    rule.port = std::strtoll(r.localport.c_str(), nullptr, 10);
    if (r.remoteip.empty()) continue;
    for (const auto& a : base::Split(r.remoteip, ",")) rule.addresses.emplace_back(a);
  }
  return out;
}

const std::map<std::string, std::vector<int64_t>> kPorts = {{"rdp", {3389, 3390}},
                                                            {"mssql", {1433}}};

enum class Op { kBan, kEvents, kExpire, kLive, kPause, kResume, kRestart, kStop };

class World {
 public:
  World(uint64_t seed, Backend backend) : backend_(backend), rng_(seed) {
    engine_ = engine::Engine::New(clock_.fn(), engine::DefaultPolicy());
    if (backend_ == Backend::kSystemCom || backend_ == Backend::kFallback) {
      store_ = std::make_unique<testing::fakefw::FakeFirewall>("property");
    }
    if (backend_ == Backend::kFilters) {
      filters_ = std::make_unique<testing::FilterEngineStandIn>();
      if (auto store = filters_->store()) {
        store->SetObserver([this](std::string_view call, uint32_t code,
                                  const std::vector<platform::wfp::StoredFilter>& committed) {
          CheckFilters(call, code, committed);
        });
        store->SetFault([this](std::string_view call, std::string_view) -> uint32_t {
          if (call != "FwpmFilterAdd0" && call != "FwpmFilterDeleteByKey0" &&
              call != "FwpmTransactionCommit0") {
            return 0;
          }
          std::lock_guard<std::mutex> lock(check_mu_);
          const bool fail =
              fail_percent_ > 0 && static_cast<int>(fail_rng_() % 100) < fail_percent_;
          return fail ? 0x80320012u : 0u;  // FWP_E_TIMEOUT
        });
      }
    }
    shell_.SetObserver([this](const std::string& program, const std::vector<std::string>& args,
                              bool failed, const MemoryShell::Rules& rules) {
      Check(program + " " + (program == "netsh" ? args[2] + " " + args[4] : "read"), failed,
            rules);
    });
    rules_.SetObserver([this](const std::string& op, const std::string& name, bool failed,
                              const MemoryShell::Rules& rules) {
      Check("com " + op + " " + name, failed, rules);
    });
    rules_.SetFailRule([this](const std::string&, const std::string&) -> uint32_t {
      return RandomFailure();
    });
    shell_.SetFailRule([this](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> lock(check_mu_);
      bool fail = fail_percent_ > 0 && static_cast<int>(fail_rng_() % 100) < fail_percent_;
      // A rule set read that fails again and again makes the shell applier
      // write blind, which can unblock for one launch (documented); the
      // faults here stay passing ones.
      if (program == "powershell") {
        int64_t& in_a_row = failed_reads_[args.back()];
        fail = fail && in_a_row + 1 < firewall::netshApplier::kBlindAfterFailedReads;
        in_a_row = fail ? in_a_row + 1 : 0;
      }
      return fail;
    });
    Start();
  }

  ~World() { Shutdown(); }

  // One round; what broke is kept in Violations().
  void Round() {
    std::vector<Op> ops;
    const uint32_t pick = rng_() % 100;
    if (pick < 6) {
      ops = {Op::kRestart};
    } else if (pick < 10) {
      ops = {Op::kStop};
    } else {
      const Op kinds[] = {Op::kBan,  Op::kBan,  Op::kBan,   Op::kEvents, Op::kExpire,
                          Op::kLive, Op::kLive, Op::kPause, Op::kResume};
      for (uint32_t n = 1 + rng_() % 3; n > 0; --n) ops.push_back(kinds[rng_() % 9]);
    }
    bool state_change = false, resume = false, expire = false, live = false;
    for (Op op : ops) {
      state_change |= op == Op::kPause || op == Op::kResume || op == Op::kStop;
      resume |= op == Op::kResume || op == Op::kStop;
      expire |= op == Op::kExpire;
      live |= op == Op::kLive;
    }
    if (expire) clock_.Advance(static_cast<int64_t>(rng_() % (4 * 3600)));
    std::vector<std::string> sessions_now = Sessions();
    std::vector<std::string> sessions_next = sessions_now;
    if (live) sessions_next = RandomSessions();
    std::vector<std::string> all_sessions = sessions_now;
    all_sessions.insert(all_sessions.end(), sessions_next.begin(), sessions_next.end());

    // What no launch of this round may lift, or that nothing may exist.
    {
      std::lock_guard<std::mutex> lock(check_mu_);
      keep_.clear();
      mode_ = kNone;
      if (!state_change && !engine_->Paused()) {
        mode_ = kKeep;
        keep_ = Unliftable(all_sessions, clock_.Now());
      } else if (engine_->Paused() && !resume) {
        mode_ = kEmpty;
      }
      fail_percent_ = rng_() % 3 == 0 ? 0 : static_cast<int>(rng_() % 30);
    }

    {
      static const char* kNames[] = {"ban", "events", "expire", "live", "pause", "resume",
                                     "restart", "stop"};
      std::string line = "ops:";
      for (Op op : ops) line += std::string(" ") + kNames[static_cast<int>(op)];
      line += " sessions:";
      for (const auto& a : sessions_next) line += " " + a;
      std::lock_guard<std::mutex> lock(check_mu_);
      history_.push_back(line);
    }
    std::vector<std::thread> threads;
    for (Op op : ops) {
      // A restart or a stop replaces the agent: nothing may keep the old
      // one (and its firewall writers, still retrying a failed write)
      // alive beside the new one, as no old process outlives a restart.
      std::shared_ptr<Protector> p = op == Op::kRestart || op == Op::kStop ? nullptr : protector_;
      const uint64_t k = next_++;
      const std::string service = rng_() % 3 == 0 ? "mssql" : "rdp";
      const bool refresh = rng_() % 4 != 0;
      threads.emplace_back([this, p, op, k, service, refresh, sessions_next] {
        base::Context ctx;
        switch (op) {
          case Op::kBan:
            p->ApplyServerCIDRBan(ctx, base::Sprintf("11.%d.%d.0/24", k / 256 % 256, k % 256),
                                  service);
            break;
          case Op::kEvents:
            for (int i = 0; i < 5; ++i) {
              p->handle(ctx, events::Event{base::Sprintf("12.%d.%d.9", k / 256 % 256, k % 256),
                                           "rdp", 10, clock_.Now()});
            }
            break;
          case Op::kExpire:
            p->ExpireBans(ctx);
            break;
          case Op::kLive:
            SetSessions(sessions_next);
            // Now and then only an unrelated write notices the change.
            if (refresh) p->RefreshLiveSessions(ctx);
            break;
          case Op::kPause:
            p->Deactivate(ctx);
            break;
          case Op::kResume:
            p->Reactivate(ctx);
            break;
          case Op::kRestart:
            Restart(false);
            break;
          case Op::kStop:
            Restart(true);
            break;
        }
      });
    }
    for (auto& t : threads) t.join();
    Settle();
  }

  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lock(check_mu_);
    return violations_;
  }
  std::vector<std::string> History() {
    std::lock_guard<std::mutex> lock(check_mu_);
    return history_;
  }
  int64_t Launches() const { return shell_.Launches() + rules_.Calls() + system_calls_; }

 private:
  enum Mode { kNone, kKeep, kEmpty };

  // The HRESULT of a COM call to fail now, or 0.
  uint32_t RandomFailure() {
    std::lock_guard<std::mutex> lock(check_mu_);
    if (fail_percent_ == 0 || static_cast<int>(fail_rng_() % 100) >= fail_percent_) return 0;
    // With the fallback, a third of the faults say the firewall service
    // is disabled: the rule set moves to the shell at once.
    return backend_ == Backend::kFallback && fail_rng_() % 3 == 0 ? platform::kComServiceDisabled
                                                                  : 0x80004005;
  }

  std::shared_ptr<firewall::Applier> NewApplier() {
    switch (backend_) {
      case Backend::kShell:
        return std::make_shared<firewall::netshApplier>(shell_.Tools());
      case Backend::kCom:
        return std::make_shared<firewall::comApplier>(rules_.Opener());
      case Backend::kFilters:
        return std::make_shared<firewall::selectingApplier>(
            std::make_shared<firewall::netshApplier>(shell_.Tools()),
            std::make_shared<firewall::filtersApplier>(),
            [](firewall::BlockSetKind) { return true; });
      case Backend::kSystemCom:
      case Backend::kFallback:
        break;
    }
    auto com = std::make_shared<firewall::comApplier>(
        [this]() -> base::Result<std::unique_ptr<platform::FirewallRules>> {
          if (uint32_t code = RandomFailure()) {
            Check("com open", true, StoreRules());
            return platform::FirewallComError("CoCreateInstance NetFwPolicy2", code);
          }
          auto inner = platform::OpenFirewallRules();
          if (!inner.ok()) return inner.error();
          return std::unique_ptr<platform::FirewallRules>(std::make_unique<ObservedRules>(
              std::move(inner.value()), [this](const std::string&) { return RandomFailure(); },
              [this](const std::string& what, bool failed) {
                // Calls of the several writers run at once: the store read
                // after one may show another's change too, which is what
                // the firewall held at that moment.
                std::lock_guard<std::mutex> lock(system_mu_);
                ++system_calls_;
                Check(what, failed, StoreRules());
              }));
        });
    if (backend_ == Backend::kSystemCom) return com;
    firewall::ShellTools tools{testing::fakefw::NetshPath(), testing::fakefw::PowerShellPath(),
                               [this](const base::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
                                 platform::RunResult r = platform::RunProcess(ctx, program, args);
                                 std::lock_guard<std::mutex> lock(system_mu_);
                                 ++system_calls_;
                                 Check(args.size() > 4 && args[0] == "advfirewall"
                                           ? "netsh " + args[2] + " " + args[4]
                                           : std::string("powershell read"),
                                       !r.error.ok(), StoreRules());
                                 return r;
                               }};
    auto fallback = std::make_shared<firewall::fallbackApplier>(
        com, std::make_shared<firewall::netshApplier>(tools), base::Logf(), firewall::FallbackHook());
    fallback->SetRetryInterval(std::chrono::milliseconds(0));
    return fallback;
  }

  void Start() {
    auto fw = std::make_shared<firewall::Manager>(NewApplier());
    fw->SetRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(4));
    for (const auto& [service, ports] : kPorts) fw->SetPorts(service, ports);
    protector_ = std::make_shared<Protector>(engine_, fw, nullptr, base::Logf());
    protector_->SetLiveSessions([this]() -> base::Result<LiveSessions> {
      return LiveSessions{Sessions(), {}};
    });
  }

  void Shutdown() { protector_.reset(); }

  // A restart over the existing rules, as the service starts: adopt what
  // is there, then write every service. A stop clears first, and the
  // service starts active again.
  void Restart(bool stop) {
    if (stop) protector_->Deactivate(base::Context());
    Shutdown();
    Start();
    base::Context ctx;
    protector_->AdoptFirewallBans(ctx);
    if (stop) {
      protector_->Reactivate(ctx);
    } else if (!engine_->Paused()) {
      for (const auto& [service, ports] : kPorts) protector_->applyBans(ctx, service);
    }
  }

  std::vector<std::string> Sessions() {
    std::lock_guard<std::mutex> lock(sessions_mu_);
    return sessions_;
  }
  void SetSessions(std::vector<std::string> s) {
    std::lock_guard<std::mutex> lock(sessions_mu_);
    sessions_ = std::move(s);
  }
  // Up to two addresses inside current bans, now and then one outside.
  std::vector<std::string> RandomSessions() {
    std::vector<std::string> out;
    std::vector<engine::BanSnapshot> bans = engine_->BanSnapshots();
    for (uint32_t n = rng_() % 3; n > 0 && !bans.empty(); --n) {
      const std::string& cidr = bans[rng_() % bans.size()].CIDR;
      out.push_back(cidr.substr(0, cidr.rfind('.')) + ".77");
    }
    if (rng_() % 4 == 0) out.push_back("192.0.2.44");
    return out;
  }

  static std::string Prefix(const std::string& service, int64_t port) {
    return firewall::RulePrefix(firewall::kBlock, service, port);
  }

  // Per rule-set prefix, the ban ranges no operation of the round may lift.
  std::map<std::string, std::set<std::string>> Unliftable(
      const std::vector<std::string>& sessions, int64_t now) {
    std::vector<engine::BanSnapshot> bans = engine_->BanSnapshots();
    std::vector<base::IPPrefix> nets;
    for (const auto& b : bans) nets.push_back(*base::IPPrefix::Parse(b.CIDR));
    std::map<std::string, std::set<std::string>> keep;
    for (size_t i = 0; i < bans.size(); ++i) {
      const engine::BanSnapshot& b = bans[i];
      if (b.ExpiresAt != 0 && b.ExpiresAt <= now) continue;
      bool touched = false;
      for (const std::string& s : sessions) {
        touched |= nets[i].Contains(*base::IPAddr::Parse(s));
      }
      for (size_t j = 0; j < nets.size() && !touched; ++j) {
        touched |= j != i && (nets[j].Contains(nets[i].addr()) || nets[i].Contains(nets[j].addr()));
      }
      if (touched) continue;
      auto ports = kPorts.find(b.Service);
      if (ports == kPorts.end()) continue;
      for (int64_t port : ports->second) keep[Prefix(b.Service, port)].insert(b.CIDR);
    }
    return keep;
  }

  void Check(const std::string& call, bool failed, const MemoryShell::Rules& rules) {
    std::lock_guard<std::mutex> lock(check_mu_);
    ++launch_seq_;
    launched_.notify_all();
    if (violations_.size() >= 5) return;
    const std::string what = call + (failed ? " (failed)" : "");
    // With the block sets in filters, the rules carry none of them.
    if (mode_ == kKeep && backend_ != Backend::kFilters) {
      for (const auto& [prefix, want] : keep_) {
        std::set<std::string> held = MemoryShell::Addresses(rules, prefix);
        for (const std::string& a : want) {
          if (held.count(a) == 0) {
            violations_.push_back("after " + what + ": " + a + " unblocked under " + prefix);
            break;
          }
        }
      }
    } else if (mode_ == kEmpty) {
      for (const auto& [name, rule] : rules) {
        if (name.rfind(firewall::kRuleWord, 0) == 0) {
          violations_.push_back("after " + what + ": paused, yet rule " + name + " exists");
          break;
        }
      }
    }
  }

  // The same after every call of the filter engine that can change what
  // traffic sees.
  void CheckFilters(std::string_view call, uint32_t code,
                    const std::vector<platform::wfp::StoredFilter>& committed) {
    std::lock_guard<std::mutex> lock(check_mu_);
    ++launch_seq_;
    launched_.notify_all();
    if (violations_.size() >= 5) return;
    const std::string what = std::string(call) + (code ? " (failed)" : "");
    if (mode_ == kKeep) {
      std::map<std::string, std::set<std::string>> held;
      for (const auto& f : committed) {
        const std::string& n = f.filter.name;
        held[n.substr(0, n.rfind('-') + 1)].insert(f.filter.remote.String());
      }
      for (const auto& [prefix, want] : keep_) {
        for (const std::string& a : want) {
          if (held[prefix].count(a) == 0) {
            violations_.push_back("after " + what + ": " + a + " unblocked under " + prefix);
            break;
          }
        }
      }
    } else if (mode_ == kEmpty && !committed.empty()) {
      violations_.push_back("after " + what + ": paused, yet filter " +
                            committed.front().filter.name + " exists");
    }
  }

  // What the rules must hold once everything settled: rule-set prefix ->
  // addresses, nothing at all while paused.
  std::map<std::string, std::set<std::string>> Wanted() {
    std::map<std::string, std::set<std::string>> want;
    if (engine_->Paused()) return want;
    for (const auto& [service, ports] : kPorts) {
      std::vector<std::string> texts = firewall::rangeTexts(engine_->BlockSet(service).nets);
      if (texts.empty()) continue;
      for (int64_t port : ports) want[Prefix(service, port)].insert(texts.begin(), texts.end());
    }
    return want;
  }
  std::map<std::string, std::set<std::string>> Held() {
    std::map<std::string, std::set<std::string>> held;
    const MemoryShell::Rules now =
        backend_ == Backend::kShell || backend_ == Backend::kFilters ? shell_.Snapshot()
        : backend_ == Backend::kCom                                  ? rules_.Snapshot()
                                                                     : StoreRules();
    for (const auto& [name, rule] : now) {
      std::string prefix = name.substr(0, name.rfind('-') + 1);
      if (rule.addresses.empty()) continue;
      held[prefix].insert(rule.addresses.begin(), rule.addresses.end());
    }
    if (filters_) {
      for (const auto& f : filters_->Committed()) {
        const std::string& n = f.filter.name;
        held[n.substr(0, n.rfind('-') + 1)].insert(f.filter.remote.String());
      }
    }
    return held;
  }

  // Failures off, the service's tick (a session change that only another
  // service's write noticed reaches every service there), every queued
  // write done, every retry through; then the rules must be exactly what
  // the engine says.
  void Settle() {
    {
      std::lock_guard<std::mutex> lock(check_mu_);
      mode_ = kNone;
      fail_percent_ = 0;
    }
    protector_->RefreshLiveSessions(base::Context());
    ASSERT_TRUE(protector_->Flush(base::Context()).ok());
    // A retry still due runs within a few milliseconds and launches; wait
    // for launches until the rules match (the bound only ends a broken run).
    // The comparison runs without the lock, so a launch that lands
    // meanwhile is noticed by its number, not by a wake-up that came
    // before the wait.
    std::unique_lock<std::mutex> lock(check_mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool settled = false;
    while (true) {
      const int64_t seen = launch_seq_;
      lock.unlock();
      const bool match = Held() == Wanted();
      lock.lock();
      if (match) {
        settled = true;
        break;
      }
      if (!launched_.wait_until(lock, deadline, [&] { return launch_seq_ != seen; })) break;
    }
    lock.unlock();
    if (!settled) {
      std::string diff;
      auto held = Held();
      for (const auto& [prefix, want] : Wanted()) {
        diff += base::Sprintf(" %s wants %d holds %d;", prefix, want.size(), held[prefix].size());
        if (want != held[prefix]) {
          for (const auto& a : want) diff += " " + a;
          diff += " / holds";
          for (const auto& a : held[prefix]) diff += " " + a;
        }
      }
      std::lock_guard<std::mutex> relock(check_mu_);
      violations_.push_back("after the round the rules never matched:" + diff +
                            (engine_->Paused() ? " (paused)" : ""));
    }
  }

  const Backend backend_;
  std::mt19937_64 rng_;
  testing::FakeClock clock_{1700000000};
  MemoryShell shell_;
  MemoryRules rules_;
  std::unique_ptr<testing::fakefw::FakeFirewall> store_;  // kSystemCom's store
  // The filter engine, with Backend::kFilters.
  std::unique_ptr<testing::FilterEngineStandIn> filters_;
  std::mutex system_mu_;
  int64_t system_calls_ = 0;  // Guarded by system_mu_.
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<Protector> protector_;
  uint64_t next_ = 1;

  std::mutex sessions_mu_;
  std::vector<std::string> sessions_;  // Guarded by sessions_mu_.

  std::mutex check_mu_;
  std::condition_variable launched_;
  Mode mode_ = kNone;                                   // Guarded by check_mu_.
  std::map<std::string, std::set<std::string>> keep_;   // Guarded by check_mu_.
  int fail_percent_ = 0;                                // Guarded by check_mu_.
  std::minstd_rand fail_rng_{1};                        // Guarded by check_mu_.
  int64_t launch_seq_ = 0;                              // Guarded by check_mu_.
  std::map<std::string, int64_t> failed_reads_;         // Guarded by check_mu_. By command.
  std::vector<std::string> violations_;                 // Guarded by check_mu_.
  std::vector<std::string> history_;                    // Guarded by check_mu_.
};

void RunWorlds(Backend backend, int worlds, int rounds) {
  uint64_t base_seed = std::random_device()();
  if (const char* env = std::getenv("KESTROM_PROPERTY_SEED")) base_seed = std::strtoull(env, nullptr, 10);
  for (int w = 0; w < worlds; ++w) {
    const uint64_t seed = base_seed + static_cast<uint64_t>(w);
    SCOPED_TRACE(base::Sprintf("seed %d (replay with KESTROM_PROPERTY_SEED=%d)", seed, seed));
    World world(seed, backend);
    for (int r = 0; r < rounds; ++r) {
      world.Round();
      std::vector<std::string> v = world.Violations();
      if (!v.empty()) {
        std::string history;
        for (const auto& line : world.History()) history += "\n  " + line;
        for (const auto& line : v) ADD_FAILURE() << "round " << r << ": " << line;
        ADD_FAILURE() << "rounds so far:" << history;
        return;
      }
    }
    if (backend != Backend::kFilters) {
      EXPECT_GT(world.Launches(), 0);
    }
  }
}

TEST(ProtectionPropertyTest, NoLaunchLetsABannedAddressThrough) { RunWorlds(Backend::kShell, 6, 30); }

TEST(ProtectionPropertyTest, NoComCallLetsABannedAddressThrough) { RunWorlds(Backend::kCom, 6, 30); }

TEST(ProtectionPropertyTest, NoFilterWriteLetsABannedAddressThrough) {
  RunWorlds(Backend::kFilters, 6, 30);
}

// The system's COM server in tests (the stand-in store, through the
// stand-in hnetcfg.dll under Wine): fewer rounds, each call costs a file.
TEST(ProtectionPropertyTest, NoCallOfTheSystemsComServerLetsABannedAddressThrough) {
#ifdef _WIN32
  testing::SystemStandIns stand_ins;
  stand_ins.PlaceFirewallCom();
#endif
  RunWorlds(Backend::kSystemCom, 2, 20);
}

// Rule sets moving between COM and netsh (one store) at random never let a
// ban through either (each netsh or PowerShell run is a process: fewer
// worlds).
TEST(ProtectionPropertyTest, MovingBetweenComAndTheShellLetsNoBannedAddressThrough) {
#ifdef _WIN32
  testing::SystemStandIns stand_ins;
  stand_ins.PlaceFirewallCom();
#endif
  RunWorlds(Backend::kFallback, 3, 40);
}

}  // namespace
}  // namespace kestrom::runtime
