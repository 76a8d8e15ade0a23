#include "health/health.h"

#include <algorithm>
#include <utility>

#include "base/util.h"

namespace kestrom::health {

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

constexpr char kEnforcedLine[] = "rules enforced";
constexpr char kNotEnforcedPrefix[] = "not enforced: ";
constexpr char kDetectingLine[] = "detection running";
constexpr char kStoppedPrefix[] = "detection stopped: ";
constexpr char kAuditedLine[] = "failed logons audited";
constexpr char kNotAuditedPrefix[] = "failed logons not audited: ";
constexpr char kAuditUnknownPrefix[] = "auditing unknown: ";
constexpr char kAuditOffReason[] = "Logon failure auditing is off";

}  // namespace

std::vector<std::string> EnforcementProblems(const platform::FirewallProfiles& fw) {
  std::vector<std::string> out;
  if (fw.service == platform::FirewallServiceState::kNotRunning) {
    out.push_back("the Windows Firewall service is not running");
  }
  if (!fw.error.ok()) {
    out.push_back("the firewall's state cannot be read (" + fw.error.message() + ")");
    return out;
  }
  for (const platform::FirewallProfile& p : fw.profiles) {
    if (p.current && !p.enabled) out.push_back("the " + p.name + " profile's firewall is off");
  }
  if (fw.local_policy == platform::LocalPolicyState::kGroupPolicyOverride) {
    out.push_back("Group Policy ignores the local firewall rules");
  }
  return out;
}

std::vector<std::string> StoppedLogs(const std::vector<SourceHealth>& sources) {
  std::vector<std::string> out;
  for (const SourceHealth& s : sources) {
    if (!s.required || s.subscribed) continue;
    const std::string& name = s.log.empty() ? s.source : s.log;
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == name;
    if (!seen) out.push_back(name);
  }
  return out;
}

Record::Record(base::Logf logf, std::function<int64_t()> now)
    : logf_(std::move(logf)), now_(now ? std::move(now) : [] { return base::NowUnix(); }) {}

void Record::log(const std::string& line) {
  if (!line.empty()) logf_("health: %s", line);
}

std::string Record::changeLocked(Part& part, bool ok, std::string reason,
                                 const std::string& ok_line, const std::string& bad_prefix) {
  if (part.known && part.ok == ok && part.reason == reason) return std::string();
  part.known = true;
  part.ok = ok;
  part.reason = std::move(reason);
  part.changed_at = now_();
  return ok ? ok_line : bad_prefix + part.reason;
}

void Record::SetDetection(std::vector<SourceHealth> sources) {
  const std::vector<std::string> stopped = StoppedLogs(sources);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sources_ = std::move(sources);
    line = changeLocked(detection_, stopped.empty(), join(stopped, ", "), kDetectingLine,
                        kStoppedPrefix);
  }
  log(line);
}

void Record::SetEnforcement(const platform::FirewallProfiles& fw) {
  const std::vector<std::string> problems = EnforcementProblems(fw);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    line = changeLocked(enforcement_, problems.empty(), join(problems, "; "), kEnforcedLine,
                        kNotEnforcedPrefix);
  }
  log(line);
}

void Record::SetAuditing(const base::Result<platform::LogonAuditPolicy>& audit) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (audit.ok()) {
      audit_failures_off_ = !audit->failure;
      line = changeLocked(auditing_, audit->failure, audit->failure ? "" : kAuditOffReason,
                          kAuditedLine, kNotAuditedPrefix);
    } else {
      audit_failures_off_ = false;
      // "known" keeps meaning "read once"; an unreadable policy is a
      // verdict of its own (not ok, reason the error).
      line = changeLocked(auditing_, false, audit.error().message(), kAuditedLine,
                          kAuditUnknownPrefix);
    }
  }
  log(line);
}

Snapshot Record::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  Snapshot s;
  s.detection = detection_;
  s.sources = sources_;
  s.enforcement = enforcement_;
  s.auditing = auditing_;
  const bool enforced = enforcement_.known && enforcement_.ok;
  const bool detecting = detection_.known && detection_.ok && !audit_failures_off_;
  s.is_protected = enforced && detecting;
  s.state = !enforced ? kNotEnforced : (!detecting ? kNotDetecting : kProtected);
  if (!enforcement_.known) {
    s.warnings.push_back(std::string(kNotEnforcedPrefix) + "the firewall has not been checked yet");
  } else if (!enforcement_.ok) {
    s.warnings.push_back(kNotEnforcedPrefix + enforcement_.reason);
  }
  if (!detection_.known) {
    s.warnings.push_back(std::string(kStoppedPrefix) + "the sources have not started yet");
  } else if (!detection_.ok) {
    s.warnings.push_back(kStoppedPrefix + detection_.reason);
  }
  if (auditing_.known && !auditing_.ok) {
    s.warnings.push_back((audit_failures_off_ ? kNotAuditedPrefix : kAuditUnknownPrefix) +
                         auditing_.reason);
  }
  s.changed_at = std::max({detection_.changed_at, enforcement_.changed_at, auditing_.changed_at});
  return s;
}

}  // namespace kestrom::health
