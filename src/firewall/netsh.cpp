#include "firewall/netsh.h"

#include <optional>

#include "base/netip.h"
#include "base/util.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrom::firewall {
namespace {

// The IPv4 range written as "address/dotted mask" (the way the firewall's
// address filter shows IPv4 subnets), as canonical "network/bits"; nullopt
// when the text is not that or the mask is not contiguous.
std::optional<std::string> fromDottedMask(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = base::IPAddr::Parse(text.substr(0, slash));
  auto mask = base::IPAddr::Parse(text.substr(slash + 1));
  if (!addr || !mask || !addr->is4() || !mask->is4()) return std::nullopt;
  int bits = 0;
  while (bits < 32 && mask->Bit(bits)) ++bits;
  for (int i = bits; i < 32; ++i) {
    if (mask->Bit(i)) return std::nullopt;
  }
  return base::IPPrefix(*addr, bits).String();
}

}  // namespace

ShellTools ShellTools::System() {
  return ShellTools{platform::SystemToolPath("netsh"), platform::SystemToolPath("powershell")};
}

base::Error runNetsh(const base::Context& ctx, const std::string& netsh,
                     const std::vector<std::string>& args) {
  platform::RunResult run = platform::RunProcess(ctx, netsh, args);
  if (run.error.ok()) return base::Error();
  return base::Errorf("%w: %s", run.error, base::TrimSpace(run.output));
}

std::vector<std::string> parseRemoteAddresses(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || base::ToLowerASCII(line) == "any") continue;
    if (auto dotted = fromDottedMask(line)) {
      out.push_back(*dotted);
      continue;
    }
    std::string canon = canonicalAddress(line);
    out.push_back(canon.empty() ? std::string(line) : canon);
  }
  return out;
}

netshApplier::netshApplier(ShellTools tools) : tools_(std::move(tools)) {}

base::Result<std::vector<std::string>> netshApplier::Read(const base::Context& ctx,
                                                          const Direction& direction,
                                                          const std::string& category,
                                                          int64_t port) {
  std::string prefix = base::PowerShellQuote(RulePrefix(direction, category, port));
  std::string command = "Get-NetFirewallRule -DisplayName '" + prefix +
                        "*' -ErrorAction SilentlyContinue | "
                        "Get-NetFirewallAddressFilter | Select-Object -ExpandProperty RemoteAddress";
  platform::RunResult run = platform::RunProcess(
      ctx, tools_.powershell, {"-NoProfile", "-NonInteractive", "-Command", command});
  // A failed read cannot be told from a firewall without such rules.
  if (!run.error.ok()) return std::vector<std::string>{};
  return parseRemoteAddresses(run.output);
}

base::Error netshApplier::Replace(const base::Context& ctx, const Direction& direction,
                                  const std::string& category, int64_t port,
                                  const std::vector<RuleSpec>& rules) {
  const std::string prefix = RulePrefix(direction, category, port);
  const int64_t n = static_cast<int64_t>(rules.size());
  // Indexes 0..N are always deleted (a missing rule is normal there). Past
  // N, deleting goes on while it finds rules, so the chunks of a longer
  // earlier list are removed too.
  for (int64_t i = 0; i <= kMaxChunkIndex; ++i) {
    base::Error err = runNetsh(ctx, tools_.netsh,
                               {"advfirewall", "firewall", "delete", "rule",
                                base::Sprintf("name=%s%d", prefix, i)});
    if (i >= n && !err.ok()) break;
  }
  // Deletes ignore their outcome; a context that ended during them must
  // still not read as success when there is nothing to add.
  if (ctx.Done()) return base::Errorf("netsh delete rule %s*: %w", prefix, ctx.Err());
  const std::string action = direction == kAllow ? "allow" : "block";
  for (const auto& rule : rules) {
    base::Error err = runNetsh(
        ctx, tools_.netsh,
        {"advfirewall", "firewall", "add", "rule", "name=" + rule.Name,
         std::string("description=") + kRuleDescription, "dir=in", "action=" + action,
         "protocol=TCP", base::Sprintf("localport=%d", rule.Port),
         "remoteip=" + base::Join(rule.RemoteIPs, ",")});
    if (!err.ok()) return base::Errorf("netsh add rule %s: %w", rule.Name, err);
  }
  return base::Error();
}

void CleanupLegacyRules(const base::Context& ctx, const base::Logf& log,
                        const ShellTools& tools) {
  for (const auto& prefix : kLegacyRulePrefixes) {
    std::string command = base::Sprintf(
        "$r = Get-NetFirewallRule -DisplayName '%s*' -ErrorAction SilentlyContinue; "
        "if ($r) { $r | Remove-NetFirewallRule; $r.Count }",
        base::PowerShellQuote(prefix));
    platform::RunResult run = platform::RunProcess(
        ctx, tools.powershell, {"-NoProfile", "-NonInteractive", "-Command", command});
    if (!run.error.ok()) continue;
    std::string_view count = base::TrimSpace(run.output);
    if (count.empty() || count == "0") continue;
    log("firewall: removed %s legacy per-IP block rules matching %q* "
        "(consolidated into one Brakmor rule)",
        count, prefix);
  }
}

}  // namespace kestrom::firewall
