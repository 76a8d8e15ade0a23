// Account calls of the lockout watcher: the real Windows calls (under Wine
// in the Windows build) and the canned-output stand-in natively.
#include "platform/sessions/accounts.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>


namespace kestrom::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

TEST(AccountsTest, PolicyAndAdministratorsAreReadWithoutNet) {
  // Wine's NetUserModalsGet knows no level 3 and fails with NERR 2140;
  // Windows answers. Either way the outcome is clean.
  auto policy = ReadLockoutPolicy(nullptr);
  if (policy.ok()) {
    EXPECT_GE(policy->threshold, 0);
  } else {
    EXPECT_EQ(policy.error().message().rfind("NetUserModalsGet: ", 0), 0u);
  }
  auto admins = LocalAdministrators(nullptr);
  // Wine lists no members; Windows lists at least the built-in one.
  ASSERT_TRUE(admins.ok()) << admins.error().message();
  for (const std::string& name : *admins) {
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
  }
}

TEST(AccountsTest, NestedMembershipOfUnknownAccountIsNoAdministrator) {
  // Windows answers NERR_UserNotFound. Wine's NetUserGetLocalGroups checks
  // no account and names "Administrators" for any: nothing to check there
  // but that the call is made and answers.
  base::Result<bool> admin = IsLocalAdministrator("kestrom-no-such-user");
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    EXPECT_TRUE(admin.ok()) << admin.error().message();
    return;
  }
  if (admin.ok()) {
    EXPECT_FALSE(*admin);
  } else {
    EXPECT_EQ(admin.error().message().rfind("NetUserGetLocalGroups: ", 0), 0u)
        << admin.error().message();
  }
}

TEST(AccountsTest, UnlockOfUnknownAccountNamesIt) {
  base::Error err = UnlockAccount("kestrom-no-such-user");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("unlock \"kestrom-no-such-user\": ", 0), 0u) << err.message();
}

#else

class AccountsStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kestrom::testing::TestScratchDir();
    SetAccountsStandInDir(dir_);
  }
  void TearDown() override { SetAccountsStandInDir("/var/lib/brakmor/net"); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << text;
  }
  std::string dir_;
};

TEST_F(AccountsStandInTest, CannedOutputsGoThroughTheCallersParser) {
  Write("net-accounts.txt", "Lockout threshold: 5\n");
  Write("net-localgroup-administrators.txt", "members\n");
  std::string seen;
  auto policy = ReadLockoutPolicy([&](std::string_view text) {
    seen = std::string(text);
    return LockoutPolicy{5, 30, 30};
  });
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  EXPECT_EQ(seen, "Lockout threshold: 5\n");
  EXPECT_EQ(policy->threshold, 5);
  auto admins = LocalAdministrators([&](std::string_view text) {
    return std::vector<std::string>{std::string(text)};
  });
  EXPECT_EQ(admins.value_or({}), std::vector<std::string>{"members\n"});
}

TEST_F(AccountsStandInTest, MissingOutputIsAFailedCommandAndUnlockIsRecorded) {
  EXPECT_FALSE(ReadLockoutPolicy([](std::string_view) { return LockoutPolicy{}; }).ok());
  EXPECT_FALSE(
      LocalAdministrators([](std::string_view) { return std::vector<std::string>{}; }).ok());
  ASSERT_TRUE(UnlockAccount("O'Brien").ok());
  ASSERT_TRUE(UnlockAccount("admin").ok());
  std::ifstream f(fs::path(dir_) / "unlocked.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "O'Brien\nadmin\n");
}

TEST_F(AccountsStandInTest, NestedAdministratorsAreSetByTheTest) {
  EXPECT_FALSE(IsLocalAdministrator("jdoe").value_or(true)) << "no file: nobody";
  Write("administrators-nested.txt", "CONTOSO-JDOE\n  jdoe \r\n");
  struct Case {
    const char* account;
    bool want;
  } cases[] = {{"jdoe", true},  {"JDoe", true}, {" jdoe\t", true}, {"contoso-jdoe", true},
               {"jdo", false},  {"", false},    {"   ", false},     {"jdoe2", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocalAdministrator(c.account).value_or(!c.want), c.want) << c.account;
  }
}

#endif

}  // namespace
}  // namespace kestrom::platform
