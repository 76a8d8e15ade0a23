// The live-session facility: decoding of WTS_CLIENT_ADDRESS (both builds),
// the POSIX stand-in's file, and the real query under Wine.
#include "platform/sessions/rdp_clients.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "platform/files/paths.h"
#include "platform/system/env_vars.h"
#include "testing/scratch_dir.h"

namespace kestrom::platform {
namespace {

using Strings = std::vector<std::string>;

TEST(RDPClientsTest, DecodesClientAddressesByFamily) {
  struct Case {
    uint32_t family;
    std::array<uint8_t, 20> bytes;
    Strings addresses;
    Strings problems;
  };
  const Case cases[] = {
      {kClientAFInet, {0, 0, 203, 0, 113, 5}, {"203.0.113.5"}, {}},
      {kClientAFInet6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {"2001:db8::1"}, {}},
      // An IPv4 address in mapped form is the IPv4 address.
      {kClientAFInet6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7}, {"198.51.100.7"}, {}},
      {kClientAFUnspec, {}, {}, {}},
      {6 /* AF_IPX */, {1, 2, 3}, {}, {"unknown address family 6"}},
      {17 /* AF_NETBIOS */, {}, {}, {"unknown address family 17"}},
  };
  for (const Case& c : cases) {
    SessionClients out;
    AddClientAddress(c.family, c.bytes, out);
    EXPECT_EQ(out.addresses, c.addresses) << c.family;
    EXPECT_EQ(out.problems, c.problems) << c.family;
  }
  // A short buffer is no address, not a read past its end.
  SessionClients out;
  std::array<uint8_t, 4> short_bytes{0, 0, 203, 0};
  AddClientAddress(kClientAFInet, short_bytes, out);
  AddClientAddress(kClientAFInet6, short_bytes, out);
  EXPECT_TRUE(out.addresses.empty());
  EXPECT_EQ(out.problems, (Strings{"unknown address family 2", "unknown address family 23"}));
}

TEST(RDPClientsTest, StandInLines) {
  RdpSessions out = ParseRdpSessionLines(
      " 0x5000 HOST\\alice admin 203.0.113.5 \r\n\n0X1a bob user\n"
      "0x1 carol root 198.51.100.1\n5000 dave user\n0x1 erin\n0x12345678901234567 f user\n"
      "0x2 gina user not-an-address\n0x3 hal admin ::ffff:198.51.100.7 extra\n"
      "0x4 ivan user ::ffff:198.51.100.7\n");
  ASSERT_EQ(out.sessions.size(), 4u);
  EXPECT_EQ(out.sessions[0], (RdpSession{1, 0x5000, "alice", "HOST", true, "203.0.113.5"}));
  EXPECT_EQ(out.sessions[1], (RdpSession{2, 0x1a, "bob", "", false, ""}));
  EXPECT_EQ(out.sessions[2], (RdpSession{7, 0x2, "gina", "", false, ""}));
  EXPECT_EQ(out.sessions[3], (RdpSession{9, 0x4, "ivan", "", false, "198.51.100.7"}));
  EXPECT_EQ(out.problems, Strings{"a session line is malformed"});
  EXPECT_TRUE(ParseRdpSessionLines("").sessions.empty());

  out = ParseRdpSessionLines(
      "0x10 alice admin 203.0.113.5 logon=1797364900\n0x11 bob user logon=1797364901\n"
      "0x12 carol user logon=\n0x13 dave user logon=-5\n0x14 erin user logon=9999999999999\n");
  ASSERT_EQ(out.sessions.size(), 2u);
  EXPECT_EQ(out.sessions[0].logon_time, 1797364900);
  EXPECT_EQ(out.sessions[0].reported_address, "203.0.113.5");
  EXPECT_EQ(out.sessions[1].logon_time, 1797364901);
  EXPECT_EQ(out.problems, Strings{"a session line is malformed"});
}

#ifndef _WIN32
TEST(RDPClientsTest, StandInReadsTheFileNamedByTheEnvironment) {
  const std::string path = JoinPath(::kestrom::testing::TestScratchDir(), "rdp-sessions-test.txt");
  std::filesystem::remove(path);
  SetEnv(kRDPSessionsEnv, path);
  auto none = ActiveRdpSessions();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->sessions.empty()) << "a missing file is no session";
  std::ofstream(path) << "0x10 alice admin 203.0.113.5\n";
  auto one = ActiveRdpSessions();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->sessions.size(), 1u);
  EXPECT_EQ(one->sessions[0].reported_address, "203.0.113.5");
  std::ofstream(path, std::ios::trunc) << std::string(2 << 20, '1');
  EXPECT_FALSE(ActiveRdpSessions().ok()) << "a huge file is refused";
  SetEnv(kRDPSessionsEnv, "");
  std::filesystem::remove(path);
}
#else
TEST(RDPClientsTest, RealQueryAnswersWithoutCrashing) {
  // Wine has one console session and no RDP client: the query either
  // answers or fails cleanly.
  auto r = ActiveRdpSessions();
  if (r.ok()) {
    for (const RdpSession& s : r->sessions) EXPECT_NE(s.session_id, 0xffffffffu);
  } else {
    EXPECT_FALSE(r.error().message().empty());
  }
}
#endif

}  // namespace
}  // namespace kestrom::platform
