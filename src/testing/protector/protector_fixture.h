// The set-up the runtime and agent tests share: an engine on a fake clock,
// a firewall manager over the in-memory applier, and a protector that logs
// into a captured log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "firewall/manager.h"
#include "runtime/protector.h"
#include "testing/clock/fake_clock.h"
#include "testing/log/captured_log.h"
#include "testing/memfw/memfw.h"

namespace kestrom::testing {

class ProtectorTest : public ::testing::Test {
 protected:
  // The time the clock starts at (Unix seconds).
  static constexpr int64_t kStart = 1700000000;

  // The protector first: it waits for its writes, whose callbacks log into
  // this fixture.
  void TearDown() override { protector_.reset(); }

  // (Re)builds the engine with `policy` on clock_ (set back to kStart), the
  // firewall manager with `ports` per service, and the protector with
  // `reporter` (may be null).
  void BuildProtector(const engine::Policy& policy,
                      const std::map<std::string, std::vector<int64_t>>& ports,
                      std::shared_ptr<runtime::Reporter> reporter = nullptr) {
    clock_.Set(kStart);
    engine_ = engine::Engine::New(clock_.fn(), policy);
    applier_ = std::make_shared<MemoryApplier>();
    fw_ = std::make_shared<firewall::Manager>(applier_);
    // Failed writes are retried quickly, so a test sees the retry at once.
    fw_->SetRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    for (const auto& [service, list] : ports) fw_->SetPorts(service, list);
    protector_ = std::make_shared<runtime::Protector>(engine_, fw_, std::move(reporter), logf());
  }

  base::Logf logf() { return log_.logf(); }
  std::vector<std::string> Lines() const { return log_.Lines(); }
  void ClearLines() { log_.Clear(); }
  bool Logged(const std::string& line) const { return log_.Contains(line); }

  CapturedLog log_;
  FakeClock clock_{kStart};
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<MemoryApplier> applier_;
  std::shared_ptr<firewall::Manager> fw_;
  std::shared_ptr<runtime::Protector> protector_;
};

}  // namespace kestrom::testing
