// Certificates for the cabinet's HTTPS: a self-signed certificate made at
// first start when the operator names none, its SHA-256 fingerprint, and
// issuing a certificate from a CA (the tests make their own CA this way).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::cabinet {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 key and a certificate for `names` (DNS names or IP addresses;
// the first is also the common name), valid from an hour ago for
// `days`. `is_ca`: a CA certificate. `issuer`: signed by that CA, else
// self-signed.
base::Result<CertPair> IssueCertificate(const std::vector<std::string>& names, bool is_ca,
                                        const CertPair* issuer, int days = 825);

// "AB:CD:..." SHA-256 fingerprint of a PEM certificate's DER form.
base::Result<std::string> CertificateFingerprint(const std::string& cert_pem);

// Checks the certificate chain and private key files a server is given as
// the server loads them: both readable PEM, the key the certificate's, the
// certificate valid at `now` (Unix seconds). On success `valid_until`
// holds the end of the certificate's validity ("2027-01-05 12:00:00 UTC").
base::Error CheckServingPair(const std::string& cert_file, const std::string& key_file, int64_t now,
                             std::string* valid_until);

// Writes `text` to `path` whole; `secret`: readable by the owner only,
// from the moment the file exists.
base::Error WriteFileWhole(const std::string& path, const std::string& text, bool secret);

}  // namespace kestrom::cabinet
