// Shared set-up of the runtime tests: the protector fixture with a port for
// every known service, and a recording reporter.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events_core/event.h"
#include "runtime/protector.h"
#include "testing/protector/protector_fixture.h"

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

class RuntimeTest : public testing::ProtectorTest {
 protected:
  void SetUp() override { Build(engine::DefaultPolicy()); }

  // A port for every known service, 3389 for rdp.
  void Build(const engine::Policy& policy, bool with_reporter = false) {
    std::map<std::string, std::vector<int64_t>> ports;
    int64_t port = 1000;
    for (const auto& service : events::KnownServices()) ports[service] = {port++};
    ports["rdp"] = {3389};
    reporter_ = with_reporter ? std::make_shared<RecordingReporter>() : nullptr;
    BuildProtector(policy, ports, reporter_);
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

  std::shared_ptr<RecordingReporter> reporter_;
};

}  // namespace kestrom::runtime
