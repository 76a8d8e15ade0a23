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

#include <algorithm>

namespace kestrom::lockout {

SystemPlatform::SystemPlatform(std::shared_ptr<platform::EventLog> log, base::Logf logf,
                               events::RetryPolicy retry)
    : log_(std::move(log)), logf_(std::move(logf)), retry_(retry) {}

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

base::Result<bool> SystemPlatform::IsAdministrator(const std::string& account) {
  return platform::IsLocalAdministrator(account);
}

base::Result<std::jthread> SystemPlatform::startReader(
    const base::Context& ctx, const std::shared_ptr<AccountChannel>& accounts,
    const std::shared_ptr<base::Channel<std::string>>& ended) {
  return events::StartEventLogReader(
      ctx, *log_, "lockout", kLockoutChannel, kLockoutQuery, kLockoutSlots,
      [ctx, accounts](const std::string& xml) {
        std::string name(base::TrimSpace(events::ExtractDataValue(xml, "TargetUserName")));
        if (name.empty()) return true;
        return accounts->Send(ctx, std::move(name));
      },
      [ended](const std::string& reason) { ended->Send(base::Context(), reason); }, logf_, mark_);
}

base::Result<std::shared_ptr<AccountChannel>> SystemPlatform::Watch(const base::Context& ctx) {
  auto accounts = std::make_shared<AccountChannel>(0);
  // The reader's end, with its reason; one slot, so the reader never waits.
  auto ended = std::make_shared<base::Channel<std::string>>(1);
  base::Result<std::jthread> first = startReader(ctx, accounts, ended);
  if (!first.ok()) return first.error();
  std::lock_guard<std::mutex> lock(mu_);
  // A subscription that goes bad (a log rollover, an Event Log restart)
  // ends its reader; lockouts must still be seen, so the watch subscribes
  // again after the last record read, and its queue closes only with ctx.
  tasks_.emplace_back([this, ctx, accounts, ended, reader = std::move(*first)]() mutable {
    base::Duration delay = retry_.first;
    bool failing = false;
    while (ended->Recv(ctx)) {
      reader.join();
      bool restarted = false;
      while (!restarted && base::SleepFor(ctx, delay)) {
        delay = std::min<base::Duration>(delay * 2, retry_.max);
        base::Result<std::jthread> next = startReader(ctx, accounts, ended);
        if (next.ok()) {
          reader = std::move(*next);
          logf_("always-on: lockout watch subscribed again");
          failing = false;
          restarted = true;
        } else if (!failing) {
          logf_("always-on: lockout watch cannot subscribe: %v (retrying)", next.error());
          failing = true;
        }
      }
      if (!restarted) break;
    }
    if (reader.joinable()) reader.join();
    accounts->Close();
  });
  return accounts;
}

}  // namespace kestrom::lockout
