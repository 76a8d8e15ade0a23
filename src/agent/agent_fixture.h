// Shared set-up of the agent tests: the protector fixture (engine, firewall
// manager over the in-memory applier, protector, captured log) with rdp on
// 3389, a scratch data directory per test and timers the test fires by
// hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/timer.h"
#include "base/format.h"
#include "base/util.h"
#include "engine/engine.h"
#include "events_core/event.h"
#include "firewall/manager.h"
#include "platform/crypto/seal.h"
#include "platform/files/paths.h"
#include "platform/pipe/pipe.h"
#include "runtime/protector.h"
#include "testing/protector/protector_fixture.h"
#include "testing/scratch_dir.h"

namespace kestrom::agent {

// Timers that never fire by themselves: the test fires them.
class ManualTimers {
 public:
  struct Entry {
    base::Duration delay{0};
    std::function<void()> action;
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  };

  TimerFactory factory() {
    return [this](base::Duration delay, std::function<void()> action) -> std::unique_ptr<Timer> {
      Entry e{delay, std::move(action)};
      auto stopped = e.stopped;
      {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.push_back(std::move(e));
      }
      struct handle : Timer {
        std::shared_ptr<std::atomic<bool>> stopped;
        void Stop() override { stopped->store(true); }
      };
      auto h = std::make_unique<handle>();
      h->stopped = stopped;
      return h;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }
  Entry Get(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.at(i);
  }
  // Runs timer i's action as its time had come; false when it was stopped.
  bool Fire(size_t i) {
    Entry e = Get(i);
    if (e.stopped->load()) return false;
    e.action();
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

class AgentTest : public testing::ProtectorTest {
 protected:
  static constexpr int64_t kNow = kStart;

  void SetUp() override {
    dir_ = ::kestrom::testing::TestScratchDir();
    platform::SetMachineKeyPath(platform::JoinPath(dir_, "machine.key"));
    BuildProtector(engine::DefaultPolicy(), {{events::kServiceRDP, {3389}}});
  }
  void TearDown() override {
    platform::SetMachineKeyPath("");
    ProtectorTest::TearDown();
  }

  // A pipe name of the test's own (a short socket path on POSIX, where
  // socket paths are limited to about 100 bytes).
  static std::string TestPipeName() {
    const std::string def = platform::kDefaultPipeName;
    if (base::HasPrefix(def, "\\\\.\\pipe\\")) return def + "-test-" + base::RandomID();
    return "/tmp/kestrom-test-" + base::RandomID() + ".sock";
  }
  std::string Path(const std::string& name) const { return platform::JoinPath(dir_, name); }
  std::vector<std::string> RDPRules() const { return applier_->Rules("block", "rdp", 3389); }

  std::string dir_;
};

}  // namespace kestrom::agent
