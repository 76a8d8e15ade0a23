#include "base/netip.h"

#include <gtest/gtest.h>

namespace kestrom::base {
namespace {

TEST(IPAddrTest, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: must not parse
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"203.0.113.07", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"1..2.3", nullptr},
      {"1234.1.1.1", nullptr},
      {"", nullptr},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},   // first of equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},     // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" standing for no group
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"12345::1", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.07", nullptr},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::1.2.3.4:5", nullptr},
      {"any", nullptr},
      {"203.0.113.0/24", nullptr},
      {"g::1", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
    auto again = IPAddr::Parse(ip->String());
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(again->Unmap(), ip->Unmap()) << c.in;
  }
}

TEST(IPAddrTest, Classes) {
  auto p = [](const char* s) { return *IPAddr::Parse(s); };
  EXPECT_TRUE(p("127.0.0.1").IsLoopback());
  EXPECT_TRUE(p("::1").IsLoopback());
  EXPECT_TRUE(p("::ffff:127.1.2.3").IsLoopback());
  EXPECT_TRUE(p("169.254.1.1").IsLinkLocalUnicast());
  EXPECT_TRUE(p("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(p("febf::1").IsLinkLocalUnicast());
  EXPECT_FALSE(p("fec0::1").IsLinkLocalUnicast());
  EXPECT_TRUE(p("224.0.0.1").IsLinkLocalMulticast());
  EXPECT_TRUE(p("ff02::1").IsLinkLocalMulticast());
  EXPECT_TRUE(p("239.1.1.1").IsMulticast());
  EXPECT_TRUE(p("ff05::1").IsMulticast());
  EXPECT_TRUE(p("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(p("::").IsUnspecified());
  EXPECT_FALSE(p("0.1.2.3").IsUnspecified());
  EXPECT_FALSE(p("8.8.8.8").IsMulticast());
}

TEST(IPPrefixTest, ParseMaskAndText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"203.0.113.77/24", "203.0.113.0/24"},
      {"203.0.113.77/32", "203.0.113.77/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"203.0.113.0/024", "203.0.113.0/24"},
      {"2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2::/64"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"203.0.113.1/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"203.0.113.0/255.255.255.0", nullptr},
      {"203.0.113.0/", nullptr},
      {"/24", nullptr},
      {"203.0.113.0/24/1", nullptr},
      {"203.0.113.0/-1", nullptr},
      {"203.0.113.0/+24", nullptr},
      {"203.0.113.0/24 ", nullptr},
      {"fe80::/10%eth0", nullptr},
      {"fe80::%eth0/10", nullptr},
      {"::ffff:203.0.113.7/120", "::ffff:203.0.113.0/120"},
      {"203.0.113.0/99999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->String(), c.want) << c.in;
    auto again = IPPrefix::Parse(p->String());
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(*again, *p) << c.in;
  }
}

TEST(IPPrefixTest, Contains) {
  auto net = *IPPrefix::Parse("203.0.113.0/24");
  EXPECT_TRUE(net.Contains(*IPAddr::Parse("203.0.113.200")));
  EXPECT_TRUE(net.Contains(*IPAddr::Parse("::ffff:203.0.113.200")));
  EXPECT_FALSE(net.Contains(*IPAddr::Parse("203.0.114.1")));
  EXPECT_FALSE(net.Contains(*IPAddr::Parse("2001:db8::1")));
  auto v6 = *IPPrefix::Parse("2001:db8::/32");
  EXPECT_TRUE(v6.Contains(*IPAddr::Parse("2001:db8:ffff::1")));
  EXPECT_FALSE(v6.Contains(*IPAddr::Parse("2001:db9::1")));
  EXPECT_FALSE(v6.Contains(*IPAddr::Parse("203.0.113.1")));
  EXPECT_TRUE(IPPrefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("8.8.8.8")));
  // The families do not mix, except through the mapped forms.
  auto all6 = *IPPrefix::Parse("::/0");
  EXPECT_FALSE(all6.Contains(*IPAddr::Parse("8.8.8.8")));
  EXPECT_FALSE(all6.Contains(*IPAddr::Parse("::ffff:8.8.8.8")));
  EXPECT_TRUE(all6.Contains(*IPAddr::Parse("2001:db8::1")));
  auto mapped = *IPPrefix::Parse("::ffff:203.0.113.0/120");
  EXPECT_TRUE(mapped.Contains(*IPAddr::Parse("203.0.113.9")));
  EXPECT_TRUE(mapped.Contains(*IPAddr::Parse("::ffff:203.0.113.9")));
  EXPECT_FALSE(mapped.Contains(*IPAddr::Parse("203.0.114.9")));
  EXPECT_FALSE(IPPrefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("2001:db8::1")));
}

}  // namespace
}  // namespace kestrom::base
