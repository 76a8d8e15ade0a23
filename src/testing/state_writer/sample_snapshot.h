// The snapshots state_writer writes, derived from one number so that a
// reader can tell a whole snapshot from a torn or mixed one.
#pragma once

#include <cstdint>
#include <string>

#include "engine/policy.h"
#include "state/state.h"

namespace kestrom::testing {

// Version n: n bans (60 to 259 of them, so files of different lengths
// follow each other), a policy and buckets that all name n.
inline state::Snapshot SampleSnapshot(int64_t n) {
  state::Snapshot s;
  s.PolicyVersion = n;
  engine::Policy p = engine::DefaultPolicy();
  p.Version = n;
  s.Policy = p;
  std::vector<state::BanEntry> bans;
  const int64_t count = 60 + n % 200;
  for (int64_t i = 0; i < count; ++i) {
    bans.push_back(state::BanEntry{"10." + std::to_string(i % 256) + "." + std::to_string(n % 256) + ".0/24",
                                   "rdp", 1700000000 + n, i % 2 == 0 ? 0 : 1700003600 + n});
  }
  s.Bans = std::move(bans);
  s.Whitelist = std::vector<std::string>{"192.0.2.0/24"};
  s.AttemptsTotal = n * 7;
  s.AttemptBuckets = {{100, n}, {101, n + 1}};
  return s;
}

}  // namespace kestrom::testing
