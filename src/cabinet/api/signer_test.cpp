#include "cabinet/api/signer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/util.h"
#include "cabinet/cabinet_fixture.h"
#include "platform/crypto/crypto.h"

namespace kestrom::cabinet {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// RFC 8032, 7.1, test 2: a one-byte message.
constexpr char kSeed[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr char kPub[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr char kSig[] =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

void WriteKey(const std::string& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms, fs::perm_options::replace);
}

TEST(SignerTest, SignsAsTheStandardSaysAndTheAgentsVerifierAccepts) {
  ScratchDir dir;
  const std::string path = dir.Path("server.key");
  WriteKey(path, std::string(kSeed) + "\n" + kPub + "\n", fs::perms::owner_read | fs::perms::owner_write);
  auto signer = Signer::LoadOrCreate(path);
  ASSERT_TRUE(signer.ok()) << signer.error().message();
  EXPECT_EQ((*signer)->PublicKeyHex(), kPub);
  auto sig = (*signer)->Sign("\x72");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(base::HexEncode(sig.value()), kSig);
  EXPECT_TRUE(platform::Ed25519Verify(base::HexDecode(kPub).value(), "\x72", sig.value()).ok());
}

TEST(SignerTest, AMadeKeyIsKeptPrivateAndLoadsAgainTheSame) {
  ScratchDir dir;
  const std::string path = dir.Path("server.key");
  auto made = Signer::LoadOrCreate(path);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  auto again = Signer::LoadOrCreate(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->PublicKeyHex(), (*made)->PublicKeyHex());
  const std::string body = R"({"commands":[],"request_nonce":"00"})";
  auto sig = (*again)->Sign(body);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(platform::Ed25519Verify(base::HexDecode((*made)->PublicKeyHex()).value(), body,
                                      sig.value())
                  .ok());
}

TEST(SignerTest, RefusesABadKeyFile) {
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  const std::string other_pub(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    fs::perms perms;
    const char* error;
  } cases[] = {
      {"readable by others", std::string(kSeed) + "\n" + kPub + "\n",
       own | fs::perms::group_read, "readable by other users"},
      {"a public key of another secret", std::string(kSeed) + "\n" + other_pub + "\n", own,
       "not the secret's"},
      {"one field", std::string(kSeed) + "\n", own, "malformed"},
      {"not hexadecimal", std::string(64, 'z') + "\n" + kPub + "\n", own, "malformed"},
      {"short secret", std::string(kSeed).substr(2) + "\n" + kPub + "\n", own, "malformed"},
      {"huge", std::string(1 << 20, 'a'), own, "malformed"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.Path("server.key");
    WriteKey(path, c.text, c.perms);
    auto s = Signer::LoadOrCreate(path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << c.name << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace kestrom::cabinet
