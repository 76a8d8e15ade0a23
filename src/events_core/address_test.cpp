#include "events_core/address.h"

#include <gtest/gtest.h>

namespace kestrom::events {
namespace {

TEST(AddressTest, NormalizeIP) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  ::ffff:203.0.113.7 ", "203.0.113.7"},
      {"::FFFF:203.0.113.7", "::FFFF:203.0.113.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"::ffff:", ""},
      {"\t198.51.100.4\r\n", "198.51.100.4"},
      {"::ffff:not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeIP(c.in), c.want) << c.in;
}

TEST(AddressTest, ExtractDataValue) {
  struct Case {
    const char* xml;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"<Data Name='IpAddress'>1.2.3.4</Data>", "IpAddress", "1.2.3.4"},
      {"<Data Name=\"IpAddress\">1.2.3.4</Data>", "IpAddress", "1.2.3.4"},
      // The single-quoted form wins even when the double-quoted one comes first.
      {"<Data Name=\"IpAddress\">a</Data><Data Name='IpAddress'>b</Data>", "IpAddress", "b"},
      {"<Data Name='IpAddress'> &amp; x </Data>", "IpAddress", " &amp; x "},
      {"<Data Name='IpAddress'></Data>", "IpAddress", ""},
      {"<Data Name='IpAddress'>1.2.3.4", "IpAddress", ""},
      {"<Data Name='IpPort'>3389</Data>", "IpAddress", ""},
      {"<Data Name='LogonType'>10</Data><Data Name='IpAddress'>5.6.7.8</Data>", "LogonType", "10"},
      {"", "IpAddress", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractDataValue(c.xml, c.name), c.want) << c.xml;
}

TEST(AddressTest, ExtractIP) {
  struct Case {
    const char* value;  // nullptr: no IpAddress item
    const char* want;
  };
  const Case cases[] = {
      {"-", ""},
      {" - ", ""},
      {"  198.51.100.4  ", "198.51.100.4"},
      {"::ffff:198.51.100.4", "198.51.100.4"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string xml = "<EventData><Data Name='TargetUserName'>admin</Data>";
    if (c.value) xml += std::string("<Data Name='IpAddress'>") + c.value + "</Data>";
    xml += "</EventData>";
    EXPECT_EQ(ExtractIP(xml), c.want) << xml;
  }
}

TEST(AddressTest, IsPublicRoutableIP) {
  for (const char* ip : {"10.1.2.3", "172.31.255.255", "192.168.1.1", "100.64.0.1", "127.0.0.1",
                         "169.254.1.1", "224.0.0.1", "239.1.2.3", "0.0.0.0", "::1", "::", "fd00::1",
                         "fc00::1", "fe80::1", "febf::1", "ff02::1", "ff0e::1", "::ffff:10.0.0.1",
                         "::ffff:127.0.0.1", "100.127.255.255", "", "example", " 8.8.8.8",
                         "8.8.8.8 ", "203.0.113.0/24", "fe80::1%eth0"}) {
    EXPECT_FALSE(IsPublicRoutableIP(ip)) << ip;
  }
  for (const char* ip : {"172.32.0.1", "172.15.255.255", "100.128.0.1", "100.63.255.255",
                         "8.8.8.8", "203.0.113.10", "192.0.2.1", "0.1.2.3", "255.255.255.255",
                         "2001:db8::1", "fec0::1", "::ffff:8.8.8.8", "::2"}) {
    EXPECT_TRUE(IsPublicRoutableIP(ip)) << ip;
  }
}

}  // namespace
}  // namespace kestrom::events
