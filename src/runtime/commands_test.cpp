#include <gtest/gtest.h>

#include "runtime/protector.h"
#include "runtime/runtime_fixture.h"

namespace kestrom::runtime {
namespace {

using Strings = std::vector<std::string>;

class CommandsTest : public RuntimeTest {
 protected:
  bool Apply(const std::string& type, const std::string& payload = "",
             SyncPolicyFunc sync = nullptr) {
    return protector_->ApplyCommand(base::Context(), nullptr, nullptr, sync, "id-1", type,
                                    payload);
  }
};

TEST_F(CommandsTest, PauseAndResumeLogTheirOwnName) {
  Fail("203.0.113.10", 5);
  ClearLines();
  EXPECT_TRUE(Apply("pause"));
  EXPECT_TRUE(Apply("deactivate"));
  EXPECT_TRUE(engine_->Paused());
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  EXPECT_TRUE(Apply("resume"));
  EXPECT_TRUE(Apply("reactivate"));
  EXPECT_EQ(Lines(), (Strings{"command pause: protection deactivated, firewall cleared",
                              "command deactivate: protection deactivated, firewall cleared",
                              "command resume: protection reactivated, firewall rebuilt",
                              "command reactivate: protection reactivated, firewall rebuilt"}));
  EXPECT_EQ(applier_->Rules("block", "rdp", 3389), Strings{"203.0.113.0/24"});
}

TEST_F(CommandsTest, UnbanRewritesEveryServiceOnlyWhenBanned) {
  Fail("203.0.113.10", 5);
  applier_->ClearWrites();
  ClearLines();
  EXPECT_TRUE(Apply("unban", R"({"cidr":"198.51.100.0/24","service":"rdp"})"));
  EXPECT_TRUE(applier_->Writes().empty());
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(Apply("unban", R"({"cidr":"203.0.113.0/24","service":"ftp"})"));
  EXPECT_EQ(Lines(), Strings{"command unban 203.0.113.0/24 applied"});
  EXPECT_EQ(applier_->Writes().size(), 5u);
  EXPECT_TRUE(applier_->Rules("block", "rdp", 3389).empty());
}

TEST_F(CommandsTest, GrantInSoftModeWritesNothing) {
  EXPECT_TRUE(Apply("grant_access", R"({"cidr":"198.51.100.7","expires_at":0})"));
  EXPECT_EQ(Lines(), Strings{"command grant_access 198.51.100.7/32 until 0"});
  EXPECT_TRUE(applier_->Writes().empty());
  EXPECT_TRUE(engine_->IsWhitelisted("198.51.100.7"));
}

TEST_F(CommandsTest, GrantAndRevokeInStrictModeRewriteAllowRules) {
  engine::Policy policy = engine::DefaultPolicy();
  policy.Mode = "strict";
  Build(policy);
  EXPECT_TRUE(Apply("grant_access", R"({"cidr":"198.51.100.0/24","expires_at":1900000000})"));
  EXPECT_EQ(Lines(), Strings{"command grant_access 198.51.100.0/24 until 1900000000"});
  auto writes = applier_->Writes();
  ASSERT_EQ(writes.size(), 5u);
  for (const auto& w : writes) {
    EXPECT_EQ(w.direction, "allow");
    EXPECT_EQ(w.addresses, Strings{"198.51.100.0/24"});
  }
  applier_->ClearWrites();
  EXPECT_TRUE(Apply("revoke_access", R"({"cidr":"198.51.100.0/24"})"));
  EXPECT_EQ(Lines().back(), "command revoke_access 198.51.100.0/24");
  EXPECT_EQ(applier_->Writes().size(), 5u);
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
  ClearLines();
  EXPECT_TRUE(Apply("revoke_access", R"({"cidr":"198.51.100.0/24"})"));  // no such grant
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CommandsTest, BrokenOrAbsentPayloadsAreAcknowledgedSilently) {
  for (const char* payload : {"", "not json", "[1,2]", R"({"cidr":5})", "null"}) {
    for (const char* type : {"grant_access", "revoke_access", "unban"}) {
      EXPECT_TRUE(Apply(type, payload)) << type << " " << payload;
    }
  }
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(applier_->Writes().empty());
}

TEST_F(CommandsTest, CallbackCommandsLogFailures) {
  SyncPolicyFunc failing = [](const base::Context&) {
    return base::Error::New("fetch policy: server status 500");
  };
  EXPECT_TRUE(Apply("apply_policy", "", failing));
  // Absent callbacks: nothing happens, nothing is logged.
  EXPECT_TRUE(Apply("apply_policy"));
  EXPECT_TRUE(Apply("rotate_key"));
  EXPECT_TRUE(Apply("update_agent", R"({"version":"2.0.0"})"));

  std::string got_version, got_url, got_sha;
  bool got_force = false;
  UpdateAgentFunc update = [&](const base::Context&, const std::string& v, const std::string& u,
                               const std::string& s, bool f) {
    got_version = v, got_url = u, got_sha = s, got_force = f;
    return base::Error::New("download: server status 404");
  };
  RotateKeyFunc rotate = [](const base::Context&) { return base::Error::New("rotate: 401"); };
  EXPECT_TRUE(protector_->ApplyCommand(
      base::Context(), rotate, update, nullptr, "7", "update_agent",
      R"({"version":"2.0.0","url":"https://example.invalid/k.exe","sha256":"ab","force":true})"));
  EXPECT_TRUE(protector_->ApplyCommand(base::Context(), rotate, update, nullptr, "8",
                                       "rotate_key", ""));
  EXPECT_EQ(got_version, "2.0.0");
  EXPECT_EQ(got_url, "https://example.invalid/k.exe");
  EXPECT_EQ(got_sha, "ab");
  EXPECT_TRUE(got_force);
  EXPECT_EQ(Lines(), (Strings{"command apply_policy failed: fetch policy: server status 500",
                              "command update_agent failed: download: server status 404",
                              "command rotate_key failed: rotate: 401"}));
}

TEST_F(CommandsTest, UnknownTypesAreQuotedAndAcknowledged) {
  EXPECT_TRUE(Apply("fly"));
  EXPECT_TRUE(Apply("Pause"));  // matched exactly, no case folding
  EXPECT_TRUE(Apply("say \"hi\"\n"));
  EXPECT_EQ(Lines(), (Strings{"command \"fly\" not recognized (acked for forward-compat)",
                              "command \"Pause\" not recognized (acked for forward-compat)",
                              "command \"say \\\"hi\\\"\\n\" not recognized (acked for forward-compat)"}));
  EXPECT_FALSE(engine_->Paused());
}

TEST_F(CommandsTest, PolicyEffectsFromStrictToSoftRemoveAllowRules) {
  engine::Policy strict = engine::DefaultPolicy();
  strict.Mode = "strict";
  strict.Whitelist = Strings{"198.51.100.7"};
  Build(strict);
  protector_->ApplyPolicyEffects(base::Context());
  EXPECT_EQ(applier_->Rules("allow", "rdp", 3389), Strings{"198.51.100.7/32"});
  EXPECT_EQ(applier_->NonEmptyTriples(), 5u);

  engine_->SetPolicy(engine::DefaultPolicy());
  protector_->ApplyPolicyEffects(base::Context());
  EXPECT_EQ(applier_->NonEmptyTriples(), 0u);
}

// A new policy may move the bans between rules and filters (the back end
// is chosen at each write), so its effects write every service's bans.
TEST_F(CommandsTest, PolicyEffectsWriteTheBansAgain) {
  Fail("203.0.113.10", 5);
  applier_->ClearWrites();
  engine::Policy moved = engine::DefaultPolicy();
  moved.BlockSets.Bans = engine::kTargetFilters;
  engine_->SetPolicy(moved);
  protector_->ApplyPolicyEffects(base::Context());
  bool rdp_written = false;
  for (const auto& w : applier_->Writes()) {
    rdp_written |= w.direction == "block" && w.category == "rdp" && w.port == 3389 &&
                   w.addresses == Strings{"203.0.113.0/24"};
  }
  EXPECT_TRUE(rdp_written);
}

TEST_F(CommandsTest, AlwaysOnClamp) {
  struct Case {
    bool enabled;
    int64_t lockout;
    Strings lines;
  } cases[] = {
      {true, 5, {"always-on: ban threshold clamped 5 -> 4 (Windows lockout threshold 5)"}},
      {true, 10, {}},
      {false, 3, {}},
      {true, 1, {"always-on: ban threshold clamped 5 -> 1 (Windows lockout threshold 1)"}},
      {true, 0, {}},
  };
  for (const auto& c : cases) {
    ClearLines();
    protector_->ApplyAlwaysOn(c.enabled, c.lockout);
    EXPECT_EQ(engine_->LockoutThreshold(), c.lockout);
    EXPECT_EQ(Lines(), c.lines) << c.enabled << " " << c.lockout;
  }
}

}  // namespace
}  // namespace kestrom::runtime
