// The Filtering Platform applier, for large block lists: each block set
// (direction "block", category, port) becomes one persistent block filter
// per range in the agent's own sublayer (platform/firewall/wfp.h), and a
// set is replaced in one transaction that adds and deletes only the
// difference, so traffic sees the old set or the new one, never a gap and
// never half of a change. A failed call aborts the whole transaction: the
// engine then holds exactly the old set, and the write is retried by the
// manager.
//
// A filter's key is derived from its set and its range (the same on every
// machine and run), its name is the set's rule prefix followed by the
// range ("Brakmor-block-blocklist-3389-203.0.113.0/24"), so
// `netsh wfp show filters` lists them readably and a restarted agent knows
// which set each filter belongs to. At the first use (and after any
// failure) the applier enumerates its provider's filters once and
// converges every set from there, so a restart over existing filters adds
// and deletes nothing that stays wanted.
//
// Only block sets go here; Replace of an "allow" set fails.
//
// Also here: selectingApplier, which sends the block sets an operator
// chose to the filters and everything else to the rules applier.
//
// Thread-safety: both appliers may be called from many threads at once;
// the filters applier serialises its engine calls (one transaction at a
// time, as the filter engine allows).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "firewall/manager.h"
#include "firewall/rules.h"
#include "platform/firewall/wfp.h"

namespace kestrom::firewall {

// Opens a session on the filter engine (platform::wfp::Open in
// production).
using FilterEngineOpener = std::function<base::Result<std::unique_ptr<platform::wfp::Engine>>()>;

// The filter that blocks `range` for the set (direction, category, port).
platform::wfp::Filter BlockFilter(const Direction& direction, const std::string& category,
                                  int64_t port, const Net& range);

// The one Windows Firewall rule that tells a wf.msc user where the
// filters are: disabled (it allows or blocks nothing), inbound, named and
// described as below. Written through the firewall's rule interface (the
// COM facility) by whoever implements FiltersNote.
inline constexpr char kFiltersNoteName[] = "Brakmor-filters-note";
inline constexpr char kFiltersNoteDescription[] =
    "Brakmor Kestrom enforces its large block lists with Windows Filtering Platform filters, "
    "which Windows Defender Firewall with Advanced Security does not show. They are enforced "
    "whether or not the firewall profile is on. List them with: netsh wfp show filters "
    "(provider \"Brakmor Kestrom\"). This rule is disabled and does nothing. Managed by "
    "Brakmor (do not edit)";

// Writes or removes that rule.
class FiltersNote {
 public:
  virtual ~FiltersNote() = default;
  // Makes the disabled rule exist with the given name and description.
  virtual base::Error Show(const std::string& name, const std::string& description) = 0;
  // Removes it (none is no error).
  virtual base::Error Hide(const std::string& name) = 0;
};

class filtersApplier : public Applier {
 public:
  explicit filtersApplier(FilterEngineOpener open = platform::wfp::Open);
  ~filtersApplier() override;

  // After each successful write, the note is shown while any set is in
  // the filters and hidden when none is left; a failure of the note fails
  // no write and is tried again at the next one. Null: no note.
  void SetNote(std::shared_ptr<FiltersNote> note);

  // The ranges of the set's filters, canonical texts in ascending byte order.
  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override;

  // The connection attempts the filters dropped at or after `since` (Unix
  // seconds), counted per set (its rule prefix) and range (canonical
  // text), from the engine's net events: a banned range that keeps
  // knocking shows here, one that is banned yet never dropped does not.
  // Filters of no set of ours are not counted.
  using DropCounts = std::map<std::string, std::map<std::string, int64_t>>;
  base::Result<DropCounts> Drops(int64_t since);

  // Makes the set's filters block exactly `addresses` (texts that are no
  // address or range are left out), in one transaction. Errors read
  // "firewall filters: <set prefix>: <call> <what>: 0x<code>".
  base::Error Replace(const base::Context& ctx, const Direction& direction,
                      const std::string& category, int64_t port,
                      const RuleAddresses& addresses) override;

 private:
  // The filters of one set: range -> key of the filter carrying it, and
  // keys of surplus filters (a second filter of one range) to delete.
  struct held {
    std::map<Net, platform::wfp::Guid> ranges;
    std::vector<platform::wfp::Guid> surplus;
  };
  base::Error ready();  // under mu_: engine open and listing loaded
  void forget();        // under mu_
  void updateNote();    // under mu_

  const FilterEngineOpener open_;
  std::mutex mu_;
  std::unique_ptr<platform::wfp::Engine> engine_;  // Guarded by mu_.
  bool listed_ = false;                            // Guarded by mu_.
  std::map<std::string, held> sets_;               // Guarded by mu_. By set prefix.
  std::shared_ptr<FiltersNote> note_;              // Guarded by mu_.
  std::optional<bool> note_shown_;                 // Guarded by mu_. Unknown at start.
};

// The kinds of block sets an operator can place: the services' bans and
// the global blocklist.
enum class BlockSetKind { kBans, kBlocklist };
BlockSetKind KindOf(const std::string& category);

// Removes every filter of the agent, its sublayer and its provider, in one
// transaction (uninstallation). An engine that holds nothing of ours is
// left as it is; one that cannot be opened is an error.
base::Error RemoveAllFilters(const FilterEngineOpener& open = platform::wfp::Open);

// Which back end a kind of block set goes to: true for the filters. Asked
// at every block write; allow sets always go to the rules.
using BlockSetChooser = std::function<bool(BlockSetKind kind)>;

// Routes each triple to one of two appliers. When a triple moves (a
// policy change, or the first write after a start), it is written to its
// new back end first and removed from the other one after, so no address
// is unblocked on the way. A removal that fails does not fail the write
// (the set is enforced where it was chosen); it is tried again at the
// triple's next write.
//
// The filter engine is not touched at all while no kind is placed in the
// filters and none was written there by this process: a machine that
// never uses filters never opens it (and a broken or missing engine, as
// under Wine, cannot affect the rules).
class selectingApplier : public Applier {
 public:
  selectingApplier(std::shared_ptr<Applier> rules, std::shared_ptr<Applier> filters,
                   BlockSetChooser use_filters);

  // What both back ends hold for the triple (the chosen one first), so
  // bans written before a switch are adopted too.
  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override;
  base::Error Replace(const base::Context& ctx, const Direction& direction,
                      const std::string& category, int64_t port,
                      const RuleAddresses& addresses) override;

 private:
  bool toFilters(const Direction& direction, const std::string& category) const;
  bool filtersInUse();

  const std::shared_ptr<Applier> rules_, filters_;
  const BlockSetChooser use_filters_;
  std::mutex mu_;
  // Per triple, where it was last written whole while the other back end
  // was made empty (true: the filters); absent when not known yet.
  std::map<std::tuple<std::string, std::string, int64_t>, bool> settled_;  // Guarded by mu_.
  bool filters_used_ = false;  // Guarded by mu_.
};

}  // namespace kestrom::firewall
