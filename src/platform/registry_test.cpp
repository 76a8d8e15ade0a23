// Contract of the registry reader, run in both builds: against Wine's
// registry in the Windows build, against the in-memory stand-in natively.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrom::platform {
namespace {

namespace w = registry_for_tests;

const std::string kRoot = "SOFTWARE\\KestromTest\\RegistryContract";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w::DeleteTree(kRoot).ok()); }
  void TearDown() override { EXPECT_TRUE(w::DeleteTree(kRoot).ok()); }
};

TEST_F(RegistryTest, ReadsWhatWasWritten) {
  ASSERT_TRUE(w::WriteString(kRoot, "Name", "caf\xc3\xa9 \xd0\x90").ok());
  ASSERT_TRUE(w::WriteDword(kRoot, "Port", 3390).ok());
  ASSERT_TRUE(w::WriteQword(kRoot, "Big", 0x1'0000'0005ULL).ok());
  ASSERT_TRUE(w::WriteString(kRoot + "\\Sub1", "x", "1").ok());
  ASSERT_TRUE(w::WriteString(kRoot + "\\Sub2", "x", "2").ok());

  auto s = RegistryReadString(kRoot, "Name");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, "caf\xc3\xa9 \xd0\x90");
  // Names compare without regard to case, as in Windows.
  EXPECT_EQ(RegistryReadString("software\\kestromtest\\registrycontract", "NAME").value_or("?"), *s);

  EXPECT_EQ(RegistryReadInteger(kRoot, "Port").value_or(0), 3390u);
  EXPECT_EQ(RegistryReadInteger(kRoot, "Big").value_or(0), 0x1'0000'0005ULL);

  auto subs = RegistrySubKeyNames(kRoot);
  ASSERT_TRUE(subs.ok()) << subs.error().message();
  std::vector<std::string> sorted = *subs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Sub1", "Sub2"}));

  auto values = RegistryValueNames(kRoot);
  ASSERT_TRUE(values.ok()) << values.error().message();
  sorted = *values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Big", "Name", "Port"}));
}

TEST_F(RegistryTest, WrongTypesAreErrorsNotConversions) {
  ASSERT_TRUE(w::WriteString(kRoot, "Text", "3389").ok());
  ASSERT_TRUE(w::WriteDword(kRoot, "Number", 7).ok());
  ASSERT_TRUE(w::WriteBinary(kRoot, "Blob", std::string("\x01\x02\x03\x04", 4)).ok());

  auto i = RegistryReadInteger(kRoot, "Text");
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().message(), "registry: value \"Text\" has type 1");
  EXPECT_FALSE(IsRegistryNotFound(i.error()));
  EXPECT_FALSE(RegistryReadString(kRoot, "Number").ok());
  EXPECT_FALSE(RegistryReadInteger(kRoot, "Blob").ok());
  EXPECT_FALSE(RegistryReadString(kRoot, "Blob").ok());
  EXPECT_FALSE(RegistryReadMultiString(kRoot, "Text").ok());
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  ASSERT_TRUE(w::WriteDword(kRoot, "Present", 1).ok());
  auto missing_value = RegistryReadInteger(kRoot, "Absent");
  ASSERT_FALSE(missing_value.ok());
  EXPECT_TRUE(IsRegistryNotFound(missing_value.error())) << missing_value.error().message();

  auto missing_key = RegistrySubKeyNames(kRoot + "\\Nope");
  ASSERT_FALSE(missing_key.ok());
  EXPECT_TRUE(IsRegistryNotFound(missing_key.error()));
  EXPECT_TRUE(IsRegistryNotFound(RegistryValueNames(kRoot + "\\Nope").error()));
  EXPECT_TRUE(IsRegistryNotFound(RegistryReadString(kRoot + "\\Nope", "x").error()));

  ASSERT_TRUE(w::DeleteTree(kRoot).ok());
  EXPECT_TRUE(IsRegistryNotFound(RegistryReadInteger(kRoot, "Present").error()));
}

}  // namespace
}  // namespace kestrom::platform
