#include "cabinet/ops/consensus_ops.h"

#include "base/format.h"
#include "base/util.h"
#include "cabinet/api/api.h"
#include "engine/ranges.h"

namespace kestrom::cabinet {

namespace {

// The canonical text of an address or range given exactly so (a range
// with host bits set is refused, so nobody acts on another range than the
// one they named).
base::Result<std::string> Canonical(const std::string& text) {
  const std::string trimmed(base::TrimSpace(text));
  const std::string cidr = engine::HostCIDR(trimmed);
  if (cidr.empty()) return base::Errorf("%q is not an IP address or range", text);
  if (trimmed.find('/') != std::string::npos && cidr != trimmed) {
    return base::Errorf("%q is not canonical; did you mean %s?", text, cidr);
  }
  return cidr;
}

bool PrintableNote(const std::string& note) {
  if (note.size() > kMaxConsensusNote) return false;
  for (unsigned char ch : note) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

base::Error Audit(PanelStore& panel, const std::string& who, int64_t now, const std::string& action,
                  const std::string& detail) {
  return panel.AddAudit({0, now, who, action, detail});
}

}  // namespace

base::Result<ConsensusView> ConsensusList(Store& store, int64_t now) {
  ConsensusView v;
  v.Rule = LoadReputationRule(store);
  auto ranges = store.Reputation(now, v.Rule);
  if (!ranges.ok()) return ranges.error();
  v.Ranges = std::move(ranges.value());
  auto blocked = store.ListConsensusBlocks();
  if (!blocked.ok()) return blocked.error();
  v.Blocked = std::move(blocked.value());
  return v;
}

base::Result<std::string> ConsensusDrop(Store& store, PanelStore& panel, const std::string& who,
                                        const std::string& range, int64_t now) {
  auto cidr = Canonical(range);
  if (!cidr.ok()) return cidr.error();
  auto dropped = store.DropConsensus(*cidr);
  if (!dropped.ok()) return dropped.error();
  if (!dropped.value()) return base::Errorf("%s is not in the consensus", *cidr);
  if (base::Error e = Audit(panel, who, now, "consensus-drop", *cidr); !e.ok()) return e;
  return cidr;
}

base::Result<std::string> ConsensusBlock(Store& store, PanelStore& panel, const std::string& who,
                                         const std::string& range, const std::string& note,
                                         int64_t now) {
  auto cidr = Canonical(range);
  if (!cidr.ok()) return cidr.error();
  if (!PrintableNote(note)) {
    return base::Errorf("note: at most %d printable characters", kMaxConsensusNote);
  }
  if (base::Error e = store.BlockConsensus({*cidr, "", note, now}); !e.ok()) return e;
  if (base::Error e = Audit(panel, who, now, "consensus-block",
                            *cidr + (note.empty() ? "" : " (" + note + ")"));
      !e.ok()) {
    return e;
  }
  return cidr;
}

base::Result<std::string> ConsensusUnblock(Store& store, PanelStore& panel, const std::string& who,
                                           const std::string& range, int64_t now) {
  auto cidr = Canonical(range);
  if (!cidr.ok()) return cidr.error();
  auto removed = store.UnblockConsensus(*cidr);
  if (!removed.ok()) return removed.error();
  if (!removed.value()) return base::Errorf("%s is not blocked", *cidr);
  if (base::Error e = Audit(panel, who, now, "consensus-unblock", *cidr); !e.ok()) return e;
  return cidr;
}

}  // namespace kestrom::cabinet
