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
  // Time passing empties it: the 140s once the 4625 reader is past them,
  // the 4625s once their own reader has moved the horizon on (100 windows).
  EXPECT_TRUE(c.Admit(S, "203.0.113.1", 100 + 100 * kNLAWindowSeconds + 1));
  EXPECT_EQ(c.Pending(), 1u);
}

// Records carrying the time they were written (milliseconds), as the RDP
// sources pass them.
struct Written {
  int64_t ms;
  O origin;
  std::string ip;
  bool counts;
  bool can_pair = true;
  std::string key = "";
};

NLACorrelator SourcesCorrelator() {
  return NLACorrelator(kNLAReadWindowMs, kNLAMaxPending, kNLARecordWindowMs);
}

bool AdmitWritten(NLACorrelator& c, const Written& w) {
  return c.Admit(NLACorrelator::Record{w.origin, w.key, w.ip, w.ms, true, w.can_pair});
}

TEST(NLACorrelatorTest, WrittenTimeSequences) {
  const std::string a = "203.0.113.7";
  struct Seq {
    const char* name;
    std::vector<Written> steps;
  };
  const std::vector<Seq> table = {
      {"a pair written milliseconds apart", {{1000, S, a, true}, {1012, R, a, false}}},
      {"record window edge: 2 s pairs", {{1000, R, a, true}, {3000, S, a, false}}},
      // A file-share guess 3 s after an NLA attempt of the same address is
      // an attempt of its own (the read-time window of 5 s paired them).
      {"a network logon 3 s later is no partner", {{1000, R, a, true}, {4000, S, a, true}}},
      // A remote-interactive 4625 (no NLA) never pairs with a 140.
      {"type 10 never pairs",
       {{1000, S, a, true, false}, {1000, R, a, true}, {1001, S, a, true, false}}},
      // Record ids start again at 1 after a log is cleared: the same id
      // with another time is another record; the same id and time is a
      // duplicate.
      {"ids after a cleared log",
       {{1000, R, a, true, true, "5@2026-12-15T20:00:01.000Z"},
        {9000, R, a, true, true, "5@2026-12-15T21:00:01.000Z"},
        {9001, R, a, false, true, "5@2026-12-15T21:00:01.000Z"}}},
  };
  for (const Seq& seq : table) {
    NLACorrelator c = SourcesCorrelator();
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      EXPECT_EQ(AdmitWritten(c, seq.steps[i]), seq.steps[i].counts) << seq.name << ", step " << i;
    }
  }
}

// One reader far behind the other (a Security-log flood delays the 4625
// reader by minutes): with written times every attempt still pairs,
// whichever log comes first, and nothing is counted twice.
TEST(NLACorrelatorTest, ReaderLagDoesNotChangeTheCount) {
  const std::string a = "203.0.113.7";
  for (O first : {S, R}) {
    const O second = first == S ? R : S;
    NLACorrelator c = SourcesCorrelator();
    int counted = 0;
    // 120 attempts, one a second; the first log is read entirely before
    // the second gets to its first record.
    for (int i = 0; i < 120; ++i) counted += AdmitWritten(c, {i * 1000, first, a, true});
    for (int i = 0; i < 120; ++i) counted += AdmitWritten(c, {i * 1000 + 15, second, a, true});
    EXPECT_EQ(counted, 120) << "first " << static_cast<int>(first);
    EXPECT_EQ(c.Pending(), 0u);
  }
}

}  // namespace
}  // namespace kestrom::events
