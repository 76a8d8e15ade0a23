#include "cabinet/http/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <memory>

#include "base/format.h"
#include "base/netip.h"

namespace kestrom::cabinet {

namespace {

namespace fs = std::filesystem;

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

base::Error SslError(const char* what) { return base::Errorf("tls: %s failed", what); }

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<CertPair> IssueCertificate(const std::vector<std::string>& names, bool is_ca,
                                        const CertPair* issuer, int days) {
  if (names.empty()) return base::Error::New("tls: a certificate needs a name");
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return SslError("key generation");
  Cert cert(X509_new());
  if (!cert) return SslError("certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = is_ca ? "Brakmor cabinet test CA" : names[0];
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);

  PKey issuer_key;
  Cert issuer_cert;
  if (issuer != nullptr) {
    Bio kb(BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size())));
    issuer_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    Bio cb(BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size())));
    issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!issuer_key || !issuer_cert) return base::Error::New("tls: unreadable issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
  } else {
    X509_set_issuer_name(cert.get(), subject);
  }
  X509* signer_cert = issuer_cert ? issuer_cert.get() : cert.get();
  bool ok = true;
  if (is_ca) {
    ok = AddExt(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const std::string& n : names) {
      if (!san.empty()) san += ",";
      san += base::IPAddr::Parse(n) ? "IP:" + n : "DNS:" + n;
    }
    ok = AddExt(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer_cert, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer_cert, NID_subject_alt_name, san);
  }
  ok = ok && AddExt(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  if (!ok) return SslError("certificate extensions");
  if (X509_sign(cert.get(), issuer_key ? issuer_key.get() : key.get(), EVP_sha256()) == 0) {
    return SslError("signing");
  }
  Bio cb(BIO_new(BIO_s_mem()));
  Bio kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("PEM encoding");
  }
  return CertPair{BioText(cb.get()), BioText(kb.get())};
}

base::Result<std::string> CertificateFingerprint(const std::string& cert_pem) {
  Bio b(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Cert cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Error::New("tls: unreadable certificate");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return SslError("digest");
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += base::Sprintf("%s", std::string(1, "0123456789ABCDEF"[md[i] >> 4]) +
                                   std::string(1, "0123456789ABCDEF"[md[i] & 15]));
  }
  return out;
}

base::Error CheckServingPair(const std::string& cert_file, const std::string& key_file, int64_t now,
                             std::string* valid_until) {
  std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SslError("context");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return base::Errorf("certificate %s: no readable certificate chain", cert_file);
  }
  X509* leaf = SSL_CTX_get0_certificate(ctx.get());
  if (leaf == nullptr) return base::Errorf("certificate %s: no certificate", cert_file);
  Bio kb(BIO_new_file(key_file.c_str(), "r"));
  PKey key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return base::Errorf("private key %s: no readable private key", key_file);
  if (X509_check_private_key(leaf, key.get()) != 1) {
    return base::Errorf("private key %s does not belong to the certificate %s", key_file, cert_file);
  }
  const time_t t = static_cast<time_t>(now);
  if (X509_cmp_time(X509_get0_notBefore(leaf), const_cast<time_t*>(&t)) > 0) {
    return base::Errorf("certificate %s is not valid yet", cert_file);
  }
  if (X509_cmp_time(X509_get0_notAfter(leaf), const_cast<time_t*>(&t)) < 0) {
    return base::Errorf("certificate %s has expired", cert_file);
  }
  if (valid_until != nullptr) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) == 1) {
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
      *valid_until = buf;
    }
  }
  return base::Error();
}

base::Error WriteFileWhole(const std::string& path, const std::string& text, bool secret) {
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return base::Errorf("write %s: cannot create", tmp);
  }
  if (secret) {
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (ec) return base::Errorf("write %s: %s", tmp, ec.message());
  }
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f) return base::Errorf("write %s: failed", tmp);
  }
  fs::rename(tmp, path, ec);
  if (ec) return base::Errorf("write %s: %s", path, ec.message());
  return base::Error();
}

}  // namespace kestrom::cabinet
