#include <algorithm>

#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"
#include "platform/sessions/rdp_clients.h"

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

RdpSessions ParseRdpSessionLines(std::string_view text) {
  RdpSessions out;
  uint32_t next_id = 0;
  for (const std::string& line : base::Split(text, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    ++next_id;
    std::vector<std::string> fields = base::Fields(line);
    RdpSession s;
    s.session_id = next_id;
    bool ok = true;
    if (!fields.empty() && base::HasPrefix(fields.back(), "logon=")) {
      const std::string t = fields.back().substr(6);
      ok = !t.empty() && t.size() <= 12 && t.find_first_not_of("0123456789") == std::string::npos;
      if (ok) s.logon_time = std::stoll(t);
      fields.pop_back();
    }
    ok = ok && (fields.size() == 3 || fields.size() == 4);
    if (ok) {
      const std::string& id = fields[0];
      ok = id.size() > 2 && id.size() <= 18 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X') &&
           id.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
      if (ok) s.logon_id = std::stoull(id.substr(2), nullptr, 16);
    }
    ok = ok && (fields[2] == "admin" || fields[2] == "user");
    if (!ok) {
      AddOnce(out.problems, "a session line is malformed");
      continue;
    }
    size_t slash = fields[1].find('\\');
    if (slash == std::string::npos) {
      s.user = fields[1];
    } else {
      s.domain = fields[1].substr(0, slash);
      s.user = fields[1].substr(slash + 1);
    }
    s.administrator = fields[2] == "admin";
    if (fields.size() == 4) {
      if (std::optional<base::IPAddr> ip = base::IPAddr::Parse(fields[3])) {
        s.reported_address = ip->Unmap().String();
      }
    }
    out.sessions.push_back(std::move(s));
  }
  return out;
}

}  // namespace kestrom::platform
