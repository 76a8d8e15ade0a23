#include "firewall/filters.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/util.h"

namespace kestrom::firewall {

namespace wfp = platform::wfp;

namespace {

// A text the engine or a caller handed over, as a range: "a.b.c.d/n",
// "x::/n", or a single address.
std::optional<Net> ParseRange(const std::string& text) {
  if (auto p = Net::Parse(text)) return p;
  if (auto a = base::IPAddr::Parse(text)) return Net(*a, a->BitLen());
  return std::nullopt;
}

std::set<Net> WantedRanges(const RuleAddresses& addresses) {
  std::set<Net> out;
  if (addresses.typed) {
    out.insert(addresses.nets.begin(), addresses.nets.end());
  } else {
    for (const std::string& t : addresses.texts) {
      if (auto r = ParseRange(std::string(base::TrimSpace(t)))) out.insert(*r);
    }
  }
  return out;
}

// The set a filter's name places it in: the name up to its last '-'
// (range texts hold none).
std::string SetOf(const std::string& name) {
  size_t dash = name.rfind('-');
  return dash == std::string::npos ? std::string() : name.substr(0, dash + 1);
}

}  // namespace

wfp::Filter BlockFilter(const Direction& direction, const std::string& category, int64_t port,
                        const Net& range) {
  const std::string prefix = RulePrefix(direction, category, port);
  const std::string text = range.String();
  wfp::Filter f;
  f.key = wfp::Guid::FromName(prefix + text);
  f.name = prefix + text;
  f.description = base::Sprintf("Brakmor Kestrom blocks %s on TCP port %d (%s). %s", text, port,
                                category == kBlocklistCategory ? "global blocklist"
                                                               : category + " bans",
                                kRuleDescription);
  f.remote = range;
  f.local_ports = {static_cast<uint16_t>(port)};
  return f;
}

filtersApplier::filtersApplier(FilterEngineOpener open) : open_(std::move(open)) {}

filtersApplier::~filtersApplier() = default;

void filtersApplier::SetNote(std::shared_ptr<FiltersNote> note) {
  std::lock_guard<std::mutex> lock(mu_);
  note_ = std::move(note);
  note_shown_.reset();
}

void filtersApplier::updateNote() {
  if (!note_) return;
  const bool want = !sets_.empty();
  if (note_shown_ == want) return;
  base::Error err = want ? note_->Show(kFiltersNoteName, kFiltersNoteDescription)
                         : note_->Hide(kFiltersNoteName);
  if (err.ok()) note_shown_ = want;
}

void filtersApplier::forget() {
  engine_.reset();
  listed_ = false;
  sets_.clear();
}

base::Error filtersApplier::ready() {
  if (!engine_) {
    base::Result<std::unique_ptr<wfp::Engine>> e = open_();
    if (!e.ok()) return e.error();
    engine_ = std::move(const_cast<std::unique_ptr<wfp::Engine>&>(e.value()));
  }
  if (listed_) return {};
  base::Result<std::vector<wfp::Filter>> list = engine_->ListFilters();
  if (!list.ok()) {
    forget();
    return list.error();
  }
  sets_.clear();
  for (const wfp::Filter& f : *list) {
    std::string set = SetOf(f.name);
    if (set.rfind(kRuleWord, 0) != 0) continue;  // not a set of ours
    held& h = sets_[set];
    // A filter whose conditions are not what this applier writes, or a
    // second one for a range, is surplus: the next write of its set
    // deletes it.
    if (f.local_ports.empty() || h.ranges.count(f.remote)) {
      h.surplus.push_back(f.key);
    } else {
      h.ranges[f.remote] = f.key;
    }
  }
  listed_ = true;
  return {};
}

base::Result<std::vector<std::string>> filtersApplier::Read(const base::Context& /*ctx*/,
                                                            const Direction& direction,
                                                            const std::string& category,
                                                            int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Error err = ready(); !err.ok()) return base::Error::Wrap("firewall filters", err);
  std::vector<std::string> out;
  auto it = sets_.find(RulePrefix(direction, category, port));
  if (it == sets_.end()) return out;
  for (const auto& [range, key] : it->second.ranges) out.push_back(range.String());
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<filtersApplier::DropCounts> filtersApplier::Drops(int64_t since) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Error err = ready(); !err.ok()) return base::Error::Wrap("firewall filters", err);
  base::Result<std::vector<wfp::Drop>> drops = engine_->Drops(since);
  if (!drops.ok()) {
    forget();
    return base::Error::Wrap("firewall filters: drops", drops.error());
  }
  std::map<wfp::Guid, std::pair<const std::string*, const Net*>> owner;
  for (const auto& [prefix, h] : sets_) {
    for (const auto& [range, key] : h.ranges) owner[key] = {&prefix, &range};
  }
  DropCounts out;
  for (const wfp::Drop& d : *drops) {
    auto it = owner.find(d.filter);
    if (it != owner.end()) out[*it->second.first][it->second.second->String()]++;
  }
  return out;
}

base::Error filtersApplier::Replace(const base::Context& /*ctx*/, const Direction& direction,
                                    const std::string& category, int64_t port,
                                    const RuleAddresses& addresses) {
  const std::string prefix = RulePrefix(direction, category, port);
  if (direction != kBlock) {
    return base::Error::New(base::Sprintf("firewall filters: %s: only block sets are filters",
                                          prefix));
  }
  const std::set<Net> wanted = WantedRanges(addresses);
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Error err = ready(); !err.ok()) {
    return base::Error::Wrap(base::Sprintf("firewall filters: %s", prefix), err);
  }
  held& h = sets_[prefix];
  std::vector<wfp::Guid> remove = h.surplus;
  std::vector<Net> gone;
  for (const auto& [range, key] : h.ranges) {
    if (!wanted.count(range)) {
      remove.push_back(key);
      gone.push_back(range);
    }
  }
  std::vector<wfp::Filter> add;
  for (const Net& range : wanted) {
    if (!h.ranges.count(range)) add.push_back(BlockFilter(direction, category, port, range));
  }
  if (remove.empty() && add.empty()) {
    if (h.ranges.empty() && h.surplus.empty()) sets_.erase(prefix);
    updateNote();
    return {};
  }
  if (base::Error err = engine_->Apply(remove, add); !err.ok()) {
    // The transaction was aborted, so the engine holds the old set; still,
    // read everything back before the next write (the session may be
    // gone, or the filters changed behind our back).
    forget();
    return base::Error::Wrap(base::Sprintf("firewall filters: %s", prefix), err);
  }
  h.surplus.clear();
  for (const Net& range : gone) h.ranges.erase(range);
  for (const wfp::Filter& f : add) h.ranges[f.remote] = f.key;
  if (h.ranges.empty()) sets_.erase(prefix);
  updateNote();
  return {};
}

selectingApplier::selectingApplier(std::shared_ptr<Applier> rules,
                                   std::shared_ptr<Applier> filters, BlockSetChooser use_filters)
    : rules_(std::move(rules)), filters_(std::move(filters)), use_filters_(std::move(use_filters)) {}

base::Error RemoveAllFilters(const FilterEngineOpener& open) {
  base::Result<std::unique_ptr<wfp::Engine>> engine = open();
  if (!engine.ok()) return base::Error::Wrap("firewall filters: remove all", engine.error());
  return base::Error::Wrap("firewall filters: remove all", (*engine)->RemoveAll());
}

BlockSetKind KindOf(const std::string& category) {
  return category == kBlocklistCategory ? BlockSetKind::kBlocklist : BlockSetKind::kBans;
}

bool selectingApplier::toFilters(const Direction& direction, const std::string& category) const {
  return direction == kBlock && use_filters_ && use_filters_(KindOf(category));
}

bool selectingApplier::filtersInUse() {
  const bool chosen = use_filters_ && (use_filters_(BlockSetKind::kBans) ||
                                       use_filters_(BlockSetKind::kBlocklist));
  std::lock_guard<std::mutex> lock(mu_);
  filters_used_ |= chosen;
  return filters_used_;
}

base::Result<std::vector<std::string>> selectingApplier::Read(const base::Context& ctx,
                                                              const Direction& direction,
                                                              const std::string& category,
                                                              int64_t port) {
  const bool filters = toFilters(direction, category);
  Applier& chosen = filters ? *filters_ : *rules_;
  base::Result<std::vector<std::string>> first = chosen.Read(ctx, direction, category, port);
  if (!first.ok() || direction != kBlock || !filtersInUse()) return first;
  // Block sets may sit in the other back end from before a switch.
  Applier& other = filters ? *rules_ : *filters_;
  base::Result<std::vector<std::string>> second = other.Read(ctx, direction, category, port);
  std::vector<std::string> out = *first;
  if (second.ok()) {
    std::set<std::string> seen(out.begin(), out.end());
    for (const std::string& a : *second) {
      if (seen.insert(a).second) out.push_back(a);
    }
  }
  return out;
}

base::Error selectingApplier::Replace(const base::Context& ctx, const Direction& direction,
                                      const std::string& category, int64_t port,
                                      const RuleAddresses& addresses) {
  const bool filters = toFilters(direction, category);
  Applier& chosen = filters ? *filters_ : *rules_;
  if (base::Error err = chosen.Replace(ctx, direction, category, port, addresses); !err.ok()) {
    return err;
  }
  if (direction != kBlock || !filtersInUse()) return {};
  const auto key = std::make_tuple(direction, category, port);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = settled_.find(key);
    if (it != settled_.end() && it->second == filters) return {};
  }
  // The new back end carries the set now: empty the other one.
  Applier& other = filters ? *rules_ : *filters_;
  if (!other.Replace(ctx, direction, category, port, RuleAddresses{}).ok()) return {};
  std::lock_guard<std::mutex> lock(mu_);
  settled_[key] = filters;
  return {};
}

}  // namespace kestrom::firewall
