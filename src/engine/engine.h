// The detection engine: decides for every failed logon whether to ignore
// it, allow it, count it or ban its source range, and keeps everything that
// decision needs: the policy, per-(service, address) sliding windows, the
// ban book with escalation levels, the allow-list (policy entries, grants,
// local additions), the reputation feed and global blocklist, and the
// attempt statistics.
//
// The engine does no file, network or firewall work and reads time only
// through its Clock (event timestamps drive only the sliding windows).
// Text that does not parse yields an empty result and is skipped; nothing
// here returns an error.
//
// Thread-safety: every public operation takes the engine's single lock for
// its whole duration, so any thread may call any operation. The Clock and
// an installed GeoEvaluator are called with the lock held and must not call
// back into the engine. No operation calls out to the firewall or reporter.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/policy.h"
#include "engine/ranges.h"
#include "engine/records.h"
#include "engine/window_table.h"
#include "events_core/event.h"

namespace kestrom::engine {

// What one evaluation decided.
enum Verdict : int64_t {
  VerdictIgnore = 0,         // paused, non-routable source, service not enforced
  VerdictAllow = 1,          // allow-listed
  VerdictAlreadyBanned = 2,  // inside an active ban
  VerdictCount = 3,          // under the threshold
  VerdictReputationBan = 4,  // first failure from a feed address
  VerdictBan = 5,            // threshold reached, or geo block
};

inline constexpr const char kReasonPaused[] = "protection paused";
inline constexpr const char kReasonNonRoutable[] = "non-routable source";
inline constexpr const char kReasonServiceOff[] = "service not enabled by policy";
inline constexpr const char kReasonWhitelisted[] = "whitelisted";
inline constexpr const char kReasonAlreadyBanned[] = "already banned";
inline constexpr const char kReasonUnderThreshold[] = "under threshold";
inline constexpr const char kReasonReputation[] = "reputation feed";
inline constexpr const char kReasonThreshold[] = "bruteforce threshold";

struct Decision {
  engine::Verdict Verdict = VerdictIgnore;
  std::string CIDR;          // the banned range for the ban-related verdicts
  engine::Service Service;   // the event's; for AlreadyBanned the ban's
  std::string Reason;
  bool NewBan = false;       // VerdictReputationBan and VerdictBan
  int64_t Attempts = 0;      // failures this decision accounts for
  bool Repeat = false;       // VerdictAlreadyBanned
  bool operator==(const Decision&) const = default;
};

// Optional geo hook (the country rules of src/geo install one). Called
// with the engine lock held: it must not call back into the engine.
class GeoEvaluator {
 public:
  virtual ~GeoEvaluator() = default;
  // Whether the address is to be banned at once, and why.
  virtual std::pair<bool, std::string> Blocked(const std::string& ip) = 0;
  // The same for a failure of `service` under `policy` (country rules are
  // per service); evaluators without per-service rules answer Blocked(ip).
  virtual std::pair<bool, std::string> BlockedFor(const std::string& ip, const Service& service,
                                                  const Policy& policy) {
    (void)service;
    (void)policy;
    return Blocked(ip);
  }
};

// An evaluator that also implements this records each ban's country.
class countryLookup {
 public:
  virtual ~countryLookup() = default;
  virtual std::string Country(const std::string& ip) = 0;
};

// What the firewall must block for one service, finished: the ranges of its
// bans with every allow-listed address and every live session's address
// cut out, and the cuts made for live sessions.
struct ServiceBlockSet {
  std::vector<Net> nets;  // order unspecified, no repeats
  // (ban range, session address) for each live session inside a ban of the
  // service, ascending.
  std::vector<std::pair<std::string, std::string>> live_cuts;
};

// The system wall clock in Unix seconds.
int64_t wallClock();

class Engine {
 public:
  // `clock` may be empty: wallClock is used. The policy is copied; the
  // allow-list is built from its Whitelist (entries that do not parse are
  // skipped).
  Engine(Clock clock, const Policy& policy);
  static std::shared_ptr<Engine> New(Clock clock, const Policy& policy);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Policy and switches ----
  // Replaces the policy: rebuilds the allow-list from it, drops grants
  // whose expiry has passed (the only place grants lapse) and re-adds the
  // others, and hands the ban book the new escalation list. Bans, levels,
  // windows, feeds, pause, lockout threshold and statistics stay. Entries
  // added with AddWhitelist are not carried over.
  void SetPolicy(const Policy& policy);
  int64_t PolicyVersion() const;
  // A copy; changing it changes nothing until SetPolicy.
  Policy CurrentPolicy() const;
  // The Windows account-lockout threshold (0 = unknown or none).
  void SetLockoutThreshold(int64_t n);
  int64_t LockoutThreshold() const;
  // Whether the policy enables Always-On (follows every SetPolicy).
  bool AlwaysOn() const;
  // True exactly for the mode "strict".
  bool StrictMode() const;
  void SetPaused(bool paused);
  bool Paused() const;
  // Installs (or with nullptr removes) the geo hook.
  void SetGeoEvaluator(std::shared_ptr<GeoEvaluator> geo);

  // ---- Evaluation ----
  Decision EvaluateAccess(const events::Event& event);

  // ---- Ban book ----
  // Bans the given address (as /32 or /128) or range (its own width, never
  // widened); returns its canonical text, "" when it does not parse. An
  // active ban of the same range is left as it is.
  std::string BanCIDR(std::string_view range, const Service& service);
  // As BanCIDR; true when a ban was added.
  bool AdoptBan(std::string_view range, const Service& service);
  // Lifts the ban of exactly that range (a bare address means its /32 or
  // /128) and forgets its escalation level. True when it was active.
  bool Unban(std::string_view range);
  // Removes bans whose end has come (ExpiresAt != 0 and <= now); returns
  // their ranges. Levels are kept.
  std::vector<std::string> ExpireDue();
  // The ranges the firewall must block for `service` ("" = every service):
  // unswept ended bans included, allow-listed addresses cut out (sorted)
  // when the allow-list is not empty.
  std::vector<std::string> BannedCIDRs(const Service& service) const;
  // The same ranges, parsed, for the firewall: no text is made here (the
  // firewall makes it once, for the command line). Order unspecified.
  std::vector<Net> BannedNets(const Service& service) const;
  // The finished block set of `service` ("" = every service): the bans less
  // the allow-list and, unless the policy's BanLiveSessions says otherwise,
  // less the addresses of the live sessions inside them (an allow-listed
  // session address is out already and makes no cut).
  ServiceBlockSet BlockSet(const Service& service) const;
  // Replaces the client addresses of the live Remote Desktop sessions (any
  // order, repeats allowed; IPv4-mapped IPv6 is taken as IPv4). True when
  // the set changed. The bans themselves never change for a session.
  bool SetLiveSessions(std::vector<base::IPAddr> addresses);
  // The live sessions' addresses, ascending.
  std::vector<base::IPAddr> LiveSessions() const;
  // Every active range, unfiltered.
  std::vector<std::string> AllBannedCIDRs() const;
  std::vector<BanSnapshot> BanSnapshots() const;

  // ---- Allow-list, grants, feeds ----
  // Adds to the effective allow-list until the next SetPolicy; returns the
  // canonical text or "".
  std::string AddWhitelist(std::string_view s);
  bool IsWhitelisted(std::string_view ip) const;
  // Grants access to an address (/32, /128) or range until expires_at
  // (0 = no expiry; lapses only at SetPolicy). Returns the key or "".
  std::string AddGrant(std::string_view s, int64_t expires_at);
  // Ends a grant; the range stays allowed if the policy lists it. False when
  // there was no such grant.
  bool RemoveGrant(std::string_view s);
  // The whole effective allow-list, sorted.
  std::vector<std::string> AllowCIDRs() const;
  // The same, parsed.
  std::vector<Net> AllowNets() const;
  // Replace the feeds whole; entries that do not parse are skipped.
  void ApplyReputationFeed(const std::vector<std::string>& list);
  void ApplyGlobalBlocklist(const std::vector<std::string>& list);
  // nullopt when the policy's global blocklist is off; otherwise the
  // blocklist less the allow-list (possibly empty).
  std::optional<std::vector<std::string>> GlobalBlockFirewallCIDRs() const;
  // The same, parsed.
  std::optional<std::vector<Net>> GlobalBlockFirewallNets() const;

  // ---- Statistics ----
  int64_t AttemptsTotal() const;
  int64_t AttemptsLast24h() const;
  int64_t BannedLast24h() const;
  int64_t BannedSince(int64_t t) const;
  // The last 24 hours' counts, oldest first, the current hour last.
  std::vector<int64_t> HourlyAttempts() const;
  // The n newest recent bans, newest first (n < 1 or too large: all).
  std::vector<RecentBan> RecentBans(int64_t n) const;
  std::map<int64_t, int64_t> AttemptBucketsSnapshot() const;
  // Adds saved hourly counts (those still inside the last 25 hours).
  void SeedAttemptBuckets(const std::map<int64_t, int64_t>& buckets);
  // The total becomes the larger of itself and n.
  void SeedAttempts(int64_t n);

  // ---- Bounded memory ----
  // Drops every sliding window whose newest failure is older than now minus
  // the longest window any service can use under the current policy. Such
  // a window would be emptied by the next failure from its address anyway
  // (as long as event timestamps do not run behind the clock), so no
  // decision changes; without this, an attack from millions of addresses
  // that each fail a few times would grow memory without bound. Meant to be
  // called periodically (the service calls it from its 60 s timer), not on
  // the evaluation path. Returns how many windows were dropped.
  size_t PruneIdleWindows();
  // Number of sliding windows currently kept.
  size_t WindowCount() const;

 private:
  struct banRecord {
    std::string CIDR;
    engine::Service Service;
    std::string Country;
    int64_t Level = 0;
    int64_t BannedAt = 0;
    int64_t ExpiresAt = 0;
  };

  // The ban book: the active bans by canonical range (with their parsed
  // ranges) and the escalation levels. Besides those maps it keeps an index from
  // (family, prefix length, network bytes) to the key, so that finding the
  // ban containing an address costs one hash lookup per prefix length in
  // use instead of a scan of every ban, and a bit filter over the same keys
  // (kept at most 1/8 full, small enough to stay in cache) that answers
  // most "not banned" lookups without touching the index.
  class banManager {
   public:
    explicit banManager(Escalation esc) : esc_(std::move(esc)) {}
    // The index points into active_'s nodes.
    banManager(const banManager&) = delete;
    banManager& operator=(const banManager&) = delete;
    void SetEscalation(Escalation esc) { esc_ = std::move(esc); }
    void ban(std::string_view range, const Service& service, const std::string& country,
             int64_t now);
    // The unexpired active ban containing ip: (range, service).
    std::optional<std::pair<std::string, Service>> containingBan(const base::IPAddr& ip,
                                                                 int64_t now) const;
    // A hint that containingBan(ip) follows soon: starts loading the index
    // slots it will probe. No effect on results.
    void PrefetchContaining(const base::IPAddr& ip) const;
    bool unban(std::string_view range);
    std::vector<std::string> expireDue(int64_t now);
    int64_t durationForLevel(int64_t level) const;
    const std::map<std::string, banRecord>& active() const { return active_; }
    const std::map<std::string, Net>& nets() const { return nets_; }
    size_t size() const { return active_.size(); }

   private:
    struct NetKey {
      std::array<uint8_t, 16> addr{};
      uint8_t bits = 0;
      uint8_t is4 = 0;
      bool operator==(const NetKey&) const = default;
    };
    struct NetKeyHash {
      size_t operator()(const NetKey& k) const;
    };
    static NetKey KeyOf(const Net& n);
    void Remove(std::map<std::string, banRecord>::iterator it);
    // Open addressing from NetKey to the active ban's record: linear
    // probing, at most half full, erasure shifts the rest of the run back.
    // One slot per probe instead of a bucket and a node, and a slot can be
    // prefetched.
    class netIndex {
     public:
      const banRecord* Find(const NetKey& k) const;
      void Insert(const NetKey& k, const banRecord* rec);  // replaces an equal key
      void Erase(const NetKey& k);
      void Prefetch(const NetKey& k) const;
      size_t size() const { return used_; }
      template <typename F>
      void ForEachKey(F f) const {
        for (const Slot& s : slots_) {
          if (s.rec != nullptr) f(s.key);
        }
      }

     private:
      struct Slot {
        NetKey key;
        const banRecord* rec = nullptr;  // nullptr: empty
      };
      size_t Home(const NetKey& k) const { return NetKeyHash()(k) & (slots_.size() - 1); }
      void Grow();
      std::vector<Slot> slots_;
      size_t used_ = 0;
    };
    // The active ban with exactly this range, or nullptr.
    const banRecord* Lookup(const NetKey& k) const;
    bool MayHold(const NetKey& k) const;
    void FilterAdd(const NetKey& k);
    void RebuildFilter();

    Escalation esc_;
    std::map<std::string, banRecord> active_;
    std::map<std::string, Net> nets_;
    std::map<std::string, int64_t> escalated_;
    // Each active ban's record (map nodes stay put until erased), so a
    // lookup needs no walk of active_'s string keys.
    netIndex by_net_;
    // How many active bans use each (family, prefix length).
    std::map<std::pair<uint8_t, uint8_t>, size_t> lengths_;
    std::vector<uint64_t> filter_;  // bits set for the keys of by_net_
  };

  struct grant {
    std::string cidr;
    int64_t expiresAt = 0;
  };

  void RebuildWhitelistLocked();
  std::pair<int64_t, int64_t> effectiveThreshold(const Service& service) const;
  void recordAttempts(int64_t n);
  std::string banLocked(const std::string& ip, const Service& service, const std::string& reason);
  std::string banGivenLocked(std::string_view range, const Service& service);
  bool ServiceEnabledLocked(const Service& service) const;
  int64_t LongestWindowLocked() const;

  mutable std::mutex mu_;
  Policy policy_;                                // Guarded by mu_.
  Clock now_;                                    // Guarded by mu_ (set once).
  CIDRSet whitelist_;                            // Guarded by mu_.
  std::set<std::string> staticWhitelist_;        // Guarded by mu_.
  std::map<std::string, grant> grants_;          // Guarded by mu_.
  banManager bans_;                              // Guarded by mu_.
  CIDRSet rep_;                                  // Guarded by mu_.
  CIDRSet global_;                               // Guarded by mu_.
  WindowTable windows_;                          // Guarded by mu_.
  std::shared_ptr<GeoEvaluator> geo_;            // Guarded by mu_.
  bool paused_ = false;                          // Guarded by mu_.
  std::vector<base::IPAddr> live_;               // Guarded by mu_. Ascending, no repeats.
  bool alwaysOn_ = false;                        // Guarded by mu_.
  int64_t lockoutThreshold_ = 0;                 // Guarded by mu_.
  int64_t attemptsTotal_ = 0;                    // Guarded by mu_.
  std::map<int64_t, int64_t> attemptBuckets_;    // Guarded by mu_.
  std::deque<RecentBan> recentBans_;             // Guarded by mu_.
};

}  // namespace kestrom::engine
