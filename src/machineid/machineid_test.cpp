#include "machineid/machineid.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/util.h"
#include "platform/crypto/crypto.h"
#include "platform/system/host.h"

namespace kestrom::machineid {
namespace {

TEST(MachineIdTest, FingerprintIsTheDigestPrefixOfTheRightInput) {
  std::string guid = "4c4c4544-0042-3510-8052-b4c04f4e4d32";
  EXPECT_EQ(fingerprintFor(guid, "web01"),
            base::HexEncode(platform::Sha256("brakmor:" + guid).substr(0, 16)));
  EXPECT_EQ(fingerprintFor("", "web01"),
            base::HexEncode(platform::Sha256("brakmor:host:web01").substr(0, 16)));
  EXPECT_EQ(fingerprintFor("", ""), base::HexEncode(platform::Sha256("brakmor:host:").substr(0, 16)));
}

TEST(MachineIdTest, RenamingMattersOnlyWithoutMachineGuid) {
  EXPECT_NE(fingerprintFor("", "web01"), fingerprintFor("", "web02"));
  EXPECT_EQ(fingerprintFor("guid", "web01"), fingerprintFor("guid", "web02"));
  EXPECT_NE(fingerprintFor("guid", ""), fingerprintFor("", "guid"));
}

TEST(MachineIdTest, FingerprintOfThisMachine) {
  std::string fp = Fingerprint();
  EXPECT_TRUE(std::regex_match(fp, std::regex("^[0-9a-f]{32}$"))) << fp;
  EXPECT_EQ(fp, fingerprintFor(platformID(), platform::HostName()));
}

}  // namespace
}  // namespace kestrom::machineid
