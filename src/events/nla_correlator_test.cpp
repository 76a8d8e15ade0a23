// The pairing of 4625 and 140 records as tables of timed sequences: each
// step is (seconds, kind, address) and whether it counts.
#include "events/nla_correlator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrom::events {
namespace {

using O = NLACorrelator::Origin;
constexpr O S = O::kSecurity4625;
constexpr O R = O::kRDPCore140;

struct Step {
  int64_t t;
  O origin;
  std::string ip;
  bool counts;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

TEST(NLACorrelatorTest, TimedSequences) {
  const std::string a = "203.0.113.7";
  const std::string b = "198.51.100.4";
  const std::vector<Sequence> table = {
      {"4625 then 140", {{100, S, a, true}, {101, R, a, false}}},
      {"140 then 4625", {{100, R, a, true}, {102, S, a, false}}},
      {"same second", {{100, S, a, true}, {100, R, a, false}}},
      {"two 140s are two attempts", {{100, R, a, true}, {100, R, a, true}}},
      {"two 4625s are two attempts", {{100, S, a, true}, {101, S, a, true}}},
      // A 4625 without address never reaches the correlator (the parser
      // drops it): the 140 alone is the attempt.
      {"140 alone", {{100, R, a, true}}},
      {"window edge: 5 s apart still pairs", {{100, S, a, true}, {105, R, a, false}}},
      {"window edge: 6 s apart does not", {{100, S, a, true}, {106, R, a, true}}},
      {"other address does not pair", {{100, S, a, true}, {100, R, b, true}, {101, S, b, false}}},
      {"one to one in a burst",
       {{100, S, a, true}, {100, S, a, true}, {100, S, a, true},
        {101, R, a, false}, {101, R, a, false}, {101, R, a, false}, {101, R, a, true}}},
      {"oldest partner first; an expired one is no partner",
       {{100, S, a, true}, {104, S, a, true}, {106, R, a, false}, {107, R, a, true}}},
      {"a pair is used once", {{100, S, a, true}, {101, R, a, false}, {102, R, a, true}, {103, S, a, false}}},
      // The wall clock stepped back: a record far "in the future" is no partner.
      {"clock stepped back", {{100, S, a, true}, {90, R, a, true}, {91, S, a, false}}},
  };
  for (const Sequence& seq : table) {
    NLACorrelator c;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& s = seq.steps[i];
      EXPECT_EQ(c.Admit(s.origin, s.ip, s.t), s.counts) << seq.name << ", step " << i;
    }
  }
}

TEST(NLACorrelatorTest, DuplicatedRecordCountsOnceOutOfOrderRecordsCount) {
  NLACorrelator c;
  const std::string a = "203.0.113.7";
  EXPECT_TRUE(c.AdmitRecord(R, "77", a, 100));
  EXPECT_FALSE(c.AdmitRecord(R, "77", a, 100));  // the same record delivered again
  EXPECT_TRUE(c.AdmitRecord(R, "75", a, 101));   // an older record arriving late
  // The other channel numbers its records on its own.
  EXPECT_FALSE(c.AdmitRecord(S, "77", a, 101));
  EXPECT_FALSE(c.AdmitRecord(S, "78", a, 101));
  // Without a record id nothing is taken for a duplicate.
  EXPECT_TRUE(c.AdmitRecord(R, "", a, 200));
  EXPECT_TRUE(c.AdmitRecord(R, "", a, 200));
}

TEST(NLACorrelatorTest, MemoryStaysBoundedUnderAFloodOfAddresses) {
  NLACorrelator c(kNLAWindowSeconds, 1000);
  for (int i = 0; i < 100000; ++i) {
    std::string ip = "203.0." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) +
                     "/" + std::to_string(i);
    EXPECT_TRUE(c.Admit(i % 2 ? S : R, ip, 100));
  }
  EXPECT_LE(c.Pending(), 1000u);
  // Time passing empties it.
  EXPECT_TRUE(c.Admit(S, "203.0.113.1", 200));
  EXPECT_EQ(c.Pending(), 1u);
}

}  // namespace
}  // namespace kestrom::events
