#include "base/format.h"
#include "base/util.h"
#include "controlplane/update.h"
#include "platform/crypto/crypto.h"

namespace kestrom::controlplane {

const base::Error& ErrIntegrity() {
  static const base::Error err = base::Error::New("update integrity check failed");
  return err;
}

base::Error VerifyBinary(std::string_view expected, std::string_view bytes) {
  const std::string got = base::HexEncode(platform::Sha256(bytes));
  if (got == expected) return base::Error();
  return base::Errorf("%w: sha256 mismatch (got %s want %s)", ErrIntegrity(), got,
                      std::string(expected));
}

}  // namespace kestrom::controlplane
