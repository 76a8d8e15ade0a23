#include "health/health.h"

#include <algorithm>
#include <set>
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

// Per part: the line when ok, and the prefixes of a failed and of an
// unknown verdict (the reason follows). The same texts head the warnings.
const char* const kEnforcementLines[3] = {"rules enforced", "not enforced: ",
                                          "enforcement unknown: "};
const char* const kDetectionLines[3] = {"detection running", "detection stopped: ",
                                        "detection unknown: "};
const char* const kAuditingLines[3] = {"failed logons audited", "failed logons not audited: ",
                                       "auditing unknown: "};
constexpr char kAuditOffReason[] = "Logon failure auditing is off";
// The head of the warning for rule sets written through the fallback.
constexpr char kFallbackLine[] = "firewall rules written through netsh: ";

// The warning line of a part that is not ok; empty when it is.
std::string warning(const Part& part, const char* const lines[3]) {
  if (part.verdict == kFailed) return lines[1] + part.reason;
  if (part.verdict == kUnknown) return lines[2] + part.reason;
  return std::string();
}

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

Verdict EnforcementVerdict(const platform::FirewallProfiles& fw) {
  const std::vector<std::string> problems = EnforcementProblems(fw);
  if (problems.empty()) return Verdict{kOk, ""};
  const bool service_unknown = fw.service == platform::FirewallServiceState::kAbsent ||
                               fw.service == platform::FirewallServiceState::kUnknown;
  if (!fw.error.ok() && service_unknown) return Verdict{kUnknown, join(problems, "; ")};
  return Verdict{kFailed, join(problems, "; ")};
}

std::vector<std::string> StoppedLogs(const std::vector<SourceHealth>& sources) {
  std::vector<std::string> out;
  for (const SourceHealth& s : sources) {
    if (!s.required || s.subscribed) continue;
    const std::string& name = s.log.empty() ? s.source : s.log;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

Record::Record(base::Logf logf, std::function<int64_t()> now)
    : logf_(std::move(logf)), now_(now ? std::move(now) : [] { return base::NowUnix(); }) {}

void Record::log(const std::string& line) {
  if (!line.empty()) logf_("health: %s", line);
}

std::string Record::changeLocked(Part& part, Verdict v, const char* const lines[3]) {
  if (part.verdict == v.verdict && part.reason == v.reason) return std::string();
  part.verdict = std::move(v.verdict);
  part.reason = std::move(v.reason);
  part.changed_at = now_();
  return part.ok() ? std::string(lines[0]) : warning(part, lines);
}

void Record::SetDetection(std::vector<SourceHealth> sources) {
  const std::vector<std::string> stopped = StoppedLogs(sources);
  Verdict v = stopped.empty() ? Verdict{kOk, ""} : Verdict{kFailed, join(stopped, ", ")};
  std::lock_guard<std::mutex> order(change_mu_);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sources_ = std::move(sources);
    line = changeLocked(detection_, std::move(v), kDetectionLines);
  }
  log(line);
}

void Record::SetEnforcement(const platform::FirewallProfiles& fw) {
  Verdict v = EnforcementVerdict(fw);
  std::lock_guard<std::mutex> order(change_mu_);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    line = changeLocked(enforcement_, std::move(v), kEnforcementLines);
  }
  log(line);
}

void Record::SetAuditing(const base::Result<platform::LogonAuditPolicy>& audit) {
  Verdict v;
  if (!audit.ok()) {
    v = Verdict{kUnknown, audit.error().message()};
  } else if (!audit->failure) {
    v = Verdict{kFailed, kAuditOffReason};
  } else {
    v = Verdict{kOk, ""};
  }
  std::lock_guard<std::mutex> order(change_mu_);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    line = changeLocked(auditing_, std::move(v), kAuditingLines);
  }
  log(line);
}

void Record::SetWriteFallback(const std::string& set, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reason.empty()) {
    fallbacks_.erase(set);
  } else {
    fallbacks_[set] = reason;
  }
}

Snapshot Record::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  Snapshot s;
  s.detection = detection_;
  s.sources = sources_;
  s.enforcement = enforcement_;
  s.auditing = auditing_;
  // Unknown is not held against a part; no reading at all is.
  const bool enforced = enforcement_.ok() || enforcement_.verdict == kUnknown;
  const bool detecting = detection_.ok() && auditing_.verdict != kFailed;
  s.is_protected = enforced && detecting;
  s.state = !enforced ? kNotEnforced : (!detecting ? kNotDetecting : kProtected);
  if (enforcement_.verdict.empty()) {
    s.warnings.push_back(std::string(kEnforcementLines[1]) + "the firewall has not been checked yet");
  }
  if (std::string w = warning(enforcement_, kEnforcementLines); !w.empty()) s.warnings.push_back(w);
  if (detection_.verdict.empty()) {
    s.warnings.push_back(std::string(kDetectionLines[1]) + "the sources have not started yet");
  }
  if (std::string w = warning(detection_, kDetectionLines); !w.empty()) s.warnings.push_back(w);
  if (std::string w = warning(auditing_, kAuditingLines); !w.empty()) s.warnings.push_back(w);
  std::set<std::string> reasons;
  for (const auto& [set, reason] : fallbacks_) {
    if (reasons.insert(reason).second) s.warnings.push_back(kFallbackLine + reason);
  }
  s.changed_at = std::max({detection_.changed_at, enforcement_.changed_at, auditing_.changed_at});
  return s;
}

}  // namespace kestrom::health
