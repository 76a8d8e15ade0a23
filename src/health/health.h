// The agent's one record of whether it protects the server: detection
// (each event source subscribed, or retrying since when, and the last
// record it handed on), enforcement (the firewall's rules take effect, or
// why not) and auditing (Windows writes failed-logon records, or not).
// Every surface that says "protected" (status, the pipe, the tray, the
// window, the heartbeat) reads this record, and the word is said only when
// detection and enforcement both hold. Failure auditing that is off counts
// against detection: without it no 4625 is written and the Security-log
// source sees nothing.
//
// A part may also be "unknown": an audit policy that cannot be read, or a
// firewall whose profiles cannot be read on a system whose service manager
// knows no firewall service (never a real server: there the service
// exists, and a read that fails beside it is "not enforced"). Unknown is a
// warning line, not a failure: Wine answers so, and saying "not enforced"
// there would be a guess.
//
// The record is fed readings (SetDetection, SetEnforcement, SetAuditing)
// by the service at start, on its periodic tick and before each status
// answer; it evaluates them, keeps for each part the time its verdict last
// changed, and logs every change of a part's verdict once (the first
// reading of each part included).
//
// Thread-safety: a Record may be used from any thread. Readings are taken
// one at a time, each with its log line (a second lock orders them, so the
// log's last line of a part is always the part's verdict); the state lock
// that Get takes is never held while logging. The log function must not
// call back into the record. The evaluation functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/firewall/firewall_profiles.h"
#include "platform/system/audit_policy.h"

namespace kestrom::health {

// The state words, as the pipe's status and the heartbeat carry them.
inline constexpr char kProtected[] = "protected";
inline constexpr char kNotEnforced[] = "not_enforced";
inline constexpr char kNotDetecting[] = "not_detecting";

// One event source as its reader reports it.
struct SourceHealth {
  std::string source;          // the source's name ("rdp", "rdp-nla", "mssql")
  std::string log;             // the log it reads, for people ("Security log")
  bool required = true;        // detection stops without it (not so for an
                               // optional channel some releases lack)
  bool subscribed = false;
  int64_t retrying_since = 0;  // Unix seconds of the first failure of the current streak; 0 none
  int64_t last_record_time = 0;  // Unix seconds the last record was handed on; 0 none
  std::string last_error;
  bool operator==(const SourceHealth&) const = default;
};

// A part's verdicts.
inline constexpr char kOk[] = "ok";
inline constexpr char kFailed[] = "failed";
inline constexpr char kUnknown[] = "unknown";

// One part's verdict (kOk, kFailed, kUnknown, or empty before the first
// reading), the reason when it is not ok (a phrase without the part's
// prefix), and when the verdict last changed (Unix seconds; 0 never read).
struct Part {
  std::string verdict;
  std::string reason;
  int64_t changed_at = 0;
  bool ok() const { return verdict == kOk; }
};

// The verdict of one part and its reason.
struct Verdict {
  std::string verdict;
  std::string reason;
  bool operator==(const Verdict&) const = default;
};

struct Snapshot {
  bool is_protected = false;  // detection and enforcement hold
  std::string state;          // kProtected, kNotEnforced or kNotDetecting
  // Each problem as one line for people, the most severe first
  // ("not enforced: the Public profile's firewall is off", "detection
  // stopped: Security log"); empty when all is well.
  std::vector<std::string> warnings;
  Part detection;
  std::vector<SourceHealth> sources;
  Part enforcement;
  Part auditing;
  // The latest of the parts' changes.
  int64_t changed_at = 0;
};

// Why the agent's rules do not take effect, one phrase per cause ("the
// Public profile's firewall is off"); empty when they do. A firewall
// service the service manager does not know or cannot report is not
// itself a cause; "inbound blocked" blocks every address anyway and so
// counts as enforced.
std::vector<std::string> EnforcementProblems(const platform::FirewallProfiles& fw);

// The enforcement verdict: ok without problems; unknown when only the
// profile read failed and the firewall service is absent or unknown (see
// the header comment); failed otherwise, the causes joined by "; ".
Verdict EnforcementVerdict(const platform::FirewallProfiles& fw);

// The logs of the required sources that are not subscribed ("Security
// log"); empty when detection runs.
std::vector<std::string> StoppedLogs(const std::vector<SourceHealth>& sources);

class Record {
 public:
  // `now` gives Unix seconds (default the wall clock); an empty `logf`
  // discards.
  explicit Record(base::Logf logf = {}, std::function<int64_t()> now = {});

  void SetDetection(std::vector<SourceHealth> sources);
  void SetEnforcement(const platform::FirewallProfiles& fw);
  void SetAuditing(const base::Result<platform::LogonAuditPolicy>& audit);
  // A rule set (`set`: its rule prefix) whose writes moved to the shell
  // fallback, with the reason as a phrase ("the firewall's COM interface
  // failed (0x80070422)"), or back (`reason` empty). While any set is on
  // the fallback the record carries the warning "firewall rules written
  // through netsh: <reason>" (one line per distinct reason). A warning
  // only: the rules are still written, so the state does not change.
  void SetWriteFallback(const std::string& set, const std::string& reason);

  Snapshot Get() const;

 private:
  // Replaces `part`'s verdict; returns the line to log when it changed.
  std::string changeLocked(Part& part, Verdict v, const char* const lines[3]);
  void log(const std::string& line);

  const base::Logf logf_;
  const std::function<int64_t()> now_;
  // Held by each Set across its change and its log line.
  std::mutex change_mu_;
  mutable std::mutex mu_;
  Part detection_;              // Guarded by mu_.
  std::vector<SourceHealth> sources_;  // Guarded by mu_.
  Part enforcement_;            // Guarded by mu_.
  Part auditing_;               // Guarded by mu_.
  std::map<std::string, std::string> fallbacks_;  // Guarded by mu_. Set prefix -> reason.
};

}  // namespace kestrom::health
