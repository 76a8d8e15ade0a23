#include "firewall/com.h"

#include <utility>
#include <vector>

#include "base/util.h"

namespace kestrom::firewall {

platform::FirewallRule ChunkRule(const Direction& direction, const std::string& name, int64_t port,
                                 const std::vector<std::string>& addresses) {
  platform::FirewallRule rule;
  rule.name = name;
  rule.description = kRuleDescription;
  rule.inbound = true;
  rule.block = direction != kAllow;
  rule.protocol = 6;
  rule.local_ports = base::Sprintf("%d", port);
  rule.remote_addresses = base::Join(addresses, ",");
  rule.enabled = true;
  return rule;
}

std::map<int64_t, std::vector<std::string>> ChunkListing(
    const std::vector<platform::FirewallRule>& rules, const std::string& prefix) {
  // The same reading as the shell applier's listing, so both back ends
  // see one rule set the same way.
  std::string listing;
  for (const auto& r : rules) {
    if (r.name.find_first_of("\t\r\n") != std::string::npos ||
        r.remote_addresses.find_first_of("\r\n") != std::string::npos) {
      continue;  // not a name of ours
    }
    // "*" is how the firewall shows "any address": nothing the agent
    // wrote, and a chunk holding it is rewritten with the list.
    listing += r.name + "\t" + (base::TrimSpace(r.remote_addresses) == "*" ? "" : r.remote_addresses) +
               "\n";
  }
  // Every line made here holds its name and a tab, so the listing is whole.
  return parseRuleListing(listing, prefix).value_or(std::map<int64_t, std::vector<std::string>>{});
}

comApplier::comApplier(RulesOpener open) : open_(std::move(open)) {}

comApplier::~comApplier() = default;

base::Result<std::unique_ptr<platform::FirewallRules>> comApplier::open() {
  return open_ ? open_() : platform::OpenFirewallRules();
}

void comApplier::Forget(const Direction& direction, const std::string& category, int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  written_.erase({direction, category, port});
}

base::Result<std::vector<std::string>> comApplier::Read(const base::Context& ctx,
                                                        const Direction& direction,
                                                        const std::string& category,
                                                        int64_t port) {
  Forget(direction, category, port);
  if (ctx.Done()) return ctx.Err();
  auto session = open();
  if (!session.ok()) return session.error();
  const std::string prefix = RulePrefix(direction, category, port);
  auto rules = session.value()->List(prefix);
  if (!rules.ok()) return rules.error();
  std::vector<std::string> out;
  for (const auto& r : rules.value()) {
    std::map<int64_t, std::vector<std::string>> one = ChunkListing({r}, prefix);
    for (auto& [i, addresses] : one) {
      for (auto& a : addresses) out.push_back(std::move(a));
    }
  }
  return out;
}

base::Error comApplier::write(platform::FirewallRules& rules, const Direction& direction,
                              int64_t port, const std::string& prefix, chunkMemory& memory,
                              const std::vector<PlannedRule>& plan) {
  chunkUpdate up = planChunkUpdate(memory, plan);
  if (up.none()) return base::Error();
  auto name = [&](size_t c) { return base::Sprintf("%s%d", prefix, static_cast<int64_t>(c)); };
  // In place first, then new chunks, removals last (as the shell applier):
  // a chunk only loses addresses the list no longer wants.
  for (size_t c : up.set) {
    if (memory.Absent(c)) {
      base::Error err = rules.Add(ChunkRule(direction, name(c), port, up.contents[c]));
      if (!err.ok()) return err;
      continue;
    }
    base::Error err = rules.SetRemoteAddresses(name(c), base::Join(up.contents[c], ","));
    if (!err.ok()) return err;
  }
  for (size_t c : up.add) {
    base::Error err = rules.Add(ChunkRule(direction, name(c), port, up.contents[c]));
    if (!err.ok()) return err;
  }
  for (size_t c : up.del) {
    if (memory.Absent(c)) continue;
    base::Error err = rules.Remove(name(c));
    if (!err.ok()) return err;
  }
  commitChunkUpdate(memory, std::move(up));
  return base::Error();
}

base::Error comApplier::Replace(const base::Context& ctx, const Direction& direction,
                                const std::string& category, int64_t port,
                                const RuleAddresses& addresses) {
  const std::string prefix = RulePrefix(direction, category, port);
  if (ctx.Done()) return base::Errorf("firewall com: rules %s*: %w", prefix, ctx.Err());
  const std::vector<PlannedRule> plan = addresses.typed
                                         ? PlanRangeRules(direction, category, port, addresses.nets)
                                         : PlanRules(direction, category, port, addresses.texts);
  const auto key = std::make_tuple(direction, category, port);
  std::shared_ptr<chunkMemory> memory;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = written_.find(key);
    if (it != written_.end()) {
      memory = it->second;
      written_.erase(it);  // stale until this write succeeds
    }
  }
  auto session = open();
  if (!session.ok()) return session.error();
  platform::FirewallRules& rules = *session.value();
  base::Error err;
  if (memory) {
    err = write(rules, direction, port, prefix, *memory, plan);
    // The rules no longer match memory (a rule removed by hand, a failure
    // half-way): converge again from what is there, at once.
    if (!err.ok()) memory.reset();
  }
  if (!memory) {
    auto listed = rules.List(prefix);
    if (!listed.ok()) return listed.error();
    memory = std::make_shared<chunkMemory>();
    memory->FromListing(ChunkListing(listed.value(), prefix));
    err = write(rules, direction, port, prefix, *memory, plan);
  }
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  written_[key] = std::move(memory);
  return base::Error();
}

bool ComUnusable(const base::Error& err) {
  switch (platform::FirewallComCode(err)) {
    case platform::kComAccessDenied:
    case platform::kComClassNotRegistered:
    case platform::kComServiceNotActive:
    case platform::kComServiceDisabled:
    case platform::kComRpcUnavailable:
    case platform::kComEndpointMissing:
      return true;
    default:
      return false;
  }
}

fallbackApplier::fallbackApplier(std::shared_ptr<Applier> primary,
                                 std::shared_ptr<Applier> fallback, base::Logf log,
                                 FallbackHook hook)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      log_(std::move(log)),
      hook_(std::move(hook)) {}

void fallbackApplier::SetRetryInterval(std::chrono::milliseconds every) {
  std::lock_guard<std::mutex> lock(mu_);
  retry_every_ = every;
}

bool fallbackApplier::OnFallback(const Direction& direction, const std::string& category,
                                 int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = states_.find({direction, category, port});
  return it != states_.end() && it->second.on_fallback;
}

bool fallbackApplier::usePrimary(const std::tuple<std::string, std::string, int64_t>& key) {
  std::lock_guard<std::mutex> lock(mu_);
  const state& s = states_[key];
  return !s.on_fallback || std::chrono::steady_clock::now() >= s.retry_at;
}

bool fallbackApplier::primaryFailed(const std::tuple<std::string, std::string, int64_t>& key,
                                    const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  state& s = states_[key];
  ++s.failures;
  if (s.on_fallback) {
    s.retry_at = std::chrono::steady_clock::now() + retry_every_;
    return false;
  }
  if (!ComUnusable(err) && s.failures < kFailuresBeforeFallback) return false;
  s.on_fallback = true;
  s.retry_at = std::chrono::steady_clock::now() + retry_every_;
  return true;
}

void fallbackApplier::notify(const Direction& direction, const std::string& category,
                             int64_t port, bool to_fallback, const base::Error& cause) {
  const std::string prefix = RulePrefix(direction, category, port);
  {
    if (to_fallback) {
      log_("firewall: COM writes of %s* failed (%v); writing them through netsh and PowerShell "
           "until COM works again",
           prefix, cause);
    } else {
      log_("firewall: COM writes of %s* work again", prefix);
    }
  }
  if (hook_) hook_(FallbackNotice{direction, category, port, to_fallback, cause});
}

base::Result<std::vector<std::string>> fallbackApplier::Read(const base::Context& ctx,
                                                             const Direction& direction,
                                                             const std::string& category,
                                                             int64_t port) {
  const auto key = std::make_tuple(direction, category, port);
  if (usePrimary(key)) {
    auto read = primary_->Read(ctx, direction, category, port);
    if (read.ok()) return read;
    if (primaryFailed(key, read.error())) notify(direction, category, port, true, read.error());
  }
  return fallback_->Read(ctx, direction, category, port);
}

base::Error fallbackApplier::Replace(const base::Context& ctx, const Direction& direction,
                                     const std::string& category, int64_t port,
                                     const RuleAddresses& addresses) {
  const auto key = std::make_tuple(direction, category, port);
  if (!usePrimary(key)) return fallback_->Replace(ctx, direction, category, port, addresses);
  base::Error err = primary_->Replace(ctx, direction, category, port, addresses);
  if (err.ok()) {
    bool back = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      state& s = states_[key];
      back = s.on_fallback;
      s = state{};
    }
    if (back) {
      fallback_->Forget(direction, category, port);
      notify(direction, category, port, false, base::Error());
    }
    return err;
  }
  if (ctx.Done()) return err;  // nothing was written: not the primary's fault
  bool was_on_fallback = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_on_fallback = states_[key].on_fallback;
  }
  const bool moved = primaryFailed(key, err);
  if (!moved && !was_on_fallback) return err;  // retried by the manager
  // The primary may have changed some rules before it failed: both back
  // ends start again from the rules as they are.
  primary_->Forget(direction, category, port);
  fallback_->Forget(direction, category, port);
  if (moved) notify(direction, category, port, true, err);
  return fallback_->Replace(ctx, direction, category, port, addresses);
}

void fallbackApplier::Forget(const Direction& direction, const std::string& category,
                             int64_t port) {
  primary_->Forget(direction, category, port);
  fallback_->Forget(direction, category, port);
}

std::shared_ptr<Applier> SystemApplier(base::Logf log, FallbackHook hook) {
  return std::make_shared<fallbackApplier>(std::make_shared<comApplier>(),
                                           std::make_shared<netshApplier>(), std::move(log),
                                           std::move(hook));
}

comFiltersNote::comFiltersNote(RulesOpener open) : open_(std::move(open)) {}

base::Result<std::unique_ptr<platform::FirewallRules>> comFiltersNote::open() {
  return open_ ? open_() : platform::OpenFirewallRules();
}

platform::FirewallRule comFiltersNote::NoteRule(const std::string& name,
                                                const std::string& description) {
  platform::FirewallRule rule;
  rule.name = name;
  rule.description = description;
  rule.inbound = true;
  rule.block = true;
  rule.protocol = 6;
  rule.remote_addresses.assign(1, '*');  // any address
  rule.enabled = false;
  return rule;
}

namespace {

// Only rules of exactly `name` (List matches a prefix).
std::vector<platform::FirewallRule> Named(std::vector<platform::FirewallRule> rules,
                                          const std::string& name) {
  std::erase_if(rules, [&](const platform::FirewallRule& r) { return r.name != name; });
  return rules;
}

base::Error RemoveAll(platform::FirewallRules& rules, const std::string& name, size_t count) {
  // Remove takes away the first rule of the name: once per rule found.
  for (size_t i = 0; i < count; ++i) {
    if (base::Error err = rules.Remove(name); !err.ok()) return err;
  }
  return base::Error();
}

}  // namespace

base::Error comFiltersNote::Show(const std::string& name, const std::string& description) {
  auto session = open();
  if (!session.ok()) return session.error();
  auto listed = (*session)->List(name);
  if (!listed.ok()) return listed.error();
  const std::vector<platform::FirewallRule> found = Named(std::move(*listed), name);
  const platform::FirewallRule want = NoteRule(name, description);
  // Windows reports unset ports and addresses as "*": what matters is that
  // the rule is disabled, says what it says and could only ever block.
  if (found.size() == 1 && !found[0].enabled && found[0].description == want.description &&
      found[0].inbound && found[0].block) {
    return base::Error();
  }
  if (base::Error err = RemoveAll(**session, name, found.size()); !err.ok()) return err;
  return (*session)->Add(want);
}

base::Error comFiltersNote::Hide(const std::string& name) {
  auto session = open();
  if (!session.ok()) return session.error();
  auto listed = (*session)->List(name);
  if (!listed.ok()) return listed.error();
  return RemoveAll(**session, name, Named(std::move(*listed), name).size());
}

}  // namespace kestrom::firewall
