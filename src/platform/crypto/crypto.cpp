#include "platform/crypto/crypto.h"

#include <gcrypt.h>


#include "base/format.h"
#include "platform/crypto/crypto_init.h"

namespace kestrom::platform {

namespace {

// Frees an S-expression on every path.
struct SexpHolder {
  gcry_sexp_t s = nullptr;
  ~SexpHolder() {
    if (s != nullptr) gcry_sexp_release(s);
  }
};

}  // namespace

std::string Sha256(std::string_view data) {
  // Hashing needs no more than the library's self-initialisation, which the
  // call below performs; its only failure (an outdated library) cannot
  // affect a digest.
  (void)InitCrypto();
  std::string digest(32, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

base::Error Ed25519Verify(std::string_view public_key, std::string_view message,
                          std::string_view signature) {
  if (base::Error err = InitCrypto(); !err.ok()) return err;
  if (public_key.size() != 32) {
    return base::Errorf("ed25519: public key is %d bytes, want 32", public_key.size());
  }
  if (signature.size() != 64) {
    return base::Errorf("ed25519: signature is %d bytes, want 64", signature.size());
  }
  SexpHolder key, sig, data;
  gcry_error_t err = gcry_sexp_build(&key.s, nullptr,
                                     "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                     static_cast<int>(public_key.size()), public_key.data());
  if (err != 0) return GcryptError("ed25519 public key", err);
  err = gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                        signature.data(), 32, signature.data() + 32);
  if (err != 0) return GcryptError("ed25519 signature", err);
  err = gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data());
  if (err != 0) return GcryptError("ed25519 message", err);
  err = gcry_pk_verify(sig.s, data.s, key.s);
  if (err != 0) return GcryptError("ed25519 verify", err);
  return base::Error();
}

}  // namespace kestrom::platform
