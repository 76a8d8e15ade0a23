#include "firewall/netsh.h"

#include <algorithm>
#include <optional>

#include "base/netip.h"
#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"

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

platform::RunResult ShellTools::Run(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) const {
  if (launch) return launch(ctx, program, args);
  // Standard output is the tools' data; what they print on standard error
  // (PowerShell's warnings and progress text) must never be parsed as such.
  return platform::RunProcess(ctx, program, args, {.separate_error_output = true});
}

base::Error runNetsh(const base::Context& ctx, const ShellTools& tools,
                     const std::vector<std::string>& args) {
  platform::RunResult run = tools.Run(ctx, tools.netsh, args);
  if (run.error.ok()) return base::Error();
  std::string text(base::TrimSpace(run.output));
  std::string_view more = base::TrimSpace(run.error_output);
  if (!more.empty()) text += (text.empty() ? "" : " ") + std::string(more);
  return base::Errorf("%w: %s", run.error, text);
}

base::Error runNetsh(const base::Context& ctx, const std::string& netsh,
                     const std::vector<std::string>& args) {
  return runNetsh(ctx, ShellTools{netsh, "", {}}, args);
}

std::string ReadRulesCommand(const std::string& prefix) {
  return "Get-NetFirewallRule -DisplayName '" + base::PowerShellQuote(prefix) +
         "*' -ErrorAction SilentlyContinue | ForEach-Object { $n = $_.DisplayName; "
         "$a = @(($_ | Get-NetFirewallAddressFilter).RemoteAddress); "
         "if ($a.Count -eq 0) { $a = @('Any') }; foreach ($x in $a) { $n + [char]9 + $x } }";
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

void chunkMemory::Build(const std::vector<PlannedRule>& rules) {
  absent.clear();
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

std::optional<std::map<int64_t, std::vector<std::string>>> parseRuleListing(
    std::string_view output, std::string_view prefix) {
  std::map<int64_t, std::vector<std::string>> out;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) continue;
    size_t tab = line.find('\t');
    // Every line the command prints holds a name and a tab: one without is
    // a line broken in two (a console that wraps) or text that is not the
    // listing, and the listing can no longer be trusted to be whole.
    if (tab == std::string_view::npos) return std::nullopt;
    std::string_view name = base::TrimSpace(line.substr(0, tab));
    int64_t i = IndexOf(name, prefix);
    if (i < 0 || i > kMaxChunkIndex) continue;
    std::vector<std::string>& chunk = out[i];
    std::string list(line.substr(tab + 1));
    for (char& c : list) {
      if (c == ',') c = '\n';
    }
    for (auto& a : parseRemoteAddresses(list)) chunk.push_back(std::move(a));
  }
  for (auto& [i, chunk] : out) {
    std::sort(chunk.begin(), chunk.end());
    chunk.erase(std::unique(chunk.begin(), chunk.end()), chunk.end());
  }
  return out;
}

void chunkMemory::FromListing(const std::map<int64_t, std::vector<std::string>>& listing) {
  chunks.clear();
  lengths.clear();
  index.clear();
  absent.clear();
  const size_t n = listing.empty() ? 0 : static_cast<size_t>(listing.rbegin()->first) + 1;
  chunks.resize(n);
  lengths.assign(n, 0);
  absent.assign(n, 1);
  for (const auto& [i, addresses] : listing) {
    const auto c = static_cast<uint32_t>(i);
    absent[c] = 0;
    chunks[c] = addresses;
    size_t len = 0;
    for (const auto& a : addresses) {
      len += a.size() + (len == 0 ? 0 : 1);
      index.emplace_back(a, c);
    }
    lengths[c] = len;
  }
  std::sort(index.begin(), index.end());
}

netshApplier::netshApplier(ShellTools tools) : tools_(std::move(tools)) {}

netshApplier::~netshApplier() = default;

std::chrono::milliseconds netshApplier::launchTimeout() const {
  if (tools_.launch_timeout.count() > 0) return tools_.launch_timeout;
  return kLaunchTimeout;
}

base::Error netshApplier::run(const base::Context& /*ctx*/, const std::vector<std::string>& args) {
  // Bounded per launch, not by the caller: a write once begun is finished.
  auto [launch, cancel] = base::WithTimeout(base::Context(), launchTimeout());
  base::Error err = runNetsh(launch, tools_, args);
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
  const std::string prefix = RulePrefix(direction, category, port);
  std::string command = "Get-NetFirewallRule -DisplayName '" + base::PowerShellQuote(prefix) +
                        "*' -ErrorAction SilentlyContinue | "
                        "Get-NetFirewallAddressFilter | Select-Object -ExpandProperty RemoteAddress";
  auto [bounded, cancel] = base::WithTimeout(ctx, launchTimeout());
  platform::RunResult run =
      tools_.Run(bounded, tools_.powershell, {"-NoProfile", "-NonInteractive", "-Command", command});
  cancel();
  // A failed read is not a firewall without such rules: what it would have
  // found must not be taken for nothing.
  if (!run.error.ok()) {
    return base::Errorf("firewall rules %s* could not be read: %w", prefix, run.error);
  }
  return parseRemoteAddresses(run.output);
}

void netshApplier::Forget(const Direction& direction, const std::string& category, int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  written_.erase({direction, category, port});
}

std::optional<netshApplier::Written> netshApplier::readBack(const std::string& prefix) {
  auto [launch, cancel] = base::WithTimeout(base::Context(), launchTimeout());
  platform::RunResult run = tools_.Run(
      launch, tools_.powershell, {"-NoProfile", "-NonInteractive", "-Command", ReadRulesCommand(prefix)});
  cancel();
  if (!run.error.ok()) return std::nullopt;
  auto listing = parseRuleListing(run.output, prefix);
  if (!listing) return std::nullopt;
  Written memory;
  memory.FromListing(*listing);
  return memory;
}

base::Error netshApplier::blindWrite(const base::Context& ctx, const Direction& direction,
                                     const std::string& category, int64_t port,
                                     const std::vector<PlannedRule>& rules, bool& whole) {
  whole = true;
  const std::string prefix = RulePrefix(direction, category, port);
  const int64_t n = static_cast<int64_t>(rules.size());
  if (n > kMaxChunkIndex + 1 - kSpareBase) {
    return base::Errorf("firewall rules %s*: %d chunks cannot be written without a read",
                        prefix, n);
  }
  auto name = [&](int64_t i) { return base::Sprintf("%s%d", prefix, i); };
  auto del = [&](int64_t i) {
    return run(ctx, {"advfirewall", "firewall", "delete", "rule", "name=" + name(i)});
  };
  // A rule written under a name that may already be taken (an earlier
  // write cut short): an add, and when the name is taken, a set of it.
  auto put = [&](int64_t i, const PlannedRule& rule) {
    base::Error err = addRule(ctx, direction, name(i), rule.Port, rule.RemoteIPs);
    if (err.ok()) return err;
    base::Error set = run(ctx, {"advfirewall", "firewall", "set", "rule", "name=" + name(i), "new",
                                "remoteip=" + base::Join(rule.RemoteIPs, ",")});
    return set.ok() ? set : err;
  };
  // 1. The whole plan under spare names: from here on every address of the
  //    plan is blocked, whatever the old rules held.
  for (int64_t i = 0; i < n; ++i) {
    if (base::Error err = put(kSpareBase + i, rules[static_cast<size_t>(i)]); !err.ok()) {
      whole = false;
      return err;
    }
  }
  // 2. What a read would have found: the chunks of the plan's indexes
  //    (whether they exist or not), then past the plan while deletes find
  //    rules, within a small bound (a netsh that reports success for
  //    everything, as Wine's does, still ends).
  for (int64_t i = 0; i < n; ++i) (void)del(i);
  for (int64_t i = n; i <= std::min(n + kStaleProbe - 1, kSpareBase - 1); ++i) {
    if (!del(i).ok()) break;
  }
  // 3. The plan under its own names.
  for (int64_t i = 0; i < n; ++i) {
    if (base::Error err = put(i, rules[static_cast<size_t>(i)]); !err.ok()) {
      whole = false;
      return err;
    }
  }
  // 4. The spare rules, and any an earlier write left past them. One that
  //    stays only blocks more than the plan; the next read finds it.
  for (int64_t i = 0; i < n; ++i) {
    if (!del(kSpareBase + i).ok()) whole = false;
  }
  for (int64_t i = kSpareBase + n; i <= std::min(kSpareBase + n + kStaleProbe - 1, kMaxChunkIndex);
       ++i) {
    if (!del(i).ok()) break;
  }
  return base::Error();
}

chunkUpdate planChunkUpdate(const chunkMemory& memory, const std::vector<PlannedRule>& rules) {
  chunkUpdate up;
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
  std::vector<const std::string*> added;  // ascending
  size_t i = 0, j = 0;
  while (i < index.size() || j < want.size()) {
    if (j == want.size() || (i < index.size() && index[i].first < *want[j])) {
      up.removed.push_back(i++);
    } else if (i == index.size() || *want[j] < index[i].first) {
      added.push_back(want[j++]);
    } else {
      ++i;
      ++j;
    }
  }
  if (up.removed.empty() && added.empty()) return up;

  const size_t old_count = memory.chunks.size();
  std::vector<char> touched(old_count, 0);
  std::vector<std::vector<size_t>> leaving(old_count);  // by chunk: positions in index
  for (size_t r : up.removed) {
    touched[index[r].second] = 1;
    leaving[index[r].second].push_back(r);
  }
  // The chunks that change get their new contents; the others stay where
  // they are (only their sizes are needed).
  std::map<size_t, std::vector<std::string>>& contents = up.contents;
  up.lengths = memory.lengths;
  std::vector<size_t> counts(old_count);
  for (size_t c = 0; c < old_count; ++c) counts[c] = memory.chunks[c].size();
  for (size_t c = 0; c < old_count; ++c) {
    if (!touched[c]) continue;
    // A chunk's addresses are kept ascending, and so are those leaving it
    // (index order): one merge walk.
    std::vector<std::string> kept;
    size_t len = 0, next_leaving = 0;
    const std::vector<size_t>& out = leaving[c];
    for (const auto& a : memory.chunks[c]) {
      while (next_leaving < out.size() && index[out[next_leaving]].first < a) ++next_leaving;
      if (next_leaving < out.size() && index[out[next_leaving]].first == a) continue;
      len += a.size() + (len == 0 ? 0 : 1);
      kept.push_back(a);
    }
    counts[c] = kept.size();
    up.lengths[c] = len;
    contents[c] = std::move(kept);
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
  std::vector<size_t>& lengths = up.lengths;
  size_t cursor = 0;
  for (const std::string* added_one : added) {
    const std::string& a = *added_one;
    auto fits = [&](size_t c) {
      return counts[c] < kMaxAddressesPerRule &&
             lengths[c] + a.size() + (counts[c] == 0 ? 0 : 1) <= kArgumentRoom;
    };
    while (cursor < order.size() && !fits(order[cursor])) ++cursor;
    if (cursor == order.size()) {
      counts.push_back(0);
      lengths.push_back(0);
      touched.push_back(1);
      order.push_back(counts.size() - 1);
    }
    size_t c = order[cursor];
    if (!touched[c] || contents.count(c) == 0) {
      // First change to an untouched chunk: start from its addresses.
      contents[c] = c < old_count ? memory.chunks[c] : std::vector<std::string>{};
      touched[c] = 1;
    }
    lengths[c] += a.size() + (counts[c] == 0 ? 0 : 1);
    ++counts[c];
    contents[c].push_back(a);
    up.added.emplace_back(a, static_cast<uint32_t>(c));
  }

  // Keep the indexes dense: an emptied chunk takes over the last chunk.
  up.remap.resize(counts.size());
  for (uint32_t c = 0; c < up.remap.size(); ++c) up.remap[c] = c;
  size_t live = counts.size();
  while (live > 0 && counts[live - 1] == 0) --live;
  for (size_t e = 0; e < live; ++e) {
    if (counts[e] != 0) continue;
    size_t last = live - 1;
    auto moved = contents.find(last);
    contents[e] = moved != contents.end() ? std::move(moved->second) : memory.chunks[last];
    if (moved != contents.end()) contents.erase(last);
    counts[e] = counts[last];
    counts[last] = 0;
    lengths[e] = lengths[last];
    lengths[last] = 0;
    touched[e] = 1;
    up.remap[last] = static_cast<uint32_t>(e);
    while (live > 0 && counts[live - 1] == 0) --live;
  }
  for (auto it = contents.begin(); it != contents.end();) {
    if (it->first >= live) {
      it = contents.erase(it);
      continue;
    }
    std::sort(it->second.begin(), it->second.end());
    (it->first < old_count ? up.set : up.add).push_back(it->first);
    ++it;
  }
  for (size_t c = live; c < old_count; ++c) up.del.push_back(c);
  lengths.resize(live);
  return up;
}

void commitChunkUpdate(chunkMemory& memory, chunkUpdate&& up) {
  if (up.none()) return;
  const size_t live = up.lengths.size();
  memory.chunks.resize(std::max(memory.chunks.size(), live));
  for (auto& [c, list] : up.contents) memory.chunks[c] = std::move(list);
  memory.chunks.resize(live);
  memory.lengths = std::move(up.lengths);
  // Every chunk below the count was written (a gap is filled by an add).
  memory.absent.clear();
  // The index: kept entries (chunk renumbered) merged with the new ones,
  // both ascending.
  std::vector<char> gone(memory.index.size(), 0);
  for (size_t r : up.removed) gone[r] = 1;
  std::vector<std::pair<std::string, uint32_t>> next;
  next.reserve(memory.index.size() - up.removed.size() + up.added.size());
  size_t k = 0;
  for (size_t p = 0; p < memory.index.size(); ++p) {
    if (gone[p]) continue;
    auto& entry = memory.index[p];
    while (k < up.added.size() && up.added[k].first < entry.first) {
      next.emplace_back(std::move(up.added[k].first), up.remap[up.added[k].second]);
      ++k;
    }
    next.emplace_back(std::move(entry.first), up.remap[entry.second]);
  }
  for (; k < up.added.size(); ++k) {
    next.emplace_back(std::move(up.added[k].first), up.remap[up.added[k].second]);
  }
  memory.index = std::move(next);
}

base::Error netshApplier::incremental(const base::Context& ctx, const Direction& direction,
                                      const std::string& category, int64_t port, Written& memory,
                                      const std::vector<PlannedRule>& rules) {
  chunkUpdate up = planChunkUpdate(memory, rules);
  if (up.none()) return base::Error();
  auto& contents = up.contents;
  // In place first, then new chunks, deletes last: a chunk only loses
  // addresses the list no longer wants, and a chunk is deleted only once
  // what it held that is still wanted sits in another one.
  const std::string prefix = RulePrefix(direction, category, port);
  for (size_t c : up.set) {
    std::string name = base::Sprintf("%s%d", prefix, static_cast<int64_t>(c));
    if (memory.Absent(c)) {
      base::Error err = addRule(ctx, direction, name, port, contents[c]);
      if (!err.ok()) return err;
      continue;
    }
    base::Error set = run(ctx, {"advfirewall", "firewall", "set", "rule", "name=" + name, "new",
                                "remoteip=" + base::Join(contents[c], ",")});
    if (!set.ok()) return base::Errorf("netsh set rule %s: %w", name, set);
  }
  for (size_t c : up.add) {
    base::Error err = addRule(ctx, direction, base::Sprintf("%s%d", prefix, static_cast<int64_t>(c)),
                              port, contents[c]);
    if (!err.ok()) return err;
  }
  for (size_t c : up.del) {
    if (memory.Absent(c)) continue;
    std::string name = base::Sprintf("%s%d", prefix, static_cast<int64_t>(c));
    base::Error del = run(ctx, {"advfirewall", "firewall", "delete", "rule", "name=" + name});
    if (!del.ok()) return base::Errorf("netsh delete rule %s: %w", name, del);
  }
  commitChunkUpdate(memory, std::move(up));
  return base::Error();
}

base::Error netshApplier::Replace(const base::Context& ctx, const Direction& direction,
                                  const std::string& category, int64_t port,
                                  const RuleAddresses& addresses) {
  return ReplaceRules(ctx, direction, category, port,
                      addresses.typed
                          ? PlanRangeRules(direction, category, port, addresses.nets)
                          : PlanRules(direction, category, port, addresses.texts));
}

base::Error netshApplier::ReplaceRules(const base::Context& ctx, const Direction& direction,
                                       const std::string& category, int64_t port,
                                       const std::vector<PlannedRule>& rules) {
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
  if (memory) {
    err = incremental(ctx, direction, category, port, *memory, rules);
    // The firewall no longer matches memory (a rule deleted by hand, a tool
    // failure half-way): converge again from what is there.
    if (!err.ok()) memory.reset();
  }
  if (!memory) {
    std::optional<Written> read = readBack(RulePrefix(direction, category, port));
    int64_t failed_reads = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed_reads = read ? 0 : ++failed_reads_[key];
      if (read) failed_reads_.erase(key);
    }
    if (read) {
      memory = std::make_shared<Written>(std::move(*read));
      err = incremental(ctx, direction, category, port, *memory, rules);
    } else if (failed_reads < kBlindAfterFailedReads) {
      // Most likely a passing fault: the write fails and is retried.
      return base::Errorf("firewall rules %s* could not be read",
                          RulePrefix(direction, category, port));
    } else {
      bool whole = false;
      err = blindWrite(ctx, direction, category, port, rules, whole);
      if (err.ok() && whole) {
        memory = std::make_shared<Written>();
        memory->Build(rules);
      } else if (err.ok()) {
        // A spare rule may have stayed: the next write reads first.
        return base::Error();
      }
    }
  }
  // A failure leaves the memory dropped: the next write reads back first.
  if (!err.ok()) return err;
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
    platform::RunResult run =
        tools.Run(ctx, tools.powershell, {"-NoProfile", "-NonInteractive", "-Command", command});
    if (!run.error.ok()) continue;
    std::string_view count = base::TrimSpace(run.output);
    if (count.empty() || count == "0") continue;
    log("firewall: removed %s legacy per-IP block rules matching %q* "
        "(consolidated into one Brakmor rule)",
        count, prefix);
  }
}

}  // namespace kestrom::firewall
