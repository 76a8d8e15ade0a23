// The protection policy: thresholds, ban escalation, allow-list, enforced
// services, feed switches, ban width and Always-On, with its JSON form.
//
// JSON: fields are written in declaration order; "single_ip_ban" and
// "ban_live_sessions" are left out when false, "protected_accounts" and
// "per_service" when empty or absent, "country_rules" when it holds no
// rule and no pre-emptive blocking, "block_sets" as said there.
// A list never set is written as null, an empty one as []. "per_service"
// keys come out in ascending order. On reading, absent keys leave the zero
// value and unknown keys are ignored; nothing is checked or corrected (the
// engine gives zero values their fallback meaning).
//
// Thread-safety: plain values; copy freely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrom::engine {

// A protected service's name; the same type as events::Service.
using Service = std::string;
// "soft" or "strict"; any other text behaves as "soft".
using Mode = std::string;

inline constexpr const char kModeSoft[] = "soft";
inline constexpr const char kModeStrict[] = "strict";

// Failures allowed within a window. Either value <= 0 means "use the
// default" (5 in 600 s).
struct Threshold {
  int64_t Attempts = 0;
  int64_t WindowSeconds = 0;
  bool operator==(const Threshold&) const = default;
};

// Entry n is the ban duration for the (n+1)-th ban of a range; the last
// entry repeats; <= 0 means for ever; empty or absent acts as [0].
struct Escalation {
  std::optional<std::vector<int64_t>> DurationsSeconds;
  bool operator==(const Escalation&) const = default;
};

struct ReputationPolicy {
  bool Enabled = false;
  bool PreemptiveBlock = false;
  bool operator==(const ReputationPolicy&) const = default;
};

struct GlobalBlocklistPolicy {
  bool Enabled = false;
  bool operator==(const GlobalBlocklistPolicy&) const = default;
};

// Where the agent writes each kind of block set: kTargetRules (Windows
// Firewall rules; also what an empty or unknown text means) or
// kTargetFilters (the Windows Filtering Platform, for lists of tens of
// thousands of ranges).
inline constexpr const char kTargetRules[] = "rules";
inline constexpr const char kTargetFilters[] = "filters";
struct BlockSetTargets {
  // The services' bans.
  std::string Bans;
  // The global blocklist.
  std::string Blocklist;
  bool operator==(const BlockSetTargets&) const = default;
};

struct AlwaysOnPolicy {
  bool Enabled = false;
  std::optional<std::vector<std::string>> ProtectedAccounts;
  bool operator==(const AlwaysOnPolicy&) const = default;
};

// Country rules of one service: ban at the first failure every address
// whose country is listed in `Block`, or (when `AllowOnly` is present)
// whose country is not listed in it. Codes are ISO 3166-1 alpha-2, compared
// without regard to case.
struct CountryRule {
  std::optional<std::vector<std::string>> Block;
  std::optional<std::vector<std::string>> AllowOnly;
  bool operator==(const CountryRule&) const = default;
};

struct CountryRulesPolicy {
  std::map<Service, CountryRule> PerService;
  // Also write the database's ranges of the blocked countries as block
  // sets ahead of any failure.
  bool PreemptiveBlock = false;
  bool operator==(const CountryRulesPolicy&) const = default;
};

struct Policy {
  int64_t Version = 0;
  engine::Mode Mode;
  engine::Threshold Threshold;
  engine::Escalation Escalation;
  std::optional<std::vector<std::string>> Whitelist;
  std::optional<std::vector<Service>> Services;
  ReputationPolicy Reputation;
  GlobalBlocklistPolicy GlobalBlocklist;
  bool SingleIPBan = false;
  AlwaysOnPolicy AlwaysOn;
  std::optional<std::map<Service, engine::Threshold>> PerService;
  // True switches the live-session guard off: the firewall rules of a ban
  // then block the client addresses of active Remote Desktop sessions too.
  // False (the default, left out of the JSON, so every policy written
  // before the guard existed reads as "guard on") keeps each such address
  // out of the rules while its session lasts; the ban itself stays.
  bool BanLiveSessions = false;
  // "country_rules", left out while it has no rule and no pre-emptive
  // blocking (so every policy written before it reads and writes the same).
  CountryRulesPolicy CountryRules;
  // "block_sets": {"bans": ..., "blocklist": ...}; left out when both are
  // empty, each key when its value is (so every policy written before
  // the setting existed reads as "rules" for both).
  BlockSetTargets BlockSets;

  bool operator==(const Policy&) const = default;
};

// The built-in policy: version 1, "soft", 5 attempts in 600 s, bans for
// ever ([0]), no whitelist, services ["rdp"], feeds off, subnet bans,
// Always-On enabled with no protected accounts, no per-service entries.
// A fresh value each call.
Policy DefaultPolicy();

// True when the policy puts the kind of block set into the filters
// (`blocklist`: the global blocklist; otherwise the services' bans).
bool BlockSetInFilters(const Policy& policy, bool blocklist);

// The JSON object of a policy (keys in field order, omission rules above).
base::Json PolicyToJson(const Policy& policy);

// Reads a policy from a JSON value. null gives the zero policy. An error
// when the value is neither an object nor null, or a known key holds a value
// of the wrong type (the other fields are still read into *partial when
// given). Never throws.
base::Result<Policy> PolicyFromJson(const base::Json& value, Policy* partial = nullptr);

// Text forms: two-space indented (files) and compact (wire).
std::string EncodePolicy(const Policy& policy);
std::string EncodePolicyCompact(const Policy& policy);
// Parses text and reads the policy; errors for malformed JSON as above.
base::Result<Policy> DecodePolicy(std::string_view text);

}  // namespace kestrom::engine
