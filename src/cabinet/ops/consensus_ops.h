// The operator's actions on the fleet's consensus (the ranges enough active
// agents banned lately, which every agent is handed): list it, drop a range
// from it, block-list a range so it never enters it, and lift such a block.
// Each action validates its input, acts on the store and records the audit
// entry in one call, whoever calls it (the panel's API or the command
// line), so both refuse alike and leave the same audit entries.
//
// Errors: "store: ..." when the store fails; "... is not an IP address or
// range" / "... is not canonical ..." for bad input; "... is not in the
// consensus" / "... is not blocked" when there is nothing to act on.
//
// Thread-safety: stateless; the stores' own rules hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cabinet/store/panel_store.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet {

struct ConsensusView {
  ReputationRule Rule;
  std::vector<ReputationRange> Ranges;
  std::vector<RangeEntry> Blocked;
};

base::Result<ConsensusView> ConsensusList(Store& store, int64_t now);

// Each returns the canonical range acted on. `who` names the operator in
// the audit log.
base::Result<std::string> ConsensusDrop(Store& store, PanelStore& panel, const std::string& who,
                                        const std::string& range, int64_t now);
base::Result<std::string> ConsensusBlock(Store& store, PanelStore& panel, const std::string& who,
                                         const std::string& range, const std::string& note,
                                         int64_t now);
base::Result<std::string> ConsensusUnblock(Store& store, PanelStore& panel, const std::string& who,
                                           const std::string& range, int64_t now);

// The longest note of a consensus block.
inline constexpr size_t kMaxConsensusNote = 200;

}  // namespace kestrom::cabinet
