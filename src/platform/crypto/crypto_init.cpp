#include "platform/crypto/crypto_init.h"

#include <gcrypt.h>

#include <mutex>
#include <type_traits>

#include "base/format.h"

namespace kestrom::platform {

base::Error InitCrypto() {
  static std::once_flag once;
  static base::Error result;
  std::call_once(once, [] {
    // gcry_check_version must be the first call into the library: it also
    // sets up its internal state.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      result = base::Errorf("libgcrypt %s is older than the required %s",
                            gcry_check_version(nullptr), GCRYPT_VERSION);
      return;
    }
    // Another library in the process may have finished the set-up already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
  return result;
}

static_assert(std::is_same_v<gcry_error_t, unsigned int>);

base::Error GcryptError(std::string_view what, unsigned int err) {
  return base::Errorf("%s: %s", what, gcry_strerror(err));
}

}  // namespace kestrom::platform
