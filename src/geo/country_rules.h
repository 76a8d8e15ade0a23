// The engine's geo hook over a country database: bans at the first
// failure an address whose country a service's rule blocks ("block"), or
// does not allow ("allow_only"), and names the country of every ban.
//
// The rules are read from the policy the engine passes with each failure,
// so a policy change needs no new evaluator; a new database file does
// (install a new CountryRules). An address the database does not know is
// never blocked. Without a database nothing is blocked and no country is
// named; `InForce` says so for status and the health record.
//
// Thread-safety: immutable after construction; called by the engine with
// its lock held, from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/policy.h"
#include "geo/mmdb.h"

namespace kestrom::geo {

class CountryRules : public engine::GeoEvaluator, public engine::countryLookup {
 public:
  // `db` may be null (no database: nothing blocked, no countries).
  explicit CountryRules(std::shared_ptr<const Database> db) : db_(std::move(db)) {}

  std::pair<bool, std::string> Blocked(const std::string& ip) override;
  std::pair<bool, std::string> BlockedFor(const std::string& ip, const engine::Service& service,
                                          const engine::Policy& policy) override;
  std::string Country(const std::string& ip) override;

  bool HasDatabase() const { return db_ != nullptr; }

 private:
  std::shared_ptr<const Database> db_;
};

// Whether the policy's country rules take effect: "" when they do or when
// there are none, else why not (for example "no country database").
std::string CountryRulesNotInForce(const engine::Policy& policy, bool has_database);

// The rule's decision for a known country code (upper case): blocked or not.
bool RuleBlocks(const engine::CountryRule& rule, std::string_view code);

}  // namespace kestrom::geo
