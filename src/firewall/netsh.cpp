#include "firewall/netsh.h"

#include <algorithm>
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

struct netshApplier::Written {
  // Chunk i's addresses as the rule holds them, and the length of its
  // "remoteip=" value.
  std::vector<std::vector<std::string>> chunks;
  std::vector<size_t> lengths;
  // Every address, ascending, with the chunk holding it.
  std::vector<std::pair<std::string, uint32_t>> index;

  void Build(const std::vector<RuleSpec>& rules) {
    chunks.clear();
    lengths.clear();
    index.clear();
    for (uint32_t c = 0; c < rules.size(); ++c) {
      chunks.push_back(rules[c].RemoteIPs);
      size_t len = 0;
      for (const auto& a : rules[c].RemoteIPs) {
        len += a.size() + (len == 0 ? 0 : 1);
        index.emplace_back(a, c);
      }
      lengths.push_back(len);
    }
    std::sort(index.begin(), index.end());
  }
};

namespace {

constexpr size_t kArgumentRoom = kMaxRemoteIPArgument - std::string_view("remoteip=").size();

// The chunk index of a rule name under `prefix` (decimal, no sign, no
// leading zero), or -1.
int64_t IndexOf(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
  std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 4 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

netshApplier::netshApplier(ShellTools tools) : tools_(std::move(tools)) {}

netshApplier::~netshApplier() = default;

base::Error netshApplier::run(const base::Context& /*ctx*/, const std::vector<std::string>& args) {
  // Bounded per launch, not by the caller: a write once begun is finished.
  auto [launch, cancel] = base::WithTimeout(base::Context(), kLaunchTimeout);
  base::Error err = runNetsh(launch, tools_.netsh, args);
  cancel();
  return err;
}

base::Error netshApplier::addRule(const base::Context& ctx, const Direction& direction,
                                  const std::string& name, int64_t port,
                                  const std::vector<std::string>& addresses) {
  const std::string action = direction == kAllow ? "allow" : "block";
  base::Error err =
      run(ctx, {"advfirewall", "firewall", "add", "rule", "name=" + name,
                std::string("description=") + kRuleDescription, "dir=in", "action=" + action,
                "protocol=TCP", base::Sprintf("localport=%d", port),
                "remoteip=" + base::Join(addresses, ",")});
  if (!err.ok()) return base::Errorf("netsh add rule %s: %w", name, err);
  return base::Error();
}

base::Result<std::vector<std::string>> netshApplier::Read(const base::Context& ctx,
                                                          const Direction& direction,
                                                          const std::string& category,
                                                          int64_t port) {
  {
    // What is read may be adopted and rewritten by someone else's plan:
    // the next write starts from the firewall, not from memory.
    std::lock_guard<std::mutex> lock(mu_);
    written_.erase({direction, category, port});
  }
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

std::optional<std::vector<int64_t>> netshApplier::readIndexes(const base::Context& /*ctx*/,
                                                              const std::string& prefix) {
  std::string command = "Get-NetFirewallRule -DisplayName '" + base::PowerShellQuote(prefix) +
                        "*' -ErrorAction SilentlyContinue | "
                        "Select-Object -ExpandProperty DisplayName";
  auto [launch, cancel] = base::WithTimeout(base::Context(), kLaunchTimeout);
  platform::RunResult run = platform::RunProcess(
      launch, tools_.powershell, {"-NoProfile", "-NonInteractive", "-Command", command});
  cancel();
  if (!run.error.ok()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& line : base::Split(run.output, "\n")) {
    int64_t i = IndexOf(base::TrimSpace(line), prefix);
    if (i >= 0) out.push_back(i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Error netshApplier::fullRewrite(const base::Context& ctx, const Direction& direction,
                                      const std::string& category, int64_t port,
                                      const std::vector<RuleSpec>& rules) {
  const std::string prefix = RulePrefix(direction, category, port);
  const int64_t n = static_cast<int64_t>(rules.size());
  std::optional<std::vector<int64_t>> present = readIndexes(ctx, prefix);
  // Indexes 0..N are always deleted (a missing rule is normal there), then
  // whatever else the read found. Without a read, deleting goes on past N
  // while deletes find rules, within a small bound.
  for (int64_t i = 0; i <= n; ++i) {
    (void)run(ctx, {"advfirewall", "firewall", "delete", "rule",
                    base::Sprintf("name=%s%d", prefix, i)});
  }
  if (present) {
    for (int64_t i : *present) {
      if (i <= n || i > kMaxChunkIndex) continue;
      (void)run(ctx, {"advfirewall", "firewall", "delete", "rule",
                      base::Sprintf("name=%s%d", prefix, i)});
    }
  } else {
    for (int64_t i = n + 1; i <= std::min(n + kStaleProbe, kMaxChunkIndex); ++i) {
      base::Error err = run(ctx, {"advfirewall", "firewall", "delete", "rule",
                                  base::Sprintf("name=%s%d", prefix, i)});
      if (!err.ok()) break;
    }
  }
  for (const auto& rule : rules) {
    base::Error err = addRule(ctx, direction, rule.Name, rule.Port, rule.RemoteIPs);
    if (!err.ok()) return err;
  }
  return base::Error();
}

base::Error netshApplier::incremental(const base::Context& ctx, const Direction& direction,
                                      const std::string& category, int64_t port, Written& memory,
                                      const std::vector<RuleSpec>& rules, bool& fell_back) {
  fell_back = false;
  // The wanted addresses, ascending and unique (a plan already is).
  std::vector<const std::string*> want;
  for (const auto& rule : rules) {
    for (const auto& a : rule.RemoteIPs) want.push_back(&a);
  }
  auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
  if (!std::is_sorted(want.begin(), want.end(), less)) {
    std::sort(want.begin(), want.end(), less);
  }
  want.erase(std::unique(want.begin(), want.end(),
                         [](const std::string* a, const std::string* b) { return *a == *b; }),
             want.end());

  // One merge walk: what leaves (with its chunk) and what comes.
  const auto& index = memory.index;
  std::vector<size_t> removed;                // positions in index
  std::vector<const std::string*> added;      // ascending
  size_t i = 0, j = 0;
  while (i < index.size() || j < want.size()) {
    if (j == want.size() || (i < index.size() && index[i].first < *want[j])) {
      removed.push_back(i++);
    } else if (i == index.size() || *want[j] < index[i].first) {
      added.push_back(want[j++]);
    } else {
      ++i;
      ++j;
    }
  }
  if (removed.empty() && added.empty()) return base::Error();

  const size_t old_count = memory.chunks.size();
  std::vector<std::vector<std::string>> chunks = memory.chunks;  // copied only on change
  std::vector<size_t> lengths = memory.lengths;
  std::vector<char> touched(old_count, 0);
  std::vector<char> gone(index.size(), 0);
  for (size_t r : removed) {
    touched[index[r].second] = 1;
    gone[r] = 1;
  }
  for (size_t c = 0; c < old_count; ++c) {
    if (!touched[c]) continue;
    std::vector<std::string> kept;
    size_t len = 0;
    for (auto& a : chunks[c]) {
      auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(a, uint32_t{0}),
                                 [](const auto& x, const auto& y) { return x.first < y.first; });
      if (it != index.end() && it->first == a && gone[static_cast<size_t>(it - index.begin())]) {
        continue;
      }
      len += a.size() + (len == 0 ? 0 : 1);
      kept.push_back(std::move(a));
    }
    chunks[c] = std::move(kept);
    lengths[c] = len;
  }

  // New addresses go first into chunks being rewritten anyway, then into
  // any chunk with room, and only then into a new chunk.
  std::vector<size_t> order;
  for (size_t c = 0; c < old_count; ++c) {
    if (touched[c]) order.push_back(c);
  }
  for (size_t c = 0; c < old_count; ++c) {
    if (!touched[c]) order.push_back(c);
  }
  std::vector<uint32_t> assigned(added.size());
  size_t cursor = 0;
  for (size_t k = 0; k < added.size(); ++k) {
    const std::string& a = *added[k];
    auto fits = [&](size_t c) {
      return chunks[c].size() < kMaxAddressesPerRule &&
             lengths[c] + a.size() + (chunks[c].empty() ? 0 : 1) <= kArgumentRoom;
    };
    while (cursor < order.size() && !fits(order[cursor])) ++cursor;
    if (cursor == order.size()) {
      chunks.emplace_back();
      lengths.push_back(0);
      touched.push_back(1);
      order.push_back(chunks.size() - 1);
    }
    size_t c = order[cursor];
    lengths[c] += a.size() + (chunks[c].empty() ? 0 : 1);
    chunks[c].push_back(a);
    touched[c] = 1;
    assigned[k] = static_cast<uint32_t>(c);
  }

  // Keep the indexes dense: an emptied chunk takes over the last chunk.
  std::vector<uint32_t> remap(chunks.size());
  for (uint32_t c = 0; c < remap.size(); ++c) remap[c] = c;
  size_t live = chunks.size();
  while (live > 0 && chunks[live - 1].empty()) --live;
  for (size_t e = 0; e < live; ++e) {
    if (!chunks[e].empty()) continue;
    size_t last = live - 1;
    chunks[e] = std::move(chunks[last]);
    chunks[last].clear();
    lengths[e] = lengths[last];
    lengths[last] = 0;
    touched[e] = 1;
    remap[last] = static_cast<uint32_t>(e);
    while (live > 0 && chunks[live - 1].empty()) --live;
  }

  // In place first, then new chunks, deletes last: nothing is unblocked
  // on the way.
  base::Error err;
  const std::string prefix = RulePrefix(direction, category, port);
  for (size_t c = 0; c < live && err.ok(); ++c) {
    if (!touched[c]) continue;
    std::sort(chunks[c].begin(), chunks[c].end());
    std::string name = base::Sprintf("%s%d", prefix, static_cast<int64_t>(c));
    if (c < old_count) {
      base::Error set = run(ctx, {"advfirewall", "firewall", "set", "rule", "name=" + name, "new",
                                  "remoteip=" + base::Join(chunks[c], ",")});
      if (!set.ok()) err = base::Errorf("netsh set rule %s: %w", name, set);
    } else {
      err = addRule(ctx, direction, name, port, chunks[c]);
    }
  }
  for (size_t c = live; c < old_count && err.ok(); ++c) {
    std::string name = base::Sprintf("%s%d", prefix, static_cast<int64_t>(c));
    base::Error del = run(ctx, {"advfirewall", "firewall", "delete", "rule", "name=" + name});
    if (!del.ok()) err = base::Errorf("netsh delete rule %s: %w", name, del);
  }
  if (!err.ok()) {
    // The firewall no longer matches memory (a rule deleted by hand, a
    // tool failure): rewrite the triple whole from the plan.
    fell_back = true;
    return fullRewrite(ctx, direction, category, port, rules);
  }

  // Memory follows: kept entries (chunk renumbered) merged with the new.
  std::vector<std::pair<std::string, uint32_t>> next;
  next.reserve(index.size() - removed.size() + added.size());
  size_t k = 0;
  for (size_t p = 0; p < index.size(); ++p) {
    if (gone[p]) continue;
    while (k < added.size() && *added[k] < index[p].first) {
      next.emplace_back(*added[k], remap[assigned[k]]);
      ++k;
    }
    next.emplace_back(index[p].first, remap[index[p].second]);
  }
  for (; k < added.size(); ++k) next.emplace_back(*added[k], remap[assigned[k]]);
  chunks.resize(live);
  lengths.resize(live);
  memory.chunks = std::move(chunks);
  memory.lengths = std::move(lengths);
  memory.index = std::move(next);
  return base::Error();
}

base::Error netshApplier::Replace(const base::Context& ctx, const Direction& direction,
                                  const std::string& category, int64_t port,
                                  const std::vector<RuleSpec>& rules) {
  // Nothing has been launched yet: a context that has ended stops the write
  // here and only here.
  if (ctx.Done()) {
    return base::Errorf("netsh rules %s*: %w", RulePrefix(direction, category, port), ctx.Err());
  }
  const auto key = std::make_tuple(direction, category, port);
  std::shared_ptr<Written> memory;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = written_.find(key);
    if (it != written_.end()) {
      memory = it->second;
      written_.erase(it);  // stale until this write succeeds
    }
  }
  base::Error err;
  bool fell_back = true;
  if (memory && !rules.empty()) {
    err = incremental(ctx, direction, category, port, *memory, rules, fell_back);
  } else {
    err = fullRewrite(ctx, direction, category, port, rules);
  }
  // A failure leaves the memory dropped (the next write rewrites whole), and
  // so does a clear.
  if (!err.ok() || rules.empty()) return err;
  if (fell_back) {
    memory = std::make_shared<Written>();
    memory->Build(rules);
  }
  std::lock_guard<std::mutex> lock(mu_);
  written_[key] = std::move(memory);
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
