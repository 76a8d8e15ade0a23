// Shared set-up of the runtime tests: an engine on a fake clock, a firewall
// manager over an in-memory applier with a port for every known service,
// a capturing log and a recording reporter.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events_core/event.h"
#include "runtime/protector.h"
#include "testing/memfw/memfw.h"

namespace kestrom::runtime {

class RecordingReporter : public Reporter {
 public:
  void Report(const Reported& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(r);
  }
  std::vector<Reported> reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reported> reports_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1700000000;

  void SetUp() override { Build(engine::DefaultPolicy()); }
  // The protector first: it waits for its writes, whose callbacks log into
  // this fixture.
  void TearDown() override { protector_.reset(); }

  void Build(const engine::Policy& policy, bool with_reporter = false) {
    now_ = std::make_shared<std::atomic<int64_t>>(kStart);
    auto clock = now_;
    engine_ = engine::Engine::New([clock] { return clock->load(); }, policy);
    applier_ = std::make_shared<testing::MemoryApplier>();
    fw_ = std::make_shared<firewall::Manager>(applier_);
    int64_t port = 1000;
    for (const auto& service : events::KnownServices()) fw_->SetPorts(service, {port++});
    fw_->SetPorts("rdp", {3389});
    reporter_ = with_reporter ? std::make_shared<RecordingReporter>() : nullptr;
    protector_ = std::make_unique<Protector>(engine_, fw_, reporter_,
                                             base::Logf([this](const std::string& line) {
                                               std::lock_guard<std::mutex> lock(log_mu_);
                                               lines_.push_back(line);
                                             }));
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    lines_.clear();
  }

  static events::Event Failure(const std::string& ip, int64_t ts = kStart,
                               const std::string& service = "rdp") {
    return events::Event{ip, service, 10, ts};
  }

  // Feeds `n` failures of `ip` straight through handle(), then waits for
  // the firewall writes the bans queued.
  void Fail(const std::string& ip, int n, const std::string& service = "rdp") {
    for (int i = 0; i < n; ++i) protector_->handle(base::Context(), Failure(ip, kStart, service));
    Settle();
  }
  // Waits for every firewall write queued so far.
  void Settle() { ASSERT_TRUE(protector_->Flush(base::Context()).ok()); }

  std::shared_ptr<std::atomic<int64_t>> now_;
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<testing::MemoryApplier> applier_;
  std::shared_ptr<firewall::Manager> fw_;
  std::shared_ptr<RecordingReporter> reporter_;
  std::unique_ptr<Protector> protector_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrom::runtime
