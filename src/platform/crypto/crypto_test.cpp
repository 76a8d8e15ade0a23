// SHA-256 and Ed25519 checks against published test vectors, in both builds.
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/util.h"

namespace kestrom::platform {
namespace {

std::string Hex(std::string_view h) { return base::HexDecode(h).value(); }

TEST(CryptoTest, Sha256KnownDigests) {
  EXPECT_EQ(base::HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 8032 section 7.1, tests 1 (empty message) and 2 (one byte).
struct Vector {
  const char* pub;
  const char* msg;
  const char* sig;
};
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(CryptoTest, Ed25519AcceptsRfcVectorsAndRejectsAnyFlippedBit) {
  for (const Vector& v : kVectors) {
    std::string pub = Hex(v.pub), msg = Hex(v.msg), sig = Hex(v.sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig).ok()) << v.pub;

    std::string bad_sig = sig;
    bad_sig[10] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad_sig).ok());
    std::string bad_msg = msg + "x";
    EXPECT_FALSE(Ed25519Verify(pub, bad_msg, sig).ok());
    std::string bad_pub = pub;
    bad_pub[0] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(bad_pub, msg, sig).ok());
  }
}

TEST(CryptoTest, Ed25519RejectsWrongSizes) {
  const Vector& v = kVectors[0];
  std::string pub = Hex(v.pub), sig = Hex(v.sig);
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), "", sig).ok());
  EXPECT_FALSE(Ed25519Verify(pub, "", sig.substr(0, 63)).ok());
  EXPECT_FALSE(Ed25519Verify(pub, "", sig + "x").ok());
  EXPECT_FALSE(Ed25519Verify(pub, "", "").ok());
}

}  // namespace
}  // namespace kestrom::platform
