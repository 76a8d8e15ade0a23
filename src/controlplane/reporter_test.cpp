#include "controlplane/reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrom::controlplane {
namespace {

Reported Ban(const std::string& ip, int64_t ts, int64_t attempts = 5) {
  return Reported{ip, ip + "/32", "rdp", "threshold", ts, attempts, false};
}

Reported Repeat(const std::string& cidr, const std::string& service, int64_t ts,
                int64_t attempts = 1) {
  return Reported{"", cidr, service, "banned", ts, attempts, true};
}

const Reported* FindRepeat(const std::vector<Reported>& items, const std::string& cidr,
                           const std::string& service) {
  for (const auto& r : items) {
    if (r.Repeat && r.CIDR == cidr && r.Service == service) return &r;
  }
  return nullptr;
}

TEST(ReporterTest, MergesRepeatsPerRangeAndService) {
  Reporter rep;
  rep.Report(Repeat("203.0.113.0/24", "rdp", 10));
  rep.Report(Repeat("203.0.113.0/24", "rdp", 30));
  rep.Report(Repeat("203.0.113.0/24", "rdp", 20));
  rep.Report(Repeat("203.0.113.0/24", "mssql", 15));
  // A repeat without a range cannot be merged: it queues like a ban report.
  rep.Report(Repeat("", "rdp", 40));
  rep.Report(Repeat("", "rdp", 41));
  EXPECT_EQ(rep.Len(), 4u);

  auto items = rep.drain();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].TSUnix, 40);  // ban-like entries first, in order
  EXPECT_EQ(items[1].TSUnix, 41);
  const Reported* rdp = FindRepeat(items, "203.0.113.0/24", "rdp");
  ASSERT_NE(rdp, nullptr);
  EXPECT_EQ(rdp->Attempts, 3);
  EXPECT_EQ(rdp->TSUnix, 30);
  EXPECT_EQ(rdp->IP, "");
  const Reported* mssql = FindRepeat(items, "203.0.113.0/24", "mssql");
  ASSERT_NE(mssql, nullptr);
  EXPECT_EQ(mssql->Attempts, 1);

  EXPECT_EQ(rep.Len(), 0u);
  EXPECT_TRUE(rep.drain().empty());
}

TEST(ReporterTest, FullQueueDropsOldestBanReports) {
  Reporter rep(4096);
  for (int i = 0; i < 4097; ++i) rep.Report(Ban("10.0.0.1", i));
  // Repeats do not count against the bound.
  rep.Report(Repeat("198.51.100.0/24", "rdp", 1));
  EXPECT_EQ(rep.Len(), 4097u);
  auto items = rep.drain();
  ASSERT_EQ(items.size(), 4097u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(items[i].TSUnix, i + 1) << i;
  EXPECT_TRUE(items[4096].Repeat);
}

TEST(ReporterTest, CapacityBelowOneKeepsOne) {
  Reporter rep(0);
  rep.Report(Ban("10.0.0.1", 1));
  rep.Report(Ban("10.0.0.2", 2));
  auto items = rep.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].TSUnix, 2);
}

TEST(ReporterTest, RequeuePutsFailedBatchBeforeNewReports) {
  Reporter rep;
  for (int i = 1; i <= 5; ++i) rep.Report(Ban("10.0.0.1", i));
  auto batch = rep.drain();
  rep.Report(Ban("10.0.0.2", 6));
  rep.Report(Ban("10.0.0.2", 7));
  rep.requeue(batch);
  auto items = rep.drain();
  ASSERT_EQ(items.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(items[i].TSUnix, i + 1);
}

TEST(ReporterTest, RequeueMergesRepeatsKeepingNewerTimestamp) {
  Reporter rep;
  for (int ts : {10, 20, 30}) rep.Report(Repeat("203.0.113.0/24", "rdp", ts));
  auto batch = rep.drain();
  rep.Report(Repeat("203.0.113.0/24", "rdp", 50, 2));
  rep.requeue(batch);
  auto items = rep.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Attempts, 5);
  EXPECT_EQ(items[0].TSUnix, 50);

  // With nothing reported meanwhile the requeued entry comes back as it was.
  rep.requeue(items);
  auto again = rep.drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], items[0]);
}

TEST(ReporterTest, RequeueBeyondCapacityDropsOldest) {
  Reporter rep(3);
  rep.Report(Ban("10.0.0.1", 1));
  rep.Report(Ban("10.0.0.1", 2));
  auto batch = rep.drain();
  rep.Report(Ban("10.0.0.1", 3));
  rep.Report(Ban("10.0.0.1", 4));
  rep.requeue(batch);
  auto items = rep.drain();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].TSUnix, 2);
  EXPECT_EQ(items[2].TSUnix, 4);
  rep.requeue({});
  EXPECT_EQ(rep.Len(), 0u);
}

TEST(ReporterTest, EventItemKeysAndOmissions) {
  struct Case {
    Reported in;
    std::string want;  // the item without "uuid"
  };
  const Case cases[] = {
      {Reported{"203.0.113.5", "203.0.113.0/24", "rdp", "threshold", 100, 5, false},
       R"({"ip":"203.0.113.5","cidr":"203.0.113.0/24","service":"rdp","reason":"threshold","ts":100,"attempts":5})"},
      {Reported{"203.0.113.5", "203.0.113.0/24", "rdp", "reputation", 100, 0, false},
       R"({"ip":"203.0.113.5","cidr":"203.0.113.0/24","service":"rdp","reason":"reputation","ts":100})"},
      {Reported{"", "203.0.113.0/24", "mssql", "banned", 30, 3, true},
       R"({"ip":"","cidr":"203.0.113.0/24","service":"mssql","reason":"banned","ts":30,"attempts":3,"repeat":true})"},
      {Reported{"", "", "rdp", "x", 1, 0, false}, R"({"ip":"","service":"rdp","reason":"x","ts":1})"},
  };
  for (const auto& c : cases) {
    base::Json item = EventItemJson(c.in);
    ASSERT_TRUE(item.contains("uuid"));
    const std::string uuid = item["uuid"].get<std::string>();
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << uuid;
    EXPECT_EQ(item.begin().key(), "uuid");
    item.erase("uuid");
    EXPECT_EQ(base::DumpCompact(item), c.want);
  }
  EXPECT_NE(newUUID(), newUUID());
}

TEST(ReporterTest, DecodeBanCIDRs) {
  auto parsed = base::ParseJson(
      R"({"ban_cidrs":[{"cidr":"198.51.100.0/24","service":"rdp","asn":64500},7,{"cidr":"192.0.2.0/24","service":"mssql"}]})");
  ASSERT_TRUE(parsed.ok());
  auto bans = DecodeBanCIDRs(parsed.value());
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].CIDR, "198.51.100.0/24");
  EXPECT_EQ(bans[0].Service, "rdp");
  EXPECT_EQ(bans[0].ASN, 64500u);
  EXPECT_EQ(bans[1].Service, "mssql");
  EXPECT_TRUE(DecodeBanCIDRs(base::Json()).empty());
  EXPECT_TRUE(DecodeBanCIDRs(base::ParseJson(R"({"ban_cidrs":null})").value()).empty());
}

}  // namespace
}  // namespace kestrom::controlplane
