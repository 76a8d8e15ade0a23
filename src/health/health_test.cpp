// The health record: which firewall readings mean "not enforced", which
// source states mean "detection stopped", when "protected" may be said, and
// that every change of a part is logged once with its time.
#include "health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/log/captured_log.h"

namespace kestrom::health {
namespace {

using platform::FirewallProfile;
using platform::FirewallProfiles;
using platform::FirewallServiceState;
using platform::LocalPolicyState;

FirewallProfiles healthy() {
  FirewallProfiles fw;
  fw.service = FirewallServiceState::kRunning;
  fw.profiles = {{"Domain", false, true}, {"Private", false, true}, {"Public", true, true}};
  return fw;
}

TEST(EnforcementProblemsTest, EachCauseNamesItself) {
  struct Case {
    const char* what;
    std::function<void(FirewallProfiles&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"healthy", [](FirewallProfiles&) {}, {}},
      {"current profile off", [](FirewallProfiles& f) { f.profiles[2].enabled = false; },
       {"the Public profile's firewall is off"}},
      {"a profile off that is not current", [](FirewallProfiles& f) { f.profiles[0].enabled = false; },
       {}},
      {"two current profiles off",
       [](FirewallProfiles& f) {
         f.profiles[1].current = true;
         f.profiles[1].enabled = false;
         f.profiles[2].enabled = false;
       },
       {"the Private profile's firewall is off", "the Public profile's firewall is off"}},
      {"group policy ignores local rules",
       [](FirewallProfiles& f) { f.local_policy = LocalPolicyState::kGroupPolicyOverride; },
       {"Group Policy ignores the local firewall rules"}},
      {"inbound blocked blocks the attackers too",
       [](FirewallProfiles& f) { f.local_policy = LocalPolicyState::kInboundBlocked; }, {}},
      {"service stopped, profiles unreadable",
       [](FirewallProfiles& f) {
         f.service = FirewallServiceState::kNotRunning;
         f.profiles.clear();
         f.error = base::Error::New("read current firewall profiles: RPC server unavailable");
       },
       {"the Windows Firewall service is not running",
        "the firewall's state cannot be read (read current firewall profiles: RPC server "
        "unavailable)"}},
      {"service unknown to the manager is not judged",
       [](FirewallProfiles& f) { f.service = FirewallServiceState::kAbsent; }, {}},
  };
  for (const Case& c : cases) {
    FirewallProfiles fw = healthy();
    c.change(fw);
    EXPECT_EQ(EnforcementProblems(fw), c.want) << c.what;
  }
}

SourceHealth src(const std::string& name, const std::string& log, bool required, bool subscribed) {
  SourceHealth s;
  s.source = name;
  s.log = log;
  s.required = required;
  s.subscribed = subscribed;
  return s;
}

TEST(EnforcementVerdictTest, AnUnreadableFirewallIsNotEnforcedWhereTheServiceExists) {
  FirewallProfiles fw;
  fw.error = base::Error::New("read current firewall profiles: Not implemented");
  fw.service = FirewallServiceState::kRunning;
  EXPECT_EQ(EnforcementVerdict(fw).verdict, kFailed);
  fw.service = FirewallServiceState::kNotRunning;
  EXPECT_EQ(EnforcementVerdict(fw),
            (Verdict{kFailed, "the Windows Firewall service is not running; the firewall's "
                              "state cannot be read (read current firewall profiles: Not "
                              "implemented)"}));
  // What Wine answers: no firewall service, no profiles.
  fw.service = FirewallServiceState::kAbsent;
  EXPECT_EQ(EnforcementVerdict(fw).verdict, kUnknown);
  fw.service = FirewallServiceState::kUnknown;
  EXPECT_EQ(EnforcementVerdict(fw).verdict, kUnknown);
  EXPECT_EQ(EnforcementVerdict(healthy()), (Verdict{kOk, ""}));
}

TEST(StoppedLogsTest, OnlyRequiredSourcesStopDetection) {
  EXPECT_EQ(StoppedLogs({src("rdp", "Security log", true, true),
                         src("rdp-nla", "RdpCoreTS log", false, false)}),
            std::vector<std::string>{});
  EXPECT_EQ(StoppedLogs({src("rdp", "Security log", true, false),
                         src("mssql", "Application log", true, false)}),
            (std::vector<std::string>{"Security log", "Application log"}));
}

class RecordTest : public ::testing::Test {
 protected:
  testing::CapturedLog log_;
  std::atomic<int64_t> now_{1000};
  Record rec_{log_.logf(), [this] { return now_.load(); }};
};

TEST_F(RecordTest, NothingIsProtectedBeforeEveryPartIsRead) {
  Snapshot s = rec_.Get();
  EXPECT_FALSE(s.is_protected);
  EXPECT_EQ(s.state, kNotEnforced);
  rec_.SetEnforcement(healthy());
  s = rec_.Get();
  EXPECT_FALSE(s.is_protected);
  EXPECT_EQ(s.state, kNotDetecting);
  rec_.SetDetection({src("rdp", "Security log", true, true)});
  s = rec_.Get();
  EXPECT_TRUE(s.is_protected);
  EXPECT_EQ(s.state, kProtected);
  EXPECT_TRUE(s.warnings.empty());
}

TEST_F(RecordTest, ProfileOffAndBackIsLoggedOnceEachWithItsTime) {
  rec_.SetDetection({src("rdp", "Security log", true, true)});
  rec_.SetEnforcement(healthy());
  FirewallProfiles off = healthy();
  off.profiles[2].enabled = false;
  now_ = 2000;
  rec_.SetEnforcement(off);
  now_ = 2060;
  rec_.SetEnforcement(off);  // the next tick: no change, no line
  Snapshot s = rec_.Get();
  EXPECT_FALSE(s.is_protected);
  EXPECT_EQ(s.state, kNotEnforced);
  EXPECT_EQ(s.warnings,
            std::vector<std::string>{"not enforced: the Public profile's firewall is off"});
  EXPECT_EQ(s.enforcement.changed_at, 2000);
  EXPECT_EQ(s.detection.changed_at, 1000);
  EXPECT_EQ(s.changed_at, 2000);
  now_ = 3000;
  rec_.SetEnforcement(healthy());
  s = rec_.Get();
  EXPECT_TRUE(s.is_protected);
  EXPECT_EQ(s.enforcement.changed_at, 3000);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "health: detection running",
                              "health: rules enforced",
                              "health: not enforced: the Public profile's firewall is off",
                              "health: rules enforced",
                          }));
}

TEST_F(RecordTest, DetectionStoppedNamesTheLog) {
  rec_.SetEnforcement(healthy());
  SourceHealth sec = src("rdp", "Security log", true, false);
  sec.retrying_since = 990;
  sec.last_error = "the reader ended";
  rec_.SetDetection({sec, src("rdp-nla", "RdpCoreTS log", false, false)});
  Snapshot s = rec_.Get();
  EXPECT_EQ(s.state, kNotDetecting);
  EXPECT_EQ(s.warnings, std::vector<std::string>{"detection stopped: Security log"});
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_EQ(s.sources[0].retrying_since, 990);
}

TEST_F(RecordTest, FailureAuditingOffIsNotProtectedButAnUnreadablePolicyOnlyWarns) {
  rec_.SetEnforcement(healthy());
  rec_.SetDetection({src("rdp", "Security log", true, true)});
  rec_.SetAuditing(platform::LogonAuditPolicy{true, false});
  Snapshot s = rec_.Get();
  EXPECT_FALSE(s.is_protected);
  EXPECT_EQ(s.state, kNotDetecting);
  EXPECT_EQ(s.warnings, std::vector<std::string>{
                            "failed logons not audited: Logon failure auditing is off"});
  rec_.SetAuditing(base::Error::New("read audit policy: not implemented"));
  s = rec_.Get();
  EXPECT_TRUE(s.is_protected);
  EXPECT_EQ(s.auditing.verdict, kUnknown);
  EXPECT_EQ(s.warnings,
            std::vector<std::string>{"auditing unknown: read audit policy: not implemented"});
  rec_.SetAuditing(platform::LogonAuditPolicy{true, true});
  s = rec_.Get();
  EXPECT_TRUE(s.is_protected);
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_EQ(log_.Count("health: failed logons not audited: "), 1u);
  EXPECT_EQ(log_.Count("health: auditing unknown: "), 1u);
  EXPECT_EQ(log_.Count("health: failed logons audited"), 1u);
}

TEST_F(RecordTest, UnknownEnforcementWarnsButDoesNotDenyProtection) {
  FirewallProfiles fw;
  fw.service = FirewallServiceState::kAbsent;
  fw.error = base::Error::New("read current firewall profiles: Not implemented");
  rec_.SetEnforcement(fw);
  rec_.SetDetection({src("rdp", "Security log", true, true)});
  Snapshot s = rec_.Get();
  EXPECT_TRUE(s.is_protected);
  EXPECT_EQ(s.warnings, std::vector<std::string>{
                            "enforcement unknown: the firewall's state cannot be read (read "
                            "current firewall profiles: Not implemented)"});
}

TEST_F(RecordTest, EnforcementOutranksDetectionAndEveryProblemIsListed) {
  FirewallProfiles fw = healthy();
  fw.local_policy = LocalPolicyState::kGroupPolicyOverride;
  fw.profiles[2].enabled = false;
  rec_.SetEnforcement(fw);
  rec_.SetDetection({src("rdp", "Security log", true, false)});
  Snapshot s = rec_.Get();
  EXPECT_EQ(s.state, kNotEnforced);
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "not enforced: the Public profile's firewall is off; Group Policy "
                            "ignores the local firewall rules",
                            "detection stopped: Security log"}));
}

// Rule sets on the shell fallback: a warning per distinct reason while any
// set is there, the state untouched, gone when the last set is back.
TEST_F(RecordTest, RulesOnTheShellFallbackWarnWithoutChangingTheState) {
  rec_.SetEnforcement(healthy());
  rec_.SetDetection({src("rdp", "Security log", true, true)});
  const std::string down = "the firewall's COM interface failed (0x80070422)";
  rec_.SetWriteFallback("Brakmor-block-rdp-3389-", down);
  rec_.SetWriteFallback("Brakmor-allow-rdp-3389-", down);
  rec_.SetWriteFallback("Brakmor-block-mssql-1433-", "the firewall's COM interface failed (boom)");
  Snapshot s = rec_.Get();
  EXPECT_TRUE(s.is_protected);
  EXPECT_EQ(s.state, kProtected);
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "firewall rules written through netsh: " + down,
                            "firewall rules written through netsh: the firewall's COM interface "
                            "failed (boom)"}));
  rec_.SetWriteFallback("Brakmor-block-mssql-1433-", "");
  rec_.SetWriteFallback("Brakmor-block-rdp-3389-", "");
  EXPECT_EQ(rec_.Get().warnings,
            std::vector<std::string>{"firewall rules written through netsh: " + down});
  rec_.SetWriteFallback("Brakmor-allow-rdp-3389-", "");
  rec_.SetWriteFallback("never-moved-", "");
  EXPECT_TRUE(rec_.Get().warnings.empty());
}

}  // namespace
}  // namespace kestrom::health

namespace kestrom::health {
namespace {

// Readings arrive at once from the tick, status answers and heartbeats.
// Invariants over random interleavings of readings that flip between
// healthy, a profile off and an unreadable firewall: every snapshot is
// consistent ("protected" exactly when its state says so and no part
// fails), the log never repeats a part's line twice in a row (one line per
// change), and the last line of each part is its final verdict.
TEST(RecordPropertyTest, ConcurrentReadingsLogEachChangeOnceAndStayConsistent) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    testing::CapturedLog log;
    Record rec(log.logf(), [] { return int64_t{5}; });
    std::atomic<bool> inconsistent{false};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        uint32_t x = seed * 7919u + t * 104729u;
        auto next = [&x] {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          return x;
        };
        for (int i = 0; i < 200; ++i) {
          switch (next() % 5) {
            case 0: {
              FirewallProfiles fw = healthy();
              fw.profiles[2].enabled = next() % 2 == 0;
              rec.SetEnforcement(fw);
              break;
            }
            case 1: {
              FirewallProfiles fw;
              fw.service = FirewallServiceState::kRunning;
              fw.error = base::Error::New("read current firewall profiles: RPC server unavailable");
              rec.SetEnforcement(fw);
              break;
            }
            case 2:
              rec.SetDetection({src("rdp", "Security log", true, next() % 3 != 0)});
              break;
            case 3:
              rec.SetAuditing(platform::LogonAuditPolicy{true, next() % 2 == 0});
              break;
            default: {
              Snapshot s = rec.Get();
              const bool any_failed = s.enforcement.verdict != kOk ||
                                      s.detection.verdict != kOk ||
                                      s.auditing.verdict == kFailed;
              if (s.is_protected != (s.state == kProtected) || (s.is_protected && any_failed)) {
                inconsistent = true;
              }
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(inconsistent) << "seed " << seed;
    // Per part, consecutive lines differ, and the last one is the verdict now.
    const Snapshot final_state = rec.Get();
    const struct {
      const char* ok_line;
      const char* prefixes[2];
      const Part* part;
    } parts[] = {
        {"health: rules enforced", {"health: not enforced: ", "health: enforcement unknown: "},
         &final_state.enforcement},
        {"health: detection running", {"health: detection stopped: ", "health: detection unknown: "},
         &final_state.detection},
        {"health: failed logons audited",
         {"health: failed logons not audited: ", "health: auditing unknown: "},
         &final_state.auditing},
    };
    for (const auto& p : parts) {
      std::vector<std::string> mine;
      for (const std::string& l : log.Lines()) {
        if (l == p.ok_line || l.rfind(p.prefixes[0], 0) == 0 || l.rfind(p.prefixes[1], 0) == 0) {
          mine.push_back(l);
        }
      }
      for (size_t i = 1; i < mine.size(); ++i) {
        EXPECT_NE(mine[i], mine[i - 1]) << "seed " << seed << ": a line logged twice in a row";
      }
      if (mine.empty()) continue;
      const std::string want =
          p.part->ok() ? std::string(p.ok_line)
                       : std::string(p.part->verdict == kFailed ? p.prefixes[0] : p.prefixes[1]) +
                             p.part->reason;
      EXPECT_EQ(mine.back(), want) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace kestrom::health
