// Fuzzes the event XML extractors: whatever the XML holds, a parsed event
// carries exactly one canonical, public, routable address (nothing such as
// "any", a list, a range or a zone ever gets through).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/netip.h"
#include "events_core/address.h"
#include "events/parsers.h"

namespace {

void CheckEvent(const std::optional<kestrom::events::Event>& ev) {
  if (!ev) return;
  auto ip = kestrom::base::IPAddr::Parse(ev->IP);
  if (!ip || ip->String() != ev->IP || !kestrom::events::IsPublicRoutableIP(ev->IP)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  CheckEvent(kestrom::events::ParseRDP4625(xml, 1700000000));
  CheckEvent(kestrom::events::ParseMSSQL18456(xml, 1700000000));
  CheckEvent(kestrom::events::ParseRDP140(xml, 1700000000));
  (void)kestrom::events::RecordID(xml);
  (void)kestrom::events::RecordEventID(xml);
  (void)kestrom::events::ExtractIP(xml);
  (void)kestrom::events::ExtractDataValue(xml, "IpAddress");
  (void)kestrom::events::ExtractMSSQLClientIP(xml);
  return 0;
}
