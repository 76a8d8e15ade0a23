#include "events/live_sessions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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
// The newest matching record is the one wanted: asking for more makes the
// Event Log read on towards the start of the log for records that are not
// there.
constexpr size_t kRecordsPerLogon = 1;

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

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

std::string EventLogTime(int64_t t) {
  if (t < 0) t = 0;
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.000Z",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string LogonQuery(uint64_t logon_id, int64_t since) {
  // The Security log writes the id in lower-case hexadecimal without
  // leading zeros.
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[logon_id & 0xf]);
    logon_id >>= 4;
  } while (logon_id != 0);
  std::string system = "System[(EventID=4624)";
  if (since > 0) system += " and TimeCreated[@SystemTime>='" + EventLogTime(since) + "']";
  system += "]";
  return "*[" + system + " and EventData[Data[@Name='TargetLogonId']='0x" + hex +
         "'] and (EventData[Data[@Name='LogonType']='10'] or "
         "EventData[Data[@Name='LogonType']='7'])]";
}

LiveSessionAddresses::LiveSessionAddresses(std::shared_ptr<platform::EventLog> log,
                                           SessionsFunc sessions, FoundFunc on_found)
    : log_(std::move(log)), sessions_(std::move(sessions)), on_found_(std::move(on_found)) {
  task_ = std::thread([this] { run(); });
}

LiveSessionAddresses::~LiveSessionAddresses() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  life_.second();
  cv_.notify_all();
  // The last owner may be the found-callback's caller on the task itself
  // (it held the protector that owns this guard): then the task ends by
  // itself after the callback, and must not be joined from within.
  if (task_.get_id() == std::this_thread::get_id()) {
    task_.detach();
  } else if (task_.joinable()) {
    task_.join();
  }
}

void LiveSessionAddresses::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queued_.empty(); });
    if (stop_) return;
    const auto [logon_id, logon_time] = *queued_.begin();
    queued_.erase(queued_.begin());
    running_ = logon_id;
    lock.unlock();
    const int64_t since = logon_time > kLogonRecordSlack ? logon_time - kLogonRecordSlack : 0;
    base::Result<std::vector<std::string>> records =
        log_->QueryRecent(kSecurityChannel, LogonQuery(logon_id, since), kRecordsPerLogon);
    std::optional<std::string> address;
    if (records.ok()) {
      // The file channels evaluate only part of the filter, so the record
      // is checked here whatever the query matched.
      for (const std::string& xml : *records) {
        std::optional<LogonRecord> r = ParseLogonRecord(xml);
        if (!r || r->logon_id != logon_id) continue;
        if (r->logon_type != 10 && r->logon_type != 7) continue;
        if (r->address.empty()) continue;
        address = r->address;
        break;
      }
    }
    lock.lock();
    running_ = 0;
    if (records.ok()) {
      known_[logon_id] = address;
    } else {
      AddOnce(lookup_problems_, "reading logon records failed: " + records.error().message());
    }
    cv_.notify_all();
    if (address && on_found_ && !stop_) {
      lock.unlock();
      on_found_(life_.first);
      lock.lock();
    }
  }
}

bool LiveSessionAddresses::WaitIdle(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!queued_.empty() || running_ != 0) {
    if (ctx.Done()) return false;
    // Woken by the task; the short bound only lets a cancelled ctx be seen.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

base::Result<platform::SessionClients> LiveSessionAddresses::Query(
    const std::vector<std::string>& protected_accounts) {
  base::Result<platform::RdpSessions> sessions = sessions_();
  if (!sessions.ok()) return sessions.error();
  platform::SessionClients out;
  out.problems = sessions->problems;
  std::set<uint64_t> live;
  bool queued = false;
  std::lock_guard<std::mutex> lock(mu_);
  for (const platform::RdpSession& s : sessions->sessions) {
    if (s.logon_id == 0 || !IsProtected(s, protected_accounts)) continue;
    live.insert(s.logon_id);
    auto it = known_.find(s.logon_id);
    if (it == known_.end()) {
      if (s.logon_id != running_) {
        queued = queued_.emplace(s.logon_id, s.logon_time).second || queued;
      }
      continue;
    }
    if (!it->second) {
      // No remote logon record: a console session, or a record no longer
      // in the log. The address the client reports is not taken instead.
      if (!s.reported_address.empty()) {
        AddOnce(out.problems, "a protected session has no remote logon record");
      }
      continue;
    }
    AddOnce(out.addresses, *it->second);
  }
  for (auto it = known_.begin(); it != known_.end();) {
    it = live.count(it->first) ? std::next(it) : known_.erase(it);
  }
  for (auto it = queued_.begin(); it != queued_.end();) {
    it = live.count(it->first) ? std::next(it) : queued_.erase(it);
  }
  for (const std::string& p : lookup_problems_) AddOnce(out.problems, p);
  lookup_problems_.clear();
  if (queued) cv_.notify_all();
  return out;
}

}  // namespace kestrom::events
