#include "cabinet/api/signer.h"

#include <gcrypt.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/util.h"
#include "platform/crypto_init.h"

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
  return std::shared_ptr<Signer>(new Signer(std::move(*seed), std::move(*pub)));
}

std::string Signer::PublicKeyHex() const { return base::HexEncode(pub_); }

base::Result<std::string> Signer::Sign(std::string_view message) const {
  Sexp key, data, sig;
  gcry_error_t rc = gcry_sexp_build(&key.s, nullptr,
                                    "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                                    static_cast<int>(pub_.size()), pub_.data(),
                                    static_cast<int>(seed_.size()), seed_.data());
  if (rc == 0) {
    rc = gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                         static_cast<int>(message.size()), message.data());
  }
  if (rc == 0) rc = gcry_pk_sign(&sig.s, data.s, key.s);
  if (rc != 0) return platform::GcryptError("sign answer", rc);
  std::string r = Element(sig.s, "r", 32);
  std::string s = Element(sig.s, "s", 32);
  if (r.size() != 32 || s.size() != 32) return base::Error::New("sign answer: bad signature");
  return r + s;
}

}  // namespace kestrom::cabinet
