// The firewall-state and audit-policy reads: the real Windows calls (under
// Wine in the Windows build, which answers what its hnetcfg and advapi32
// answer) and the stand-ins natively, which answer as a misconfigured
// server does when a test asks them to.
#include "platform/firewall/firewall_profiles.h"
#include "platform/system/audit_policy.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace kestrom::platform {
namespace {

// Every answer names the three profiles in their fixed order, or says why
// it could not.
TEST(FirewallProfilesTest, AnswersThreeProfilesOrAnError) {
  FirewallProfiles fw = ReadFirewallProfiles();
  if (!fw.error.ok()) {
    std::printf("firewall answer: service=%d error=%s\n", static_cast<int>(fw.service),
                fw.error.message().c_str());
    EXPECT_TRUE(fw.profiles.empty());
    EXPECT_FALSE(fw.error.message().empty());
    return;
  }
  ASSERT_EQ(fw.profiles.size(), 3u);
  EXPECT_EQ(fw.profiles[0].name, "Domain");
  EXPECT_EQ(fw.profiles[1].name, "Private");
  EXPECT_EQ(fw.profiles[2].name, "Public");
  // What this machine (or Wine) answers, for the run's record.
  std::printf("firewall answer: %s\n", (std::string("service=") + std::to_string(static_cast<int>(fw.service)) +
                    " current=" + (fw.profiles[0].current ? "D" : "") +
                    (fw.profiles[1].current ? "P" : "") + (fw.profiles[2].current ? "U" : "") +
                    " enabled=" + (fw.profiles[0].enabled ? "D" : "") +
                    (fw.profiles[1].enabled ? "P" : "") + (fw.profiles[2].enabled ? "U" : "") +
                    " local=" + std::to_string(static_cast<int>(fw.local_policy)))
                                            .c_str());
}

TEST(AuditPolicyTest, AnswersFlagsOrAnError) {
  base::Result<LogonAuditPolicy> p = ReadLogonAuditPolicy();
  if (!p.ok()) {
    EXPECT_EQ(p.error().message().rfind("read audit policy: ", 0), 0u) << p.error().message();
    std::printf("audit answer: %s\n", p.error().message().c_str());
  } else {
    std::printf("audit answer: success=%d failure=%d\n", p->success, p->failure);
  }
}

#ifndef _WIN32

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFirewallStandInDir(dir_.path());
    SetAuditStandInDir(dir_.path());
  }
  void TearDown() override {
    SetFirewallStandInDir("/nonexistent-kestrom-standin");
    SetAuditStandInDir("/nonexistent-kestrom-standin");
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Join(name), std::ios::binary) << text;
  }
  testing::ScratchDir dir_{"fwstate"};
};

TEST_F(StandInTest, MissingFileIsAHealthyFirewall) {
  FirewallProfiles fw = ReadFirewallProfiles();
  ASSERT_TRUE(fw.error.ok());
  EXPECT_EQ(fw.service, FirewallServiceState::kRunning);
  ASSERT_EQ(fw.profiles.size(), 3u);
  for (const FirewallProfile& p : fw.profiles) EXPECT_TRUE(p.enabled) << p.name;
  EXPECT_TRUE(fw.profiles[0].current);
  EXPECT_EQ(fw.local_policy, LocalPolicyState::kOk);
}

TEST_F(StandInTest, AnswersWhatTheTestSet) {
  Write("firewall.json",
        R"({"service":"stopped","current":["Public","private"],)"
        R"("enabled":{"domain":true,"private":true,"public":false},"local_policy":"gp_override"})");
  FirewallProfiles fw = ReadFirewallProfiles();
  ASSERT_TRUE(fw.error.ok()) << fw.error.message();
  EXPECT_EQ(fw.service, FirewallServiceState::kNotRunning);
  ASSERT_EQ(fw.profiles.size(), 3u);
  EXPECT_FALSE(fw.profiles[0].current);
  EXPECT_TRUE(fw.profiles[1].current);
  EXPECT_TRUE(fw.profiles[2].current);
  EXPECT_FALSE(fw.profiles[2].enabled);
  EXPECT_EQ(fw.local_policy, LocalPolicyState::kGroupPolicyOverride);
}

TEST_F(StandInTest, HostileFilesAreReadErrorsNeverAHealthyAnswer) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut off", R"({"service":"running","enabled":{"public":)"},
      {"not an object", R"(["running"])"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"huge", "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}"},
      {"error asked for", R"({"service":"running","error":"RPC server unavailable"})"},
  };
  for (const auto& c : cases) {
    Write("firewall.json", c.text);
    FirewallProfiles fw = ReadFirewallProfiles();
    EXPECT_FALSE(fw.error.ok()) << c.what;
    EXPECT_TRUE(fw.profiles.empty()) << c.what;
  }
}

TEST_F(StandInTest, AuditSettingsAsAuditpolPrintsThem) {
  const struct {
    const char* text;
    bool ok, success, failure;
  } cases[] = {
      {"Success and Failure\r\n", true, true, true},
      {"  failure ", true, false, true},
      {"Success", true, true, false},
      {"No Auditing", true, false, false},
      {"error: access denied", false, false, false},
      {"Sometimes", false, false, false},
  };
  for (const auto& c : cases) {
    Write("audit-logon.txt", c.text);
    base::Result<LogonAuditPolicy> p = ReadLogonAuditPolicy();
    ASSERT_EQ(p.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(p->success, c.success) << c.text;
    EXPECT_EQ(p->failure, c.failure) << c.text;
  }
  Write("audit-logon.txt", std::string(1 << 20, 'F'));
  EXPECT_FALSE(ReadLogonAuditPolicy().ok());
}

#endif

}  // namespace
}  // namespace kestrom::platform
