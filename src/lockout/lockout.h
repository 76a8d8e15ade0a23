// Always-On: keeps the server's administrators from being locked out by a
// brute-force attack. At start the watcher reads the Windows account-lockout
// threshold (the engine keeps its ban threshold below it) and the protected
// accounts (local administrators plus the accounts named in the policy);
// then it watches the Security log for lockouts (event 4740) and unlocks a
// protected account at once while Always-On is enabled.
//
// Thread-safety: Watcher's accessors may be called from any thread (mu_
// guards the detected policy and the protected list, both fixed by New).
// Run is called by one task. The Enabled action and Logf are called from
// the Run task. An AlwaysOn handle stops and joins its task when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "events/eventlog_source.h"
#include "events/retrying_source.h"
#include "platform/eventlog/event_log.h"

namespace kestrom::lockout {

// The Windows account-lockout policy as read. Only Threshold is used.
struct Policy {
  int64_t Threshold = 0;  // failed logons before lockout; 0 = never or unknown
  int64_t DurationMinutes = 0;
  int64_t WindowMinutes = 0;

  bool operator==(const Policy&) const = default;
};

struct Config {
  // The accounts named in the policy.
  std::vector<std::string> ProtectedAccounts;
  // Whether Always-On is on right now; absent counts as on.
  std::function<bool()> Enabled;
  // Absent: lines are dropped.
  base::Logf Logf;
};

using AccountChannel = base::Channel<std::string>;

// The operating-system side of the watcher.
class Platform {
 public:
  virtual ~Platform() = default;
  // Zeros when the policy cannot be read.
  virtual Policy DetectPolicy() = 0;
  // The local administrators followed by `configured`, through dedupeAccounts.
  virtual std::vector<std::string> ProtectedAccounts(const std::vector<std::string>& configured) = 0;
  virtual base::Error Unlock(const std::string& account) = 0;
  // Whether `account` is a member of the local Administrators group,
  // through nested groups too (a domain account in "Domain Admins", which
  // is a member of Administrators). Asked for a locked account that is not
  // in the protected list, when its lockout arrives. This default knows no
  // nesting: false.
  virtual base::Result<bool> IsAdministrator(const std::string& /*account*/) { return false; }
  // Starts watching for lockouts after this moment; the zero-capacity queue
  // carries the locked accounts' names and is closed when ctx ends. An
  // error when the first subscription cannot be made; later failures of the
  // subscription are retried inside (SystemPlatform).
  virtual base::Result<std::shared_ptr<AccountChannel>> Watch(const base::Context& ctx) = 0;
};

// The Windows implementation: direct account calls (platform/sessions/accounts.h)
// and a Security-log subscription through the event-log facility. When the
// subscription goes bad its reader ends (and logs why); the watch then
// subscribes again after the last lockout record read, waiting `retry`'s
// growing pauses between attempts, and logs "always-on: lockout watch
// subscribed again" (or, once per streak, "always-on: lockout watch cannot
// subscribe: %v (retrying)"). Its destructor waits for the tasks it
// started; end their contexts first.
class SystemPlatform : public Platform {
 public:
  // `logf` receives the line of a lockout reader that stopped on a fault.
  explicit SystemPlatform(std::shared_ptr<platform::EventLog> log = platform::SystemEventLog(),
                          base::Logf logf = {}, events::RetryPolicy retry = {});
  ~SystemPlatform() override;

  Policy DetectPolicy() override;
  std::vector<std::string> ProtectedAccounts(const std::vector<std::string>& configured) override;
  base::Error Unlock(const std::string& account) override;
  base::Result<bool> IsAdministrator(const std::string& account) override;
  base::Result<std::shared_ptr<AccountChannel>> Watch(const base::Context& ctx) override;

 private:
  base::Result<std::jthread> startReader(const base::Context& ctx,
                                         const std::shared_ptr<AccountChannel>& accounts,
                                         const std::shared_ptr<base::Channel<std::string>>& ended);

  const std::shared_ptr<platform::EventLog> log_;
  const base::Logf logf_;
  const events::RetryPolicy retry_;
  const std::shared_ptr<events::RecordMark> mark_ = std::make_shared<events::RecordMark>();
  std::mutex mu_;
  std::vector<std::jthread> tasks_;  // Guarded by mu_.
};

inline constexpr char kLockoutChannel[] = "Security";
inline constexpr char kLockoutQuery[] = "*[System[(EventID=4740)]]";
inline constexpr size_t kLockoutSlots = 32;

class Watcher {
 public:
  // Detection runs here, once: the policy, then the protected accounts.
  static std::unique_ptr<Watcher> New(Config cfg);
  // The same with another platform (tests).
  static std::unique_ptr<Watcher> NewWithPlatform(Config cfg, std::shared_ptr<Platform> plat);

  int64_t DetectedThreshold() const;
  std::vector<std::string> ProtectedAccounts() const;
  // The account, trimmed, equals a protected entry under Unicode simple
  // case folding. Empty: false.
  bool isProtected(std::string_view account) const;

  // Watches until ctx ends (returns the context's error) or the queue
  // closes (no error); a failed subscription is returned at once. A locked
  // account is protected when it is in the protected list or, asked at
  // that moment, a member of the local Administrators group through nested
  // groups (Platform::IsAdministrator).
  base::Error Run(const base::Context& ctx);

 private:
  Watcher(Config cfg, std::shared_ptr<Platform> plat);
  // True when the platform finds `account` in the local Administrators
  // group through nested groups; a failed look-up is logged and is false.
  bool viaNestedGroup(const std::string& account);

  const Config cfg_;
  const std::shared_ptr<Platform> plat_;
  mutable std::mutex mu_;
  Policy detected_;                     // Guarded by mu_.
  std::vector<std::string> protected_;  // Guarded by mu_.
};

// The service host's view of the engine and the protector.
struct AlwaysOnHost {
  struct Settings {
    bool enabled = false;
    std::vector<std::string> protected_accounts;
  };
  // The engine's current Always-On settings (read afresh on every call).
  std::function<Settings()> current;
  // The protector's ApplyAlwaysOn(enabled, detected threshold).
  std::function<void(bool enabled, int64_t threshold)> apply;
  // The control handler's hand-off of the threshold and the protected
  // accounts; may be absent.
  std::function<void(int64_t threshold, const std::vector<std::string>& accounts)> control_handler;
};

// A started watcher; destroying it ends the watch task and waits for it.
class AlwaysOn {
 public:
  ~AlwaysOn();
  const Watcher& watcher() const { return *watcher_; }

 private:
  friend std::unique_ptr<AlwaysOn> startAlwaysOn(const base::Context&, AlwaysOnHost, base::Logf,
                                                 std::shared_ptr<Platform>);
  AlwaysOn() = default;
  std::unique_ptr<Watcher> watcher_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

// Builds the watcher from the engine's current settings, applies the
// detected threshold through host.apply, hands threshold and accounts to the
// control handler when there is one, logs the start-up summary, and runs
// the watch loop in a task until ctx ends. `plat` defaults to SystemPlatform.
std::unique_ptr<AlwaysOn> startAlwaysOn(const base::Context& ctx, AlwaysOnHost host,
                                        base::Logf logf,
                                        std::shared_ptr<Platform> plat = nullptr);

// "net accounts" output: "Lockout threshold", "Lockout duration" and
// "Lockout observation window" lines (English labels, any case); values
// that are no decimal integer (Never) leave the field unchanged.
Policy parseNetAccounts(std::string_view text);
// "net localgroup" output: the member lines between the dashed line and the
// completion line, each without any domain prefix.
std::vector<std::string> parseLocalGroupMembers(std::string_view text);
// Trimmed, empties dropped, first spelling of each case-folded name kept,
// sorted by bytes.
std::vector<std::string> dedupeAccounts(const std::vector<std::string>& names);

}  // namespace kestrom::lockout
