#include "events/live_sessions.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"
#include "events/parsers.h"
#include "events_core/address.h"
#include "events_core/xml.h"

namespace kestrom::events {

namespace {

constexpr char kSecurityChannel[] = "Security";
// Records looked at per logon session: a logon session has one 4624 of
// its own, but unlocks and reconnects add more.
constexpr size_t kRecordsPerLogon = 8;

void AddOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool IsProtected(const platform::RdpSession& s, const std::vector<std::string>& accounts) {
  if (s.administrator) return true;
  if (s.user.empty()) return false;
  const std::string bare = base::ToLowerASCII(s.user);
  const std::string full = base::ToLowerASCII(s.domain + "\\" + s.user);
  for (const std::string& a : accounts) {
    const std::string name = base::ToLowerASCII(base::TrimSpace(a));
    if (name.empty()) continue;
    if (name == bare || (!s.domain.empty() && name == full)) return true;
  }
  return false;
}

std::optional<uint64_t> ParseHexId(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : text.substr(2)) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::optional<LogonRecord> ParseLogonRecord(std::string_view xml) {
  if (RecordEventID(xml) != "4624") return std::nullopt;
  std::optional<uint64_t> id = ParseHexId(ExtractDataValue(xml, "TargetLogonId"));
  if (!id) return std::nullopt;
  const std::string type_text(base::TrimSpace(ExtractDataValue(xml, "LogonType")));
  if (type_text.empty() || type_text.size() > 3 ||
      type_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  LogonRecord r;
  r.logon_id = *id;
  r.logon_type = std::stoi(type_text);
  const std::string ip = ExtractIP(xml);
  if (std::optional<base::IPAddr> addr = base::IPAddr::Parse(ip)) r.address = addr->Unmap().String();
  return r;
}

std::string LogonQuery(uint64_t logon_id) {
  // The Security log writes the id in lower-case hexadecimal without
  // leading zeros.
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[logon_id & 0xf]);
    logon_id >>= 4;
  } while (logon_id != 0);
  return "*[System[(EventID=4624)] and EventData[Data[@Name='TargetLogonId']='0x" + hex + "']]";
}

LiveSessionAddresses::LiveSessionAddresses(std::shared_ptr<platform::EventLog> log,
                                           SessionsFunc sessions)
    : log_(std::move(log)), sessions_(std::move(sessions)) {}

std::optional<std::string> LiveSessionAddresses::logonAddress(uint64_t logon_id,
                                                              std::vector<std::string>& problems) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = addresses_.find(logon_id);
    if (it != addresses_.end()) return it->second;
  }
  base::Result<std::vector<std::string>> records =
      log_->QueryRecent(kSecurityChannel, LogonQuery(logon_id), kRecordsPerLogon);
  if (!records.ok()) {
    AddOnce(problems, "reading logon records failed: " + records.error().message());
    return std::nullopt;
  }
  // Newest first; the file channels return every 4624, so the id is
  // checked here whatever the query matched.
  for (const std::string& xml : *records) {
    std::optional<LogonRecord> r = ParseLogonRecord(xml);
    if (!r || r->logon_id != logon_id) continue;
    if (r->logon_type != 10 && r->logon_type != 7) continue;
    if (r->address.empty()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    addresses_[logon_id] = r->address;
    return r->address;
  }
  return std::nullopt;
}

base::Result<platform::SessionClients> LiveSessionAddresses::Query(
    const std::vector<std::string>& protected_accounts) {
  base::Result<platform::RdpSessions> sessions = sessions_();
  if (!sessions.ok()) return sessions.error();
  platform::SessionClients out;
  out.problems = sessions->problems;
  std::set<uint64_t> live;
  for (const platform::RdpSession& s : sessions->sessions) {
    if (s.logon_id == 0 || !IsProtected(s, protected_accounts)) continue;
    live.insert(s.logon_id);
    std::optional<std::string> address = logonAddress(s.logon_id, out.problems);
    if (!address) {
      // No remote logon record: a console session, or a record no longer
      // in the log. The address the client reports is not taken instead.
      if (!s.reported_address.empty()) {
        AddOnce(out.problems, "a protected session has no remote logon record");
      }
      continue;
    }
    AddOnce(out.addresses, *address);
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    it = live.count(it->first) ? std::next(it) : addresses_.erase(it);
  }
  return out;
}

}  // namespace kestrom::events
