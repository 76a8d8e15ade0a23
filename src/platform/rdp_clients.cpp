#include <algorithm>

#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"
#include "platform/rdp_clients.h"

namespace kestrom::platform {

namespace {

void AddOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

void AddClientAddress(uint32_t family, std::span<const uint8_t> bytes, SessionClients& out) {
  if (family == kClientAFUnspec) return;
  std::string text;
  if (family == kClientAFInet && bytes.size() >= 6) {
    text = base::Sprintf("%d.%d.%d.%d", int{bytes[2]}, int{bytes[3]}, int{bytes[4]}, int{bytes[5]});
  } else if (family == kClientAFInet6 && bytes.size() >= 16) {
    std::string hex;
    for (size_t i = 0; i < 16; i += 2) {
      if (i > 0) hex += ':';
      hex += base::Sprintf("%x", static_cast<int64_t>((bytes[i] << 8) | bytes[i + 1]));
    }
    text = hex;
  } else {
    AddOnce(out.problems, base::Sprintf("unknown address family %d", static_cast<int64_t>(family)));
    return;
  }
  std::optional<base::IPAddr> ip = base::IPAddr::Parse(text);
  if (!ip) {
    AddOnce(out.problems, base::Sprintf("unknown address family %d", static_cast<int64_t>(family)));
    return;
  }
  AddOnce(out.addresses, ip->Unmap().String());
}

SessionClients ParseSessionClientLines(std::string_view text) {
  SessionClients out;
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view v = base::TrimSpace(line);
    if (v.empty()) continue;
    std::optional<base::IPAddr> ip = base::IPAddr::Parse(v);
    if (!ip) {
      AddOnce(out.problems, "a session's client address is not an IP address");
      continue;
    }
    AddOnce(out.addresses, ip->Unmap().String());
  }
  return out;
}

}  // namespace kestrom::platform
