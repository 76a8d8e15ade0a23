#include "lockout/lockout.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "base/util.h"
#include "lockout/casefold.h"

namespace kestrom::lockout {

namespace {

// Decimal integer with an optional sign and nothing else; nullopt on
// anything else or on overflow.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits never overflow
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

Policy parseNetAccounts(std::string_view text) {
  Policy p;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    std::string lower = base::ToLowerASCII(line);
    std::vector<std::string> words = base::Fields(line);
    if (words.empty()) continue;
    std::optional<int64_t> value = ParseDecimal(words.back());
    int64_t* field = nullptr;
    if (base::HasPrefix(lower, "lockout threshold")) {
      field = &p.Threshold;
    } else if (base::HasPrefix(lower, "lockout duration")) {
      field = &p.DurationMinutes;
    } else if (base::HasPrefix(lower, "lockout observation window")) {
      field = &p.WindowMinutes;
    }
    if (field != nullptr && value) *field = *value;
  }
  return p;
}

std::vector<std::string> parseLocalGroupMembers(std::string_view text) {
  std::vector<std::string> members;
  bool collecting = false;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "----")) {
      collecting = true;
      continue;
    }
    if (!collecting || line.empty()) continue;
    if (base::HasPrefix(base::ToLowerASCII(line), "the command completed")) break;
    size_t slash = line.rfind('\\');
    if (slash != std::string_view::npos) line.remove_prefix(slash + 1);
    members.emplace_back(line);
  }
  return members;
}

std::vector<std::string> dedupeAccounts(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name(base::TrimSpace(raw));
    if (name.empty()) continue;
    if (seen.insert(FoldCase(name)).second) kept.push_back(std::move(name));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Watcher::Watcher(Config cfg, std::shared_ptr<Platform> plat)
    : cfg_(std::move(cfg)), plat_(std::move(plat)) {}

std::unique_ptr<Watcher> Watcher::New(Config cfg) {
  auto plat = std::make_shared<SystemPlatform>(platform::SystemEventLog(), cfg.Logf);
  return NewWithPlatform(std::move(cfg), std::move(plat));
}

std::unique_ptr<Watcher> Watcher::NewWithPlatform(Config cfg, std::shared_ptr<Platform> plat) {
  std::unique_ptr<Watcher> k(new Watcher(std::move(cfg), std::move(plat)));
  Policy detected = k->plat_->DetectPolicy();
  std::vector<std::string> accounts = k->plat_->ProtectedAccounts(k->cfg_.ProtectedAccounts);
  std::lock_guard<std::mutex> lock(k->mu_);
  k->detected_ = detected;
  k->protected_ = std::move(accounts);
  return k;
}

int64_t Watcher::DetectedThreshold() const {
  std::lock_guard<std::mutex> lock(mu_);
  return detected_.Threshold;
}

std::vector<std::string> Watcher::ProtectedAccounts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protected_;
}

bool Watcher::isProtected(std::string_view account) const {
  std::string_view name = base::TrimSpace(account);
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& p : protected_) {
    if (EqualFold(p, name)) return true;
  }
  return false;
}

base::Error Watcher::Run(const base::Context& ctx) {
  base::Result<std::shared_ptr<AccountChannel>> accounts = plat_->Watch(ctx);
  if (!accounts.ok()) return accounts.error();
  for (;;) {
    std::optional<std::string> name = (*accounts)->Recv(ctx);
    if (!name) {
      if (ctx.Done()) return ctx.Err();
      return {};
    }
    if (cfg_.Enabled && !cfg_.Enabled()) {
      cfg_.Logf("always-on: account %q locked out (4740) but Always-On is off; leaving locked",
                *name);
    } else if (isProtected(*name) || viaNestedGroup(*name)) {
      base::Error err = plat_->Unlock(*name);
      if (err.ok()) {
        cfg_.Logf("always-on: auto-unlocked protected account %q after lockout (4740)", *name);
      } else {
        cfg_.Logf("always-on: failed to auto-unlock protected account %q: %v", *name, err);
      }
    } else {
      cfg_.Logf("always-on: account %q locked out (4740) but not protected; leaving locked",
                *name);
    }
  }
}

bool Watcher::viaNestedGroup(const std::string& account) {
  base::Result<bool> admin = plat_->IsAdministrator(std::string(base::TrimSpace(account)));
  if (!admin.ok()) {
    cfg_.Logf("always-on: cannot read the group memberships of %q: %v", account, admin.error());
    return false;
  }
  return *admin;
}

AlwaysOn::~AlwaysOn() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<AlwaysOn> startAlwaysOn(const base::Context& ctx, AlwaysOnHost host,
                                        base::Logf logf, std::shared_ptr<Platform> plat) {
  AlwaysOnHost::Settings settings = host.current ? host.current() : AlwaysOnHost::Settings{};
  Config cfg;
  cfg.ProtectedAccounts = settings.protected_accounts;
  if (host.current) {
    cfg.Enabled = [current = host.current] { return current().enabled; };
  }
  cfg.Logf = logf;
  if (!plat) plat = std::make_shared<SystemPlatform>(platform::SystemEventLog(), logf);
  std::unique_ptr<AlwaysOn> on(new AlwaysOn());
  on->watcher_ = Watcher::NewWithPlatform(std::move(cfg), std::move(plat));
  int64_t threshold = on->watcher_->DetectedThreshold();
  if (host.apply) host.apply(settings.enabled, threshold);
  if (host.control_handler) host.control_handler(threshold, on->watcher_->ProtectedAccounts());
  if (logf.active()) {
    logf("always-on: enabled=%v detected-lockout-threshold=%d protected-accounts=%d",
         settings.enabled, threshold, on->watcher_->ProtectedAccounts().size());
  }
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  on->cancel_ = cancel;
  on->task_ = std::jthread([k = on->watcher_.get(), run_ctx = run_ctx, logf] {
    base::Error err;
    try {
      err = k->Run(run_ctx);
    } catch (...) {
      err = base::Error::New("internal error in the watch loop");
    }
    if (!err.ok() && !run_ctx.Done()) logf("always-on: kestrom stopped: %v", err);
  });
  return on;
}

}  // namespace kestrom::lockout
