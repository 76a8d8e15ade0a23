// The operating-system side of the watcher. Account data comes from direct
// Windows calls rather than the "net" tool, whose labels are translated on
// localized systems (German, Russian, Chinese ...): parsing them would lose
// the threshold and the administrators there. The parsers still serve the
// POSIX stand-in, which reads canned "net" output.
#include "base/util.h"
#include "events/address.h"
#include "events/eventlog_source.h"
#include "lockout/lockout.h"
#include "platform/accounts.h"

namespace kestrom::lockout {

winPlatform::winPlatform(std::shared_ptr<platform::EventLog> log) : log_(std::move(log)) {}

winPlatform::~winPlatform() {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.clear();  // Joins each task.
}

Policy winPlatform::DetectPolicy() {
  base::Result<platform::LockoutPolicy> p =
      platform::ReadLockoutPolicy([](std::string_view text) {
        Policy parsed = parseNetAccounts(text);
        return platform::LockoutPolicy{parsed.Threshold, parsed.DurationMinutes,
                                       parsed.WindowMinutes};
      });
  if (!p.ok()) return Policy{};
  return Policy{p->threshold, p->duration_minutes, p->window_minutes};
}

std::vector<std::string> winPlatform::ProtectedAccounts(const std::vector<std::string>& configured) {
  std::vector<std::string> all =
      platform::LocalAdministrators(parseLocalGroupMembers).value_or({});
  all.insert(all.end(), configured.begin(), configured.end());
  return dedupeAccounts(all);
}

base::Error winPlatform::Unlock(const std::string& account) {
  return platform::UnlockAccount(account);
}

base::Result<std::shared_ptr<AccountChannel>> winPlatform::Watch(const base::Context& ctx) {
  base::Result<std::unique_ptr<platform::EventLogSubscription>> sub =
      log_->Subscribe(kLockoutChannel, kLockoutQuery);
  if (!sub.ok()) return sub.error();
  auto accounts = std::make_shared<AccountChannel>(0);
  std::jthread task([ctx, accounts,
                     sub = std::shared_ptr<platform::EventLogSubscription>(std::move(*sub))] {
    try {
      events::ReadEventLog(ctx, *sub, kLockoutSlots, [&](const std::string& xml) {
        std::string name(base::TrimSpace(events::ExtractDataValue(xml, "TargetUserName")));
        if (name.empty()) return true;
        return accounts->Send(ctx, std::move(name));
      });
    } catch (...) {
      // Nothing may escape a task; the closed queue ends Run.
    }
    sub->Close();
    accounts->Close();
  });
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
  return accounts;
}

}  // namespace kestrom::lockout
