#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "events_core/address.h"

namespace kestrom::engine {

namespace {

constexpr size_t kRecentBansKept = 25;
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// a - b, saturated instead of overflowing (policies may carry any int64).
int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// The oldest hour index still kept in the statistics at `now`.
int64_t OldestBucket(int64_t now) { return SatSub(now, kDay) / kHour; }

}  // namespace

int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Ban book

size_t Engine::banManager::NetKeyHash::operator()(const NetKey& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.addr.data(), 8);
  std::memcpy(&b, k.addr.data() + 8, 8);
  // Keyed per process like the window table: ban ranges follow attackers'
  // addresses too.
  return static_cast<size_t>(KeyedHash(a, b ^ (uint64_t{k.bits} << 1) ^ k.is4));
}

Engine::banManager::NetKey Engine::banManager::KeyOf(const Net& n) {
  NetKey k;
  k.addr = n.addr().bytes();
  if (n.is4()) std::fill(k.addr.begin() + 4, k.addr.end(), 0);
  k.bits = static_cast<uint8_t>(n.bits());
  k.is4 = n.is4() ? 1 : 0;
  return k;
}

int64_t Engine::banManager::durationForLevel(int64_t level) const {
  if (!esc_.DurationsSeconds || esc_.DurationsSeconds->empty()) return 0;
  const std::vector<int64_t>& list = *esc_.DurationsSeconds;
  if (level < 0) level = 0;
  if (static_cast<uint64_t>(level) >= list.size()) return list.back();
  return list[static_cast<size_t>(level)];
}

void Engine::banManager::ban(std::string_view range, const Service& service,
                             const std::string& country, int64_t now) {
  std::optional<Net> n = parseNet(range);
  if (!n) return;
  std::string key = n->String();
  if (active_.count(key) != 0) return;  // an active (even if ended) ban stays as it is
  auto esc = escalated_.find(key);
  int64_t level = esc == escalated_.end() ? 0 : esc->second;
  int64_t d = durationForLevel(level);
  banRecord rec{key, service, country, level, now, d > 0 ? SatAdd(now, d) : 0};
  auto added = active_.emplace(key, std::move(rec)).first;
  nets_.emplace(key, *n);
  NetKey nk = KeyOf(*n);
  by_net_.Insert(nk, &added->second);
  FilterAdd(nk);
  ++lengths_[{nk.is4, nk.bits}];
  escalated_[key] = level + 1;
}

bool Engine::banManager::MayHold(const NetKey& k) const {
  if (filter_.empty()) return false;
  size_t bit = (NetKeyHash()(k) >> 7) & (filter_.size() * 64 - 1);
  return (filter_[bit / 64] >> (bit % 64)) & 1;
}

void Engine::banManager::FilterAdd(const NetKey& k) {
  if (by_net_.size() * 8 > filter_.size() * 64) {
    RebuildFilter();  // grown: rebuilt at the new size, k included
    return;
  }
  size_t bit = (NetKeyHash()(k) >> 7) & (filter_.size() * 64 - 1);
  filter_[bit / 64] |= uint64_t{1} << (bit % 64);
}

void Engine::banManager::RebuildFilter() {
  size_t bits = 1 << 16;
  while (bits < by_net_.size() * 8) bits *= 2;
  filter_.assign(bits / 64, 0);
  by_net_.ForEachKey([&](const NetKey& k) {
    size_t bit = (NetKeyHash()(k) >> 7) & (bits - 1);
    filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  });
}

const Engine::banRecord* Engine::banManager::netIndex::Find(const NetKey& k) const {
  if (used_ == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(k);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.rec == nullptr) return nullptr;
    if (s.key == k) return s.rec;
  }
}

void Engine::banManager::netIndex::Prefetch(const NetKey& k) const {
  if (used_ != 0) __builtin_prefetch(&slots_[Home(k)]);
}

void Engine::banManager::netIndex::Insert(const NetKey& k, const banRecord* rec) {
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(k);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.rec == nullptr) {
      s.key = k;
      s.rec = rec;
      ++used_;
      return;
    }
    if (s.key == k) {
      s.rec = rec;
      return;
    }
  }
}

void Engine::banManager::netIndex::Erase(const NetKey& k) {
  if (used_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t i = Home(k);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].rec == nullptr) return;
    if (slots_[i].key == k) break;
  }
  // Backward shift: each later entry of the run moves into the hole when
  // its home slot does not lie in the (cyclic) stretch after the hole.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; slots_[j].rec != nullptr; j = (j + 1) & mask) {
    size_t home = Home(slots_[j].key);
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot();
  --used_;
}

void Engine::banManager::netIndex::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot());
  used_ = 0;
  for (const Slot& s : old) {
    if (s.rec != nullptr) Insert(s.key, s.rec);
  }
}

const Engine::banRecord* Engine::banManager::Lookup(const NetKey& k) const {
  return by_net_.Find(k);
}

namespace {

// Calls f(probe, bits, is4) for every (family, prefix length) in use that
// could hold ip, with the address to mask in that family. The same
// containment as Net::Contains: an IPv4 address (or its mapped form) lies
// in IPv4 ranges and in IPv6 ranges of mapped addresses, which are at
// least 96 bits long (::ffff:a.b.c.0/120); an IPv6 range shorter than that
// (::/64, ::/0) never holds an IPv4 address, though its bits would match
// the mapped form.
template <typename Lengths, typename F>
void ForEachProbe(const base::IPAddr& ip, const Lengths& lengths, F f) {
  std::optional<base::IPAddr> as4, as6;
  if (ip.is4()) {
    as4 = ip;
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    std::copy(ip.bytes().begin(), ip.bytes().begin() + 4, mapped.begin() + 12);
    as6 = base::IPAddr::V6(mapped);
  } else {
    as6 = ip;
    if (ip.is4in6()) as4 = ip.Unmap();
  }
  const bool v4_address = as4.has_value();
  for (const auto& [len, count] : lengths) {
    const auto& [is4, bits] = len;
    const std::optional<base::IPAddr>& probe = is4 ? as4 : as6;
    if (!probe) continue;
    if (!is4 && v4_address && bits < 96) continue;
    if (f(Net(*probe, bits))) return;
  }
}

}  // namespace

void Engine::banManager::PrefetchContaining(const base::IPAddr& ip) const {
  if (by_net_.size() == 0) return;
  ForEachProbe(ip, lengths_, [&](const Net& n) {
    NetKey k = KeyOf(n);
    if (MayHold(k)) by_net_.Prefetch(k);
    return false;
  });
}

std::optional<std::pair<std::string, Service>> Engine::banManager::containingBan(
    const base::IPAddr& ip, int64_t now) const {
  // Probe every prefix length in use in each family.
  std::optional<std::pair<std::string, Service>> found;
  ForEachProbe(ip, lengths_, [&](const Net& n) {
    NetKey k = KeyOf(n);
    if (!MayHold(k)) return false;
    const banRecord* rec = Lookup(k);
    if (rec == nullptr) return false;
    if (rec->ExpiresAt != 0 && rec->ExpiresAt <= now) return false;  // ended, not yet swept
    found.emplace(rec->CIDR, rec->Service);
    return true;
  });
  return found;
}

void Engine::banManager::Remove(std::map<std::string, banRecord>::iterator it) {
  auto net = nets_.find(it->first);
  if (net != nets_.end()) {
    NetKey nk = KeyOf(net->second);
    by_net_.Erase(nk);
    auto len = lengths_.find({nk.is4, nk.bits});
    if (len != lengths_.end() && --len->second == 0) lengths_.erase(len);
    nets_.erase(net);
  }
  active_.erase(it);
}

bool Engine::banManager::unban(std::string_view range) {
  std::optional<Net> n = parseNet(range);
  if (!n) return false;
  std::string key = n->String();
  escalated_.erase(key);
  auto it = active_.find(key);
  if (it == active_.end()) return false;
  Remove(it);
  RebuildFilter();
  return true;
}

std::vector<std::string> Engine::banManager::expireDue(int64_t now) {
  std::vector<std::string> removed;
  for (auto it = active_.begin(); it != active_.end();) {
    auto next = std::next(it);
    if (it->second.ExpiresAt != 0 && it->second.ExpiresAt <= now) {
      removed.push_back(it->first);
      Remove(it);
    }
    it = next;
  }
  if (!removed.empty()) RebuildFilter();
  return removed;
}

// ---------------------------------------------------------------------------
// Construction and policy

Engine::Engine(Clock clock, const Policy& policy)
    : policy_(policy),
      now_(clock ? std::move(clock) : Clock(wallClock)),
      bans_(policy.Escalation),
      alwaysOn_(policy.AlwaysOn.Enabled) {
  RebuildWhitelistLocked();
}

std::shared_ptr<Engine> Engine::New(Clock clock, const Policy& policy) {
  return std::make_shared<Engine>(std::move(clock), policy);
}

void Engine::RebuildWhitelistLocked() {
  whitelist_ = CIDRSet();
  staticWhitelist_.clear();
  if (!policy_.Whitelist) return;
  for (const std::string& entry : *policy_.Whitelist) {
    std::string key = whitelist_.Add(entry);
    if (!key.empty()) staticWhitelist_.insert(key);
  }
}

void Engine::SetPolicy(const Policy& policy) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_ = policy;
  alwaysOn_ = policy_.AlwaysOn.Enabled;
  RebuildWhitelistLocked();
  const int64_t now = now_();
  for (auto it = grants_.begin(); it != grants_.end();) {
    if (it->second.expiresAt != 0 && it->second.expiresAt <= now) {
      it = grants_.erase(it);
    } else {
      whitelist_.Add(it->second.cidr);
      ++it;
    }
  }
  bans_.SetEscalation(policy_.Escalation);
}

int64_t Engine::PolicyVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_.Version;
}

Policy Engine::CurrentPolicy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_;
}

void Engine::SetLockoutThreshold(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  lockoutThreshold_ = n;
}

int64_t Engine::LockoutThreshold() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lockoutThreshold_;
}

bool Engine::AlwaysOn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alwaysOn_;
}

bool Engine::StrictMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_.Mode == kModeStrict;
}

void Engine::SetPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = paused;
}

bool Engine::Paused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paused_;
}

void Engine::SetGeoEvaluator(std::shared_ptr<GeoEvaluator> geo) {
  std::lock_guard<std::mutex> lock(mu_);
  geo_ = std::move(geo);
}

// ---------------------------------------------------------------------------
// Evaluation

bool Engine::ServiceEnabledLocked(const Service& service) const {
  if (service.empty() || service == "rdp") return true;
  if (!policy_.Services || policy_.Services->empty()) return true;
  return std::find(policy_.Services->begin(), policy_.Services->end(), service) !=
         policy_.Services->end();
}

std::pair<int64_t, int64_t> Engine::effectiveThreshold(const Service& service) const {
  int64_t attempts = 5, window = 600;  // the built-in policy's threshold
  bool chosen = false;
  if (policy_.PerService) {
    auto it = policy_.PerService->find(service);
    if (it != policy_.PerService->end() && it->second.Attempts > 0 &&
        it->second.WindowSeconds > 0) {
      attempts = it->second.Attempts;
      window = it->second.WindowSeconds;
      chosen = true;
    }
  }
  if (!chosen && policy_.Threshold.Attempts > 0 && policy_.Threshold.WindowSeconds > 0) {
    attempts = policy_.Threshold.Attempts;
    window = policy_.Threshold.WindowSeconds;
  }
  // Always-On: stay below the Windows lockout threshold so an attack cannot
  // lock administrators out before the ban.
  if (alwaysOn_ && lockoutThreshold_ > 0) {
    int64_t cap = std::max<int64_t>(lockoutThreshold_ - 1, 1);
    attempts = std::max<int64_t>(std::min(attempts, cap), 1);
  }
  return {attempts, window};
}

int64_t Engine::LongestWindowLocked() const {
  int64_t longest = 600;
  if (policy_.Threshold.Attempts > 0 && policy_.Threshold.WindowSeconds > 0) {
    longest = policy_.Threshold.WindowSeconds;
  }
  if (policy_.PerService) {
    for (const auto& [service, t] : *policy_.PerService) {
      if (t.Attempts > 0 && t.WindowSeconds > 0) longest = std::max(longest, t.WindowSeconds);
    }
  }
  return longest;
}

void Engine::recordAttempts(int64_t n) {
  attemptsTotal_ += n;
  const int64_t now = now_();
  attemptBuckets_[now / kHour] += n;
  const int64_t oldest = OldestBucket(now);
  attemptBuckets_.erase(attemptBuckets_.begin(), attemptBuckets_.lower_bound(oldest));
}

std::string Engine::banLocked(const std::string& ip, const Service& service,
                              const std::string& reason) {
  std::string range = policy_.SingleIPBan ? std::string() : SubnetCIDR(ip);
  if (range.empty()) range = HostCIDR(ip);
  std::string country;
  if (auto* lookup = dynamic_cast<countryLookup*>(geo_.get())) country = lookup->Country(ip);
  bans_.ban(range, service, country, now_());
  recentBans_.push_back(RecentBan{range, service, country, reason, now_()});
  while (recentBans_.size() > kRecentBansKept) recentBans_.pop_front();
  return range;
}

Decision Engine::EvaluateAccess(const events::Event& event) {
  const std::string ip = events::NormalizeIP(event.IP);
  Decision d;
  d.Service = event.Service;
  std::lock_guard<std::mutex> lock(mu_);
  if (paused_) {
    d.Reason = kReasonPaused;
    return d;
  }
  std::optional<base::IPAddr> addr = base::IPAddr::Parse(ip);
  if (!addr || !events::IsPublicRoutableIP(*addr)) {
    d.Reason = kReasonNonRoutable;
    return d;
  }
  if (!ServiceEnabledLocked(event.Service)) {
    d.Reason = kReasonServiceOff;
    return d;
  }
  // The window and ban-index lookups are the accesses that usually miss
  // the cache; start them now so they overlap each other and the
  // allow-list and feed lookups.
  windows_.Prefetch(event.Service, *addr);
  bans_.PrefetchContaining(*addr);
  if (whitelist_.Contains(*addr)) {
    d.Verdict = VerdictAllow;
    d.Reason = kReasonWhitelisted;
    return d;
  }
  const int64_t now = now_();
  if (auto hit = bans_.containingBan(*addr, now)) {
    recordAttempts(1);
    d.Verdict = VerdictAlreadyBanned;
    d.CIDR = std::move(hit->first);
    d.Service = std::move(hit->second);
    d.Reason = kReasonAlreadyBanned;
    d.Attempts = 1;
    d.Repeat = true;
    return d;
  }
  if (geo_) {
    auto [blocked, why] = geo_->BlockedFor(ip, event.Service, policy_);
    if (blocked) {
      d.Reason = "geo: " + why;
      d.CIDR = banLocked(ip, event.Service, d.Reason);
      recordAttempts(1);
      d.Verdict = VerdictBan;
      d.NewBan = true;
      d.Attempts = 1;
      return d;
    }
  }
  if (policy_.Reputation.Enabled && policy_.Reputation.PreemptiveBlock &&
      (global_.Contains(*addr) || rep_.Contains(*addr))) {
    d.Reason = kReasonReputation;
    d.CIDR = banLocked(ip, event.Service, d.Reason);
    recordAttempts(1);
    d.Verdict = VerdictReputationBan;
    d.NewBan = true;
    d.Attempts = 1;
    return d;
  }
  auto [attempts, window] = effectiveThreshold(event.Service);
  int64_t count = windows_.Hit(event.Service, ip, *addr, event.TSUnix, window);
  if (count < attempts) {
    d.Verdict = VerdictCount;
    d.Reason = kReasonUnderThreshold;
    return d;
  }
  d.Reason = kReasonThreshold;
  d.CIDR = banLocked(ip, event.Service, d.Reason);
  windows_.Erase(event.Service, ip, *addr);
  recordAttempts(count);
  d.Verdict = VerdictBan;
  d.NewBan = true;
  d.Attempts = count;
  return d;
}

// ---------------------------------------------------------------------------
// Ban book operations

std::string Engine::banGivenLocked(std::string_view range, const Service& service) {
  std::string key = HostCIDR(range);
  if (key.empty()) return "";
  std::string country;
  if (auto* lookup = dynamic_cast<countryLookup*>(geo_.get())) {
    country = lookup->Country(banBaseIP(key));
  }
  bans_.ban(key, service, country, now_());
  return key;
}

std::string Engine::BanCIDR(std::string_view range, const Service& service) {
  std::lock_guard<std::mutex> lock(mu_);
  return banGivenLocked(range, service);
}

bool Engine::AdoptBan(std::string_view range, const Service& service) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t before = bans_.size();
  banGivenLocked(range, service);
  return bans_.size() > before;
}

bool Engine::Unban(std::string_view range) {
  std::lock_guard<std::mutex> lock(mu_);
  return bans_.unban(range);
}

std::vector<std::string> Engine::ExpireDue() {
  std::lock_guard<std::mutex> lock(mu_);
  return bans_.expireDue(now_());
}

std::vector<std::string> Engine::BannedCIDRs(const Service& service) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, rec] : bans_.active()) {
    if (service.empty() || rec.Service == service) keys.push_back(key);
  }
  if (whitelist_.Len() == 0 || keys.empty()) return keys;
  std::vector<Net> nets;
  nets.reserve(keys.size());
  for (const std::string& key : keys) {
    if (std::optional<Net> n = parseNet(key)) nets.push_back(*n);
  }
  return subtractWhitelist(nets, whitelist_.Nets());
}

std::vector<Net> Engine::BannedNets(const Service& service) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Net> nets;
  nets.reserve(bans_.size());
  auto net = bans_.nets().begin();
  for (const auto& [key, rec] : bans_.active()) {
    // Both maps hold the same keys in the same order.
    if (service.empty() || rec.Service == service) nets.push_back(net->second);
    ++net;
  }
  if (whitelist_.Len() == 0 || nets.empty()) return nets;
  return subtractWhitelistNets(nets, whitelist_.Nets());
}

ServiceBlockSet Engine::BlockSet(const Service& service) const {
  std::unique_lock<std::mutex> lock(mu_);
  ServiceBlockSet out;
  out.nets.reserve(bans_.size());
  auto net = bans_.nets().begin();
  for (const auto& [key, rec] : bans_.active()) {
    // Both maps hold the same keys in the same order.
    if (service.empty() || rec.Service == service) out.nets.push_back(net->second);
    ++net;
  }
  std::vector<Net> cut;
  if (!live_.empty() && !out.nets.empty() && !policy_.BanLiveSessions) {
    for (const base::IPAddr& ip : live_) {
      if (whitelist_.Contains(ip)) continue;
      bool inside = false;
      auto n = bans_.nets().begin();
      for (const auto& [key, rec] : bans_.active()) {
        if ((service.empty() || rec.Service == service) && n->second.Contains(ip)) {
          out.live_cuts.emplace_back(key, ip.String());
          inside = true;
        }
        ++n;
      }
      if (inside) cut.emplace_back(ip, ip.BitLen());
    }
    std::sort(out.live_cuts.begin(), out.live_cuts.end());
  }
  if ((whitelist_.Len() == 0 && cut.empty()) || out.nets.empty()) return out;
  std::vector<Net> allow = whitelist_.Nets();
  lock.unlock();
  // The subtraction works on copies: evaluations go on meanwhile (it is the
  // larger part of the cost with many bans).
  allow.insert(allow.end(), cut.begin(), cut.end());
  out.nets = subtractWhitelistNets(out.nets, allow);
  return out;
}

bool Engine::SetLiveSessions(std::vector<base::IPAddr> addresses) {
  for (base::IPAddr& ip : addresses) ip = ip.Unmap();
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::lock_guard<std::mutex> lock(mu_);
  if (addresses == live_) return false;
  live_ = std::move(addresses);
  return true;
}

std::vector<base::IPAddr> Engine::LiveSessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

std::vector<std::string> Engine::AllBannedCIDRs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(bans_.size());
  for (const auto& [key, rec] : bans_.active()) keys.push_back(key);
  return keys;
}

std::vector<BanSnapshot> Engine::BanSnapshots() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<BanSnapshot> out;
  out.reserve(bans_.size());
  for (const auto& [key, rec] : bans_.active()) {
    out.push_back(BanSnapshot{key, rec.Service, rec.BannedAt, rec.ExpiresAt});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Allow-list, grants, feeds

std::string Engine::AddWhitelist(std::string_view s) {
  std::lock_guard<std::mutex> lock(mu_);
  return whitelist_.Add(s);
}

bool Engine::IsWhitelisted(std::string_view ip) const {
  std::lock_guard<std::mutex> lock(mu_);
  return whitelist_.Contains(ip);
}

std::string Engine::AddGrant(std::string_view s, int64_t expires_at) {
  std::string key = HostCIDR(s);
  if (key.empty()) return "";
  std::lock_guard<std::mutex> lock(mu_);
  grants_[key] = grant{key, expires_at};
  whitelist_.Add(key);
  return key;
}

bool Engine::RemoveGrant(std::string_view s) {
  std::string key = HostCIDR(s);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = grants_.find(key);
  if (key.empty() || it == grants_.end()) return false;
  grants_.erase(it);
  if (staticWhitelist_.count(key) == 0) whitelist_.Remove(key);
  return true;
}

std::vector<std::string> Engine::AllowCIDRs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return whitelist_.List();
}

std::vector<Net> Engine::AllowNets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return whitelist_.Nets();
}

void Engine::ApplyReputationFeed(const std::vector<std::string>& list) {
  CIDRSet set;
  for (const std::string& s : list) set.Add(s);
  std::lock_guard<std::mutex> lock(mu_);
  rep_ = std::move(set);
}

void Engine::ApplyGlobalBlocklist(const std::vector<std::string>& list) {
  CIDRSet set;
  for (const std::string& s : list) set.Add(s);
  std::lock_guard<std::mutex> lock(mu_);
  global_ = std::move(set);
}

std::optional<std::vector<std::string>> Engine::GlobalBlockFirewallCIDRs() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!policy_.GlobalBlocklist.Enabled) return std::nullopt;
  return subtractWhitelist(global_.Nets(), whitelist_.Nets());
}

std::optional<std::vector<Net>> Engine::GlobalBlockFirewallNets() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!policy_.GlobalBlocklist.Enabled) return std::nullopt;
  return subtractWhitelistNets(global_.Nets(), whitelist_.Nets());
}

// ---------------------------------------------------------------------------
// Statistics

int64_t Engine::AttemptsTotal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return attemptsTotal_;
}

int64_t Engine::AttemptsLast24h() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t sum = 0;
  for (auto it = attemptBuckets_.lower_bound(OldestBucket(now_())); it != attemptBuckets_.end();
       ++it) {
    sum += it->second;
  }
  return sum;
}

int64_t Engine::BannedLast24h() const {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t since = SatSub(now_(), kDay);
  int64_t n = 0;
  for (const auto& [key, rec] : bans_.active()) n += rec.BannedAt >= since ? 1 : 0;
  return n;
}

int64_t Engine::BannedSince(int64_t t) const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (const auto& [key, rec] : bans_.active()) n += rec.BannedAt >= t ? 1 : 0;
  return n;
}

std::vector<int64_t> Engine::HourlyAttempts() const {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t h = now_() / kHour;
  std::vector<int64_t> out;
  out.reserve(24);
  for (int64_t i = h - 23; i <= h; ++i) {
    auto it = attemptBuckets_.find(i);
    out.push_back(it == attemptBuckets_.end() ? 0 : it->second);
  }
  return out;
}

std::vector<RecentBan> Engine::RecentBans(int64_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t size = static_cast<int64_t>(recentBans_.size());
  if (n < 1 || n > size) n = size;
  return std::vector<RecentBan>(recentBans_.rbegin(), recentBans_.rbegin() + n);
}

std::map<int64_t, int64_t> Engine::AttemptBucketsSnapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return attemptBuckets_;
}

void Engine::SeedAttemptBuckets(const std::map<int64_t, int64_t>& buckets) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t oldest = OldestBucket(now_());
  for (const auto& [index, count] : buckets) {
    if (index >= oldest) attemptBuckets_[index] += count;
  }
}

void Engine::SeedAttempts(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  attemptsTotal_ = std::max(attemptsTotal_, n);
}

// ---------------------------------------------------------------------------
// Bounded memory

size_t Engine::PruneIdleWindows() {
  std::lock_guard<std::mutex> lock(mu_);
  return windows_.DropOlderThan(SatSub(now_(), LongestWindowLocked()));
}

size_t Engine::WindowCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return windows_.size();
}

}  // namespace kestrom::engine
