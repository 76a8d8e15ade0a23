// The service's wiring of the protection health record: which sources it
// watches, where the firewall's and the audit policy's readings come from,
// and the record's forms on the pipe and in the heartbeat.
//
// Thread-safety: every member may be called from any thread (the record
// guards itself; the source list and the readers are fixed at set-up).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "firewall/com.h"
#include "health/health.h"
#include "events/retrying_source.h"
#include "ipc/records.h"
#include "platform/firewall/firewall_profiles.h"
#include "platform/system/audit_policy.h"
#include "wire/heartbeat.h"

namespace kestrom::agent {

class protectionHealth {
 public:
  using FirewallReader = std::function<platform::FirewallProfiles()>;
  using AuditReader = std::function<base::Result<platform::LogonAuditPolicy>()>;

  // Empty readers take the machine's (platform::ReadFirewallProfiles,
  // platform::ReadLogonAuditPolicy); an empty `logf` discards.
  protectionHealth(base::Logf logf, FirewallReader firewall, AuditReader audit,
                   std::function<int64_t()> now = {});

  // Watches `source`'s detection state (the retrying source keeps it: a
  // failed start, an end and each event handed on); `log` names its log
  // for people, `required` whether detection stops without it. Set-up
  // only, before the sources run.
  void Watch(std::shared_ptr<events::RetryingSource> source, std::string log, bool required);

  // The sources' state now (the one place detection is read from). A
  // source's last error is shown only while it is not subscribed: once
  // back, the old failure is history, not a reason.
  std::vector<health::SourceHealth> Detection() const;

  // Marks the sources as started (the protector has subscribed them):
  // until then detection is not read, so a status asked during start-up
  // says "not started yet" and no false "stopped" is logged.
  void SourcesStarted();

  // Detection only (cheap: no system call); the firewall and the audit
  // policy (start-up); every part (the periodic tick).
  void RefreshDetection();
  void RefreshSystem();
  void RefreshAll();

  // The record after a detection refresh.
  health::Snapshot Now();

  // Hears the rules back end's moves to the shell fallback and back: the
  // record warns while a rule set is written through netsh.
  void RulesFallback(const firewall::FallbackNotice& notice);

  ipc::Protection ForPipe();
  wire::Protection ForHeartbeat();

 private:
  const std::function<int64_t()> now_;
  health::Record record_;
  const FirewallReader firewall_;
  const AuditReader audit_;
  struct watched {
    std::shared_ptr<events::RetryingSource> source;
    std::string log;
    bool required = true;
  };
  std::vector<watched> sources_;  // fixed after set-up
  std::atomic<bool> started_{false};
};

// The record's forms.
ipc::Protection ToPipe(const health::Snapshot& s);
// The fallback's reason as the record says it: "the firewall's COM
// interface failed (0x80070422)", the error's text when it has no code.
std::string FallbackReason(const base::Error& cause);
wire::Protection ToHeartbeat(const health::Snapshot& s);

}  // namespace kestrom::agent
