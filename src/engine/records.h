// Small records the engine hands to other modules, and its clock type.
//
// Thread-safety: plain values; copy freely. A Clock must be callable from
// any thread (the engine calls it with its lock held, so it must not call
// back into the engine).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/policy.h"

namespace kestrom::engine {

// The current time as Unix seconds.
using Clock = std::function<int64_t()>;

// One active ban, as the state file stores it.
struct BanSnapshot {
  std::string CIDR;       // canonical range
  engine::Service Service;
  int64_t BannedAt = 0;   // Unix seconds
  int64_t ExpiresAt = 0;  // Unix seconds, 0 = never
  bool operator==(const BanSnapshot&) const = default;
};

// One entry of the recent-bans list (evaluation bans only).
struct RecentBan {
  std::string CIDR;
  engine::Service Service;
  std::string Country;  // empty unless a country lookup is installed
  std::string Reason;
  int64_t BannedAt = 0;
  bool operator==(const RecentBan&) const = default;
};

}  // namespace kestrom::engine
