// The protection invariant under random interleavings and failures.
//
// The protector runs over the real shell applier, whose netsh and
// PowerShell launches go to an in-memory firewall that sees every launch.
// Rounds of one to three operations run on their own threads at once:
// bans (server range bans and failed logons), expiries, live-session
// changes, pause and resume; other rounds restart the agent over its
// existing rules or stop it. A random share of launches fails.
//
// After every single launch:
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
// The same rounds run with every block set in the Filtering Platform
// instead (the filters applier behind the back-end selection, over the
// filter engine stand-in); natively the invariant is checked after every
// call that can change what traffic sees, under injected failures of any
// call; under Wine (the stand-in DLL keeps its engine to itself) after
// every round.
//
// The seed is printed on failure; KESTROM_PROPERTY_SEED replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
#include "base/netip.h"
#include "engine/engine.h"
#include "firewall/filters.h"
#include "firewall/manager.h"
#include "firewall/netsh.h"
#include "firewall/rules.h"
#include "runtime/protector.h"
#include "testing/clock/fake_clock.h"
#include "testing/fwpuclnt/filter_engine.h"
#include "testing/memfw/memshell.h"

namespace kestrom::runtime {
namespace {

using testing::MemoryShell;

const std::map<std::string, std::vector<int64_t>> kPorts = {{"rdp", {3389, 3390}},
                                                            {"mssql", {1433}}};

enum class Op { kBan, kEvents, kExpire, kLive, kPause, kResume, kRestart, kStop };

// Where the block sets are written.
enum class Backend { kRules, kFilters };

class World {
 public:
  explicit World(uint64_t seed, Backend backend = Backend::kRules)
      : rng_(seed), backend_(backend) {
    engine_ = engine::Engine::New(clock_.fn(), engine::DefaultPolicy());
    shell_.SetObserver([this](const std::string& program, const std::vector<std::string>& args,
                              bool failed, const MemoryShell::Rules& rules) {
      Check(program, args, failed, rules);
    });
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
    std::shared_ptr<Protector> p = protector_;
    // A restart of the service ends the old process and its writers. The
    // shell applier's rules world has always let the old protector finish
    // its retries beside the new one; the filters applier trusts what it
    // wrote (as one process does), so its world restarts like the service.
    if (backend_ == Backend::kFilters && ops.size() == 1 &&
        (ops[0] == Op::kRestart || ops[0] == Op::kStop)) {
      p.reset();
    }
    std::vector<std::thread> threads;
    for (Op op : ops) {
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
  int64_t Launches() const { return shell_.Launches(); }

 private:
  enum Mode { kNone, kKeep, kEmpty };

  void Start() {
    std::shared_ptr<firewall::Applier> applier =
        std::make_shared<firewall::netshApplier>(shell_.Tools());
    if (backend_ == Backend::kFilters) {
      applier = std::make_shared<firewall::selectingApplier>(
          applier, std::make_shared<firewall::filtersApplier>(),
          [](firewall::BlockSetKind) { return true; });
    }
    auto fw = std::make_shared<firewall::Manager>(applier);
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

  void Check(const std::string& program, const std::vector<std::string>& args, bool failed,
             const MemoryShell::Rules& rules) {
    std::lock_guard<std::mutex> lock(check_mu_);
    ++launch_seq_;
    launched_.notify_all();
    if (violations_.size() >= 5) return;
    std::string what = program + " " + (program == "netsh" ? args[2] + " " + args[4] : "read") +
                       (failed ? " (failed)" : "");
    // With the block sets in filters, the rules carry none of them.
    if (mode_ == kKeep && backend_ == Backend::kRules) {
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
    for (const auto& [name, rule] : shell_.Snapshot()) {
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
    std::unique_lock<std::mutex> lock(check_mu_);
    bool settled = launched_.wait_for(lock, std::chrono::seconds(60), [&] {
      lock.unlock();
      bool match = Held() == Wanted();
      lock.lock();
      return match;
    });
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

  std::mt19937_64 rng_;
  const Backend backend_;
  testing::FakeClock clock_{1700000000};
  MemoryShell shell_;
  // The filter engine, with Backend::kFilters.
  std::unique_ptr<testing::FilterEngineStandIn> filters_;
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

void RunWorlds(Backend backend) {
  uint64_t base_seed = std::random_device()();
  if (const char* env = std::getenv("KESTROM_PROPERTY_SEED")) base_seed = std::strtoull(env, nullptr, 10);
  const int kWorlds = 6, kRounds = 30;
  for (int w = 0; w < kWorlds; ++w) {
    const uint64_t seed = base_seed + static_cast<uint64_t>(w);
    SCOPED_TRACE(base::Sprintf("seed %d (replay with KESTROM_PROPERTY_SEED=%d)", seed, seed));
    World world(seed, backend);
    for (int r = 0; r < kRounds; ++r) {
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
    if (backend == Backend::kRules) {
      EXPECT_GT(world.Launches(), 0);
    }
  }
}

TEST(ProtectionPropertyTest, NoLaunchLetsABannedAddressThrough) { RunWorlds(Backend::kRules); }

TEST(ProtectionPropertyTest, NoFilterWriteLetsABannedAddressThrough) {
  RunWorlds(Backend::kFilters);
}

}  // namespace
}  // namespace kestrom::runtime
