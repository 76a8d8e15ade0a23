#include "cabinet/api/signer.h"

#include <gcrypt.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/util.h"
#include "platform/crypto/crypto_init.h"

namespace kestrom::cabinet {

namespace {

namespace fs = std::filesystem;

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

// The raw bytes of the element `name` inside `sexp`, left-padded to `n`.
std::string Element(gcry_sexp_t sexp, const char* name, size_t n) {
  Sexp el;
  el.s = gcry_sexp_find_token(sexp, name, 0);
  if (el.s == nullptr) return "";
  size_t len = 0;
  const char* data = gcry_sexp_nth_data(el.s, 1, &len);
  if (data == nullptr) return "";
  std::string out(data, len);
  // A compressed point carries a 0x40 prefix byte.
  if (out.size() == n + 1 && static_cast<unsigned char>(out[0]) == 0x40) out.erase(0, 1);
  if (out.size() < n) out.insert(0, n - out.size(), '\0');
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Signer>> Signer::Generate() {
  if (base::Error err = platform::InitCrypto(); !err.ok()) return err;
  Sexp params, key;
  gcry_error_t rc = gcry_sexp_build(&params.s, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))");
  if (rc == 0) rc = gcry_pk_genkey(&key.s, params.s);
  if (rc != 0) return platform::GcryptError("generate signing key", rc);
  std::string seed = Element(key.s, "d", 32);
  std::string pub = Element(key.s, "q", 32);
  if (seed.size() != 32 || pub.size() != 32) return base::Error::New("generate signing key: bad key");
  return std::shared_ptr<Signer>(new Signer(std::move(seed), std::move(pub)));
}

base::Result<std::shared_ptr<Signer>> Signer::LoadOrCreate(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    auto made = Generate();
    if (!made.ok()) return made.error();
    const std::string text = base::HexEncode((*made)->seed_) + "\n" + (*made)->PublicKeyHex() + "\n";
    // Created empty with owner-only rights before the secret goes in.
    const std::string tmp = path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      if (!f) return base::Errorf("create key file %s: cannot write", tmp);
    }
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (ec) return base::Errorf("create key file %s: %s", tmp, ec.message());
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      f.flush();
      if (!f) return base::Errorf("create key file %s: write failed", tmp);
    }
    fs::rename(tmp, path, ec);
    if (ec) return base::Errorf("create key file %s: %s", path, ec.message());
    return made;
  }
  const fs::perms perms = fs::status(path, ec).permissions();
  if (ec) return base::Errorf("read key file %s: %s", path, ec.message());
  if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    return base::Errorf("key file %s is readable by other users; chmod 600 it", path);
  }
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::vector<std::string> fields = base::Fields(ss.str());
  if (fields.size() != 2) return base::Errorf("key file %s: malformed", path);
  auto seed = base::HexDecode(fields[0]);
  auto pub = base::HexDecode(fields[1]);
  if (!seed || !pub || seed->size() != 32 || pub->size() != 32) {
    return base::Errorf("key file %s: malformed", path);
  }
  if (base::Error err = platform::InitCrypto(); !err.ok()) return err;
  std::shared_ptr<Signer> signer(new Signer(std::move(*seed), std::move(*pub)));
  if (!signer->key_) return base::Errorf("key file %s: the public key is not the secret's", path);
  return signer;
}

std::string Signer::PublicKeyHex() const { return base::HexEncode(pub_); }

Signer::Signer(std::string seed, std::string pub) : seed_(std::move(seed)), pub_(std::move(pub)) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed_.data()), seed_.size());
  if (k == nullptr) return;
  // The public key given must be the one the secret makes: agents check
  // every answer against it.
  unsigned char derived[32];
  size_t n = sizeof derived;
  if (EVP_PKEY_get_raw_public_key(k, derived, &n) != 1 || n != pub_.size() ||
      pub_.compare(0, n, reinterpret_cast<const char*>(derived), n) != 0) {
    EVP_PKEY_free(k);
    return;
  }
  key_.reset(k, EVP_PKEY_free);
}

base::Result<std::string> Signer::Sign(std::string_view message) const {
  if (!key_) return base::Error::New("sign answer: the signing key is not usable");
  // Plain Ed25519 (RFC 8032): no digest of its own, one call over the
  // whole message.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return base::Error::New("sign answer: signing failed");
  }
  return sig;
}

}  // namespace kestrom::cabinet
