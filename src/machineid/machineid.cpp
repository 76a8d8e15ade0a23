#include "machineid/machineid.h"

#include "base/util.h"
#include "platform/crypto/crypto.h"
#include "platform/system/host.h"

namespace kestrom::machineid {

std::string platformID() { return platform::MachineGUID(); }

std::string fingerprintFor(std::string_view id, std::string_view hostname) {
  std::string input = id.empty() ? "brakmor:host:" + std::string(hostname)
                                 : "brakmor:" + std::string(id);
  return base::HexEncode(platform::Sha256(input).substr(0, 16));
}

std::string Fingerprint() {
  std::string id = platformID();
  // The host name is only read when there is no machine GUID.
  return fingerprintFor(id, id.empty() ? platform::HostName() : std::string());
}

}  // namespace kestrom::machineid
