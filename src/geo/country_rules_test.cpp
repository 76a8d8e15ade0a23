#include "geo/country_rules.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testing/clock/fake_clock.h"
#include "testing/mmdb/mmdb_writer.h"

namespace kestrom::geo {
namespace {

std::shared_ptr<const Database> TestDatabase() {
  auto db = Database::FromBytes(testing::MmdbWriter::Write({
      {"203.0.113.0/24", "DE", ""},
      {"198.51.100.0/24", "FR", ""},
      {"2001:db8::/32", "CN", ""},
  }));
  EXPECT_TRUE(db.ok());
  return db.value();
}

engine::Policy WithRule(const std::string& service, engine::CountryRule rule) {
  engine::Policy p = engine::DefaultPolicy();
  p.AlwaysOn.Enabled = false;
  p.Services = std::vector<std::string>{"rdp", "mssql"};
  p.CountryRules.PerService[service] = std::move(rule);
  return p;
}

engine::CountryRule AllowOnly(std::vector<std::string> codes) {
  engine::CountryRule r;
  r.AllowOnly = std::move(codes);
  return r;
}
engine::CountryRule Block(std::vector<std::string> codes) {
  engine::CountryRule r;
  r.Block = std::move(codes);
  return r;
}

TEST(CountryRulesTest, FirstFailureBansWhereTheRuleSaysAndNowhereElse) {
  struct Case {
    const char* name;
    engine::Policy policy;
    bool database;
    const char* ip;
    const char* service;
    engine::Verdict want;
    const char* reason;
  } cases[] = {
      {"allow-only, other country", WithRule("rdp", AllowOnly({"DE"})), true, "198.51.100.9", "rdp",
       engine::VerdictBan, "geo: FR"},
      {"allow-only, allowed country", WithRule("rdp", AllowOnly({"DE"})), true, "203.0.113.9",
       "rdp", engine::VerdictCount, "under threshold"},
      {"allow-only, codes in lower case", WithRule("rdp", AllowOnly({"de"})), true, "203.0.113.9",
       "rdp", engine::VerdictCount, "under threshold"},
      {"allow-only, unknown address", WithRule("rdp", AllowOnly({"DE"})), true, "192.0.2.200",
       "rdp", engine::VerdictCount, "under threshold"},
      {"block, listed IPv6", WithRule("rdp", Block({"CN"})), true, "2001:db8::5", "rdp",
       engine::VerdictBan, "geo: CN"},
      {"block, not listed", WithRule("rdp", Block({"CN"})), true, "198.51.100.9", "rdp",
       engine::VerdictCount, "under threshold"},
      {"rule of another service", WithRule("rdp", Block({"FR"})), true, "198.51.100.9", "mssql",
       engine::VerdictCount, "under threshold"},
      {"no database", WithRule("rdp", AllowOnly({"DE"})), false, "198.51.100.9", "rdp",
       engine::VerdictCount, "under threshold"},
  };
  for (auto& c : cases) {
    kestrom::testing::FakeClock clock;
    engine::Engine e(clock.fn(), c.policy);
    e.SetGeoEvaluator(std::make_shared<CountryRules>(c.database ? TestDatabase() : nullptr));
    engine::Decision d = e.EvaluateAccess(events::Event{c.ip, c.service, 10, 100});
    EXPECT_EQ(d.Verdict, c.want) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    if (c.want == engine::VerdictBan) {
      EXPECT_TRUE(d.NewBan) << c.name;
      EXPECT_EQ(d.Attempts, 1) << c.name;
      auto recent = e.RecentBans(1);
      ASSERT_EQ(recent.size(), 1u) << c.name;
      EXPECT_EQ(recent[0].Country, std::string(c.reason).substr(5)) << c.name;
    }
  }
}

TEST(CountryRulesTest, AllowListWinsAndBansCarryTheirCountry) {
  kestrom::testing::FakeClock clock;
  engine::Policy p = WithRule("rdp", AllowOnly({"DE"}));
  p.Whitelist = std::vector<std::string>{"198.51.100.0/24"};
  engine::Engine e(clock.fn(), p);
  e.SetGeoEvaluator(std::make_shared<CountryRules>(TestDatabase()));
  EXPECT_EQ(e.EvaluateAccess(events::Event{"198.51.100.9", "rdp", 10, 100}).Verdict,
            engine::VerdictAllow);
  // A threshold ban from the allowed country still names it.
  engine::Decision d;
  for (int i = 0; i < 5; ++i) d = e.EvaluateAccess(events::Event{"203.0.113.9", "rdp", 10, 100 + i});
  ASSERT_EQ(d.Verdict, engine::VerdictBan);
  EXPECT_EQ(d.Reason, "bruteforce threshold");
  EXPECT_EQ(e.RecentBans(1).at(0).Country, "DE");
}

TEST(CountryRulesTest, RulesWithoutADatabaseAreReportedNotInForce) {
  engine::Policy none = engine::DefaultPolicy();
  EXPECT_EQ(CountryRulesNotInForce(none, false), "");
  engine::Policy rules = WithRule("rdp", Block({"CN"}));
  EXPECT_EQ(CountryRulesNotInForce(rules, false), "no country database");
  EXPECT_EQ(CountryRulesNotInForce(rules, true), "");
}

TEST(CountryRulesTest, PolicyJsonKeepsOldPoliciesUnchangedAndRoundTripsTheRules) {
  engine::Policy plain = engine::DefaultPolicy();
  EXPECT_EQ(engine::PolicyToJson(plain).count("country_rules"), 0u);
  engine::Policy p = WithRule("rdp", AllowOnly({"DE", "AT"}));
  p.CountryRules.PerService["mssql"] = Block({"CN"});
  p.CountryRules.PreemptiveBlock = true;
  std::string text = engine::EncodePolicyCompact(p);
  EXPECT_NE(text.find(R"("country_rules":{"per_service":{"mssql":{"block":["CN"]},)"
                      R"("rdp":{"allow_only":["DE","AT"]}},"preemptive_block":true})"),
            std::string::npos)
      << text;
  auto back = engine::DecodePolicy(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), p);
  // A wrong type is an error, like every other key.
  EXPECT_FALSE(engine::DecodePolicy(R"({"country_rules":{"per_service":{"rdp":{"block":"CN"}}}})").ok());
}

}  // namespace
}  // namespace kestrom::geo
