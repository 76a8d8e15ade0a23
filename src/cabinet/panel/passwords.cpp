#include "cabinet/panel/passwords.h"

#include <sodium.h>

#include <mutex>

#include "base/format.h"

namespace kestrom::cabinet {

namespace {

bool SodiumReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

}  // namespace

PasswordCost CheapPasswordCost() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

base::Result<std::string> HashPassword(const std::string& password, const PasswordCost& cost) {
  if (password.size() < kMinPasswordLength) {
    return base::Errorf("a password has at least %d characters", kMinPasswordLength);
  }
  if (password.size() > kMaxPasswordLength) {
    return base::Errorf("a password has at most %d characters", kMaxPasswordLength);
  }
  if (!SodiumReady()) return base::Errorf("libsodium did not start");
  char out[crypto_pwhash_STRBYTES];
  const uint64_t ops = cost.ops != 0 ? cost.ops : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  const size_t mem = cost.memory != 0 ? static_cast<size_t>(cost.memory) : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return base::Errorf("password hashing ran out of memory");
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& stored, const std::string& password) {
  if (!SodiumReady() || stored.empty() || stored.size() >= crypto_pwhash_STRBYTES ||
      password.size() > kMaxPasswordLength) {
    return false;
  }
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || !SodiumReady()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrom::cabinet
