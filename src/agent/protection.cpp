#include "agent/protection.h"

#include <cstdio>
#include <utility>

#include "base/util.h"

namespace kestrom::agent {

protectionHealth::protectionHealth(base::Logf logf, FirewallReader firewall, AuditReader audit,
                                   std::function<int64_t()> now)
    : now_(now ? std::move(now) : [] { return base::NowUnix(); }),
      record_(std::move(logf), now_),
      firewall_(firewall ? std::move(firewall) : FirewallReader(platform::ReadFirewallProfiles)),
      audit_(audit ? std::move(audit) : AuditReader(platform::ReadLogonAuditPolicy)) {}

void protectionHealth::Watch(std::shared_ptr<events::RetryingSource> source, std::string log,
                             bool required) {
  sources_.push_back(watched{std::move(source), std::move(log), required});
}

std::vector<health::SourceHealth> protectionHealth::Detection() const {
  std::vector<health::SourceHealth> out;
  out.reserve(sources_.size());
  for (const watched& w : sources_) {
    const events::SourceHealth h = w.source->Health();
    out.push_back(health::SourceHealth{h.source, w.log, w.required, h.subscribed,
                                       h.retrying_since, h.last_record_time,
                                       h.subscribed ? std::string() : h.last_error});
  }
  return out;
}

void protectionHealth::SourcesStarted() {
  started_ = true;
  RefreshDetection();
}

std::string FallbackReason(const base::Error& cause) {
  const uint32_t code = platform::FirewallComCode(cause);
  if (code == 0) return "the firewall's COM interface failed (" + cause.message() + ")";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return std::string("the firewall's COM interface failed (") + hex + ")";
}

void protectionHealth::RulesFallback(const firewall::FallbackNotice& notice) {
  record_.SetWriteFallback(firewall::RulePrefix(notice.direction, notice.category, notice.port),
                           notice.to_fallback ? FallbackReason(notice.cause) : std::string());
}

void protectionHealth::RefreshDetection() {
  if (started_) record_.SetDetection(Detection());
}

void protectionHealth::RefreshSystem() {
  record_.SetEnforcement(firewall_());
  record_.SetAuditing(audit_());
}

void protectionHealth::RefreshAll() {
  RefreshDetection();
  RefreshSystem();
}

health::Snapshot protectionHealth::Now() {
  RefreshDetection();
  return record_.Get();
}

ipc::Protection protectionHealth::ForPipe() { return ToPipe(Now()); }
wire::Protection protectionHealth::ForHeartbeat() { return ToHeartbeat(Now()); }

namespace {

ipc::ProtectionPart part(const health::Part& p) {
  return ipc::ProtectionPart{p.verdict, p.reason, p.changed_at};
}

}  // namespace

ipc::Protection ToPipe(const health::Snapshot& s) {
  ipc::Protection out;
  out.is_protected = s.is_protected;
  out.state = s.state;
  out.warnings = s.warnings;
  out.detection = part(s.detection);
  for (const health::SourceHealth& src : s.sources) {
    out.sources.push_back(ipc::ProtectionSource{src.source, src.log, src.required, src.subscribed,
                                                src.retrying_since, src.last_record_time,
                                                src.last_error});
  }
  out.enforcement = part(s.enforcement);
  out.auditing = part(s.auditing);
  out.changed_at = s.changed_at;
  return out;
}

wire::Protection ToHeartbeat(const health::Snapshot& s) {
  return wire::Protection{s.is_protected, s.state, s.warnings, s.changed_at};
}

}  // namespace kestrom::agent
