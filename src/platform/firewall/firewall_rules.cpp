#include "platform/firewall/firewall_rules.h"

#include <cstdio>

#include "base/format.h"

namespace kestrom::platform {
namespace {

// The detail an error of this facility carries.
struct ComCode {
  uint32_t code;
};

}  // namespace

base::Error FirewallComError(std::string_view what, uint32_t code, std::string_view text) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string message =
      text.empty() ? base::Sprintf("firewall com: %s: %s", what, hex)
                   : base::Sprintf("firewall com: %s: %s %s", what, hex, text);
  return base::Error::WithDetail(std::move(message), ComCode{code});
}

uint32_t FirewallComCode(const base::Error& err) {
  const ComCode* c = err.Find<ComCode>();
  return c ? c->code : 0;
}

}  // namespace kestrom::platform
