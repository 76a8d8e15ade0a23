// The "status" console command: what the agent on this machine looks like,
// read from the state file, port detection and the service manager (never
// through the pipe, so it works whether or not the service runs).
#include <cstdio>

#include "agent/host.h"
#include "base/format.h"
#include "build_settings.h"
#include "health/health.h"
#include "ipc/client.h"
#include "kestrom/roles.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "state/state.h"

namespace kestrom::app {

std::string serviceStateWord(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped: return "stopped";
    case platform::kServiceStartPending: return "start_pending";
    case platform::kServiceStopPending: return "stop_pending";
    case platform::kServiceRunning: return "running";
    default: return "unknown";
  }
}

int statusReport(const std::string& data_dir, const ports::Map& detected,
                 const std::function<platform::ServiceQuery()>& query, std::string& out) {
  state::Store store(platform::JoinPath(data_dir, state::kFileName));
  base::Result<state::Snapshot> snap = store.Load();  // a missing file is an empty snapshot
  if (!snap.ok()) {
    out += base::Sprintf("status: cannot read state: %v\n", snap.error());
    return 1;
  }
  std::vector<int64_t> rdp;
  bool unknown = false;
  if (auto it = detected.find("rdp"); it != detected.end()) {
    rdp = it->second.Ports;
    unknown = it->second.Unknown;
  }
  out += base::Sprintf("Brakmor kestrom %s\n", build::kVersion);
  out += base::Sprintf("  RDP port(s): %s%s\n", ports::PortNumberString(rdp),
                       unknown ? " (rdp_port_unknown)" : "");
  out += base::Sprintf("  policy version: %d\n", snap->PolicyVersion);
  out += base::Sprintf("  active bans: %d\n", snap->Bans ? snap->Bans->size() : size_t{0});
  platform::ServiceQuery q = query();
  if (!q.manager) return 0;
  if (!q.installed) {
    out += "  service state: not installed\n";
  } else {
    out += base::Sprintf("  service state: %s\n", serviceStateWord(q.state));
  }
  return 0;
}

int protectionReport(const std::function<base::Result<ipc::Status>()>& ask_service,
                     const std::function<platform::FirewallProfiles()>& read_firewall,
                     const std::function<base::Result<platform::LogonAuditPolicy>()>& read_audit,
                     std::string& out) {
  base::Result<ipc::Status> st = ask_service();
  if (st.ok() && st->protection) {
    const ipc::Protection& p = *st->protection;
    if (p.is_protected) {
      out += "  protection: protected\n";
    } else {
      out += base::Sprintf("  protection: NOT PROTECTED (%s)\n", p.state);
    }
    for (const std::string& w : p.warnings) out += "    " + w + "\n";
    return 0;
  }
  if (st.ok()) {
    out += "  protection: not reported by this service version\n";
  } else {
    out += base::Sprintf("  protection: unknown (the service does not answer: %v)\n", st.error());
  }
  // What can be read from here; the sources' state is the service's own.
  health::Verdict fw = health::EnforcementVerdict(read_firewall());
  if (fw.verdict == health::kOk) {
    out += "    firewall: rules would be enforced\n";
  } else if (fw.verdict == health::kUnknown) {
    out += "    enforcement unknown: " + fw.reason + "\n";
  } else {
    out += "    not enforced: " + fw.reason + "\n";
  }
  base::Result<platform::LogonAuditPolicy> audit = read_audit();
  if (!audit.ok()) {
    out += base::Sprintf("    auditing unknown: %v\n", audit.error());
  } else if (!audit->failure) {
    out += "    failed logons not audited: Logon failure auditing is off\n";
  } else {
    out += "    failed logons audited\n";
  }
  return 0;
}

int cmdStatus() {
  std::string out;
  // The installed service's files, also when run from another copy.
  int code = statusReport(consoleDataDir(), ports::Detect(),
                          [] { return platform::QueryServiceState(agent::kServiceName); }, out);
  if (code == 0) {
    (void)protectionReport(
        // The service's pipe (a foreground agent's stand-in socket on POSIX).
        [] { return ipc::Client(platform::ServiceStandInPaths().pipe).GetStatus(); },
        platform::ReadFirewallProfiles,
        platform::ReadLogonAuditPolicy, out);
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace kestrom::app
