// The operating-system side of the watcher. Account data comes from direct
// Windows calls rather than the "net" tool, whose labels are translated on
// localized systems (German, Russian, Chinese ...): parsing them would lose
// the threshold and the administrators there. The parsers still serve the
// POSIX stand-in, which reads canned "net" output.
#include "base/util.h"
#include "events/eventlog_source.h"
#include "events_core/address.h"
#include "lockout/lockout.h"
#include "platform/sessions/accounts.h"

namespace kestrom::lockout {

SystemPlatform::SystemPlatform(std::shared_ptr<platform::EventLog> log, base::Logf logf)
    : log_(std::move(log)), logf_(std::move(logf)) {}

SystemPlatform::~SystemPlatform() {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.clear();  // Joins each task.
}

Policy SystemPlatform::DetectPolicy() {
  base::Result<platform::LockoutPolicy> p =
      platform::ReadLockoutPolicy([](std::string_view text) {
        Policy parsed = parseNetAccounts(text);
        return platform::LockoutPolicy{parsed.Threshold, parsed.DurationMinutes,
                                       parsed.WindowMinutes};
      });
  if (!p.ok()) return Policy{};
  return Policy{p->threshold, p->duration_minutes, p->window_minutes};
}

std::vector<std::string> SystemPlatform::ProtectedAccounts(const std::vector<std::string>& configured) {
  std::vector<std::string> all =
      platform::LocalAdministrators(parseLocalGroupMembers).value_or({});
  all.insert(all.end(), configured.begin(), configured.end());
  return dedupeAccounts(all);
}

base::Error SystemPlatform::Unlock(const std::string& account) {
  return platform::UnlockAccount(account);
}

base::Result<std::shared_ptr<AccountChannel>> SystemPlatform::Watch(const base::Context& ctx) {
  auto accounts = std::make_shared<AccountChannel>(0);
  base::Result<std::jthread> task = events::StartEventLogReader(
      ctx, *log_, "lockout", kLockoutChannel, kLockoutQuery, kLockoutSlots,
      [ctx, accounts](const std::string& xml) {
        std::string name(base::TrimSpace(events::ExtractDataValue(xml, "TargetUserName")));
        if (name.empty()) return true;
        return accounts->Send(ctx, std::move(name));
      },
      [accounts] { accounts->Close(); }, logf_);
  if (!task.ok()) return task.error();
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(*task));
  return accounts;
}

}  // namespace kestrom::lockout
