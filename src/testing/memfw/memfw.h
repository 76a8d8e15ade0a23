// An in-memory firewall::Applier for tests: keeps the addresses of every
// (direction, category, port) triple, records each Replace, and can be told
// to fail.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "firewall/manager.h"

namespace kestrom::testing {

class MemoryApplier : public firewall::Applier {
 public:
  struct Write {
    std::string direction, category;
    int64_t port = 0;
    // The addresses cleaned and sorted as the shell applier plans them.
    std::vector<std::string> addresses;
    bool operator==(const Write&) const = default;
  };

  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const firewall::Direction& direction,
                                              const std::string& category, int64_t port) override;
  base::Error Replace(const base::Context& ctx, const firewall::Direction& direction,
                      const std::string& category, int64_t port,
                      const firewall::RuleAddresses& addresses) override;

  // The addresses the triple holds now (empty when none).
  std::vector<std::string> Rules(const std::string& direction, const std::string& category,
                                 int64_t port) const;
  // Sets what the triple holds, as if written by an earlier run.
  void Preset(const std::string& direction, const std::string& category, int64_t port,
              std::vector<std::string> addresses);
  // Every Replace since the last ClearWrites.
  std::vector<Write> Writes() const;
  void ClearWrites();
  // Makes every later Replace (and Read) fail with this text ("" = succeed).
  void FailWith(const std::string& message);
  // Number of triples holding at least one address.
  size_t NonEmptyTriples() const;

  // From now on every Replace waits, before changing anything, until
  // Release; WaitHeld waits until one is waiting.
  void Hold();
  void WaitHeld();
  void Release();

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, int64_t>, std::vector<std::string>> rules_;
  std::vector<Write> writes_;
  std::string fail_;
  std::condition_variable cv_;
  bool hold_ = false;   // Guarded by mu_.
  int waiting_ = 0;     // Guarded by mu_.
};

}  // namespace kestrom::testing
