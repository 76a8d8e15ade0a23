// The cabinet's Ed25519 signing key: made at first start and kept in a
// file only the server's user can read (0600, created exclusively, so an
// existing file is never replaced); every 2xx answer to "/v1/" is signed
// with it over its exact body.
//
// File form: 64 hexadecimal digits of the 32-byte secret seed, a line
// feed, 64 digits of the public key, a line feed.
//
// Thread-safety: a Signer is immutable once loaded; Sign may be called
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace kestrom::cabinet {

class Signer {
 public:
  // Loads the key at `path`, or makes one there when the file is missing.
  // Errors: an unreadable or malformed file, a file readable by others
  // ("key file %s is readable by other users; chmod 600 it"), a write
  // failure.
  static base::Result<std::shared_ptr<Signer>> LoadOrCreate(const std::string& path);
  // A fresh key held only in memory (tests).
  static base::Result<std::shared_ptr<Signer>> Generate();

  // The 32-byte public key as 64 lower-case hexadecimal digits.
  std::string PublicKeyHex() const;
  // The 64-byte signature (R then S) over `message`.
  base::Result<std::string> Sign(std::string_view message) const;

 private:
  Signer(std::string seed, std::string pub);
  std::string seed_;
  std::string pub_;
  // The key as OpenSSL holds it, made once: signing every answer is the
  // cabinet's largest cost per heartbeat, and OpenSSL signs several times
  // faster than the general-purpose code used to make the key. Null when
  // OpenSSL refused the seed (Sign then fails).
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace kestrom::cabinet
