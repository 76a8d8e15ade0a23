#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include "platform/crypto/seal.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Shared by both directions: CryptProtectData and CryptUnprotectData differ
// only in the type of their second argument (a description given, or one
// returned), which we never use.
base::Result<std::string> Dpapi(std::string_view in, bool protect, const char* what) {
  DATA_BLOB input{};
  // Empty data is passed as length 0 and no pointer.
  if (!in.empty()) {
    input.cbData = static_cast<DWORD>(in.size());
    input.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(in.data()));
  }
  DATA_BLOB output{};
  BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_LOCAL_MACHINE, &output)
                    : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_LOCAL_MACHINE, &output);
  if (!ok) return win::LastError(what);
  std::string out;
  if (output.pbData != nullptr) {
    out.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    LocalFree(output.pbData);
  }
  return out;
}

}  // namespace

base::Result<std::string> Seal(std::string_view data) { return Dpapi(data, true, "seal"); }

base::Result<std::string> Unseal(std::string_view sealed) {
  return Dpapi(sealed, false, "unseal");
}

void SetMachineKeyPath(std::string) {}
std::string MachineKeyPath() { return ""; }

}  // namespace kestrom::platform
