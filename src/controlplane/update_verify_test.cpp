#include <gtest/gtest.h>

#include <string>

#include "controlplane/loop.h"
#include "controlplane/update.h"

namespace kestrom::controlplane {
namespace {

TEST(VerifyBinaryTest, DigestMustMatchInLowerCase) {
  // SHA-256 of "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(VerifyBinary(digest, "abc").ok());

  base::Error upper =
      VerifyBinary("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "abc");
  EXPECT_FALSE(upper.ok());

  base::Error wrong = VerifyBinary(digest, "abd");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.Is(ErrIntegrity()));
  EXPECT_EQ(wrong.message(),
            "update integrity check failed: sha256 mismatch (got "
            "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9 want " +
                digest + ")");
  EXPECT_FALSE(VerifyBinary("", "").ok());
}

TEST(DecodePubTest, Table) {
  const std::string hex32(64, 'a');
  std::string spaced = hex32;
  spaced[0] = ' ';
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {hex32, true},
      {std::string(64, 'A'), true},
      {std::string(66, 'a'), false},
      {std::string(62, 'a'), false},
      {std::string(63, 'a'), false},
      {std::string(64, 'g'), false},
      {spaced, false},
  };
  for (const auto& c : cases) {
    auto key = decodePub(c.text);
    EXPECT_EQ(key.has_value(), c.valid) << c.text;
    if (key) {
      EXPECT_EQ(key->size(), 32u);
    }
  }
}

}  // namespace
}  // namespace kestrom::controlplane
