// The shell applier: drives the Windows Firewall through netsh (add and
// delete rule) and PowerShell (read rules back, remove legacy rules), each
// step one child process run through platform::RunProcess: hidden window,
// output captured, killed when the caller's context ends.
//
// The tools are started by full path from the system directory (never found
// on the search path); the paths are injectable so tests can run stand-ins.
// Only rule names built by rules.h and canonical addresses reach a command
// line; every value inside PowerShell text goes through
// base::PowerShellQuote.
//
// Thread-safety: netshApplier holds only its immutable tool paths; every
// function may be called from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "firewall/manager.h"
#include "platform/process/process.h"

namespace kestrom::firewall {

// Starts one tool and waits for it: the program, its arguments. Tests put
// an in-process stand-in here; production leaves it empty (a child process
// through platform::RunProcess).
using ToolLauncher = std::function<platform::RunResult(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// Where the tools are started from.
struct ShellTools {
  std::string netsh;
  std::string powershell;
  // Empty: a child process.
  ToolLauncher launch;
  // How long one launch may take before it is killed (0: kLaunchTimeout).
  std::chrono::milliseconds launch_timeout{0};

  platform::RunResult Run(const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) const;

  // netsh and PowerShell in the system directory (on POSIX, the plain names
  // looked up on PATH, where tests and scripts put the stand-ins).
  static ShellTools System();
};

// Display-name prefixes of the per-address rules of earlier releases,
// removed at service start.
inline const std::vector<std::string> kLegacyRulePrefixes = {"RDP-Bruteforce-Block"};

// Deletions of a triple's chunks never go past this index (4096 names).
inline constexpr int64_t kMaxChunkIndex = 4095;

// Runs netsh once with `args`. On failure the error reads
// "<run error>: <output trimmed>" ("exit status 1: No rules match ...")
// with the run error as its cause.
base::Error runNetsh(const base::Context& ctx, const std::string& netsh,
                     const std::vector<std::string>& args);
base::Error runNetsh(const base::Context& ctx, const ShellTools& tools,
                     const std::vector<std::string>& args);

// The PowerShell text that lists the triple's rules under `prefix`, one line
// per remote address: the rule's display name, a tab, the address ("Any"
// for a rule without addresses). No line is long, so a console that wraps
// long lines (Windows PowerShell may, at its width, even into a pipe)
// never breaks one.
std::string ReadRulesCommand(const std::string& prefix);
// The rules in the output of ReadRulesCommand (standard output only), by
// chunk index (a rule name that is not `prefix` and a chunk index is
// skipped; lines of one name are merged). Addresses as
// parseRemoteAddresses gives them. nullopt when a line is not "name, tab,
// address" (a line broken in two, text that is not the listing): a
// listing that may miss addresses is no listing.
std::optional<std::map<int64_t, std::vector<std::string>>> parseRuleListing(
    std::string_view output, std::string_view prefix);

// The addresses in the output of the read pipeline: lines trimmed, empty
// lines and "Any" (any letter case) dropped. An IPv4 range that PowerShell
// shows with a dotted mask ("192.0.2.0/255.255.255.0") and any address or
// range that parses is returned in canonical form ("192.0.2.0/24"); other
// lines are kept as they stand.
std::vector<std::string> parseRemoteAddresses(std::string_view output);

// The chunks of one triple as the shell applier last wrote them.
struct chunkMemory {
  // Chunk i's addresses as the rule holds them, and the length of its
  // "remoteip=" value.
  std::vector<std::vector<std::string>> chunks;
  std::vector<size_t> lengths;
  // Every address, ascending, with the chunk holding it.
  std::vector<std::pair<std::string, uint32_t>> index;
  // Chunk indexes that no rule carries (a gap in what was read back); empty
  // when every chunk exists.
  std::vector<char> absent;

  // The memory of a triple just written whole with `rules`.
  void Build(const std::vector<PlannedRule>& rules);
  // The memory of what a read found: chunk index -> addresses.
  void FromListing(const std::map<int64_t, std::vector<std::string>>& listing);
  bool Absent(size_t c) const { return c < absent.size() && absent[c]; }
};

// The launches of an in-place update, and what changes in the memory.
struct chunkUpdate {
  std::vector<size_t> set;  // existing chunks rewritten in place
  std::vector<size_t> add;  // new chunks
  std::vector<size_t> del;  // chunks emptied (the highest indexes)
  // The new addresses of every chunk in `set` and `add`, by index.
  std::map<size_t, std::vector<std::string>> contents;
  bool none() const { return set.empty() && add.empty() && del.empty(); }

  // For commitChunkUpdate: what left (positions in the old index), what
  // came (with its chunk) and how chunks were renumbered.
  std::vector<size_t> removed;
  std::vector<std::pair<std::string, uint32_t>> added;
  std::vector<uint32_t> remap;
  std::vector<size_t> lengths;
};

// Plans the in-place update from `memory` to the addresses of `rules`
// (described below); reads `memory` only and copies no unchanged chunk.
chunkUpdate planChunkUpdate(const chunkMemory& memory, const std::vector<PlannedRule>& rules);
// Makes `memory` what the firewall holds once `up` has been carried out.
void commitChunkUpdate(chunkMemory& memory, chunkUpdate&& up);

// The shell applier. It plans the rules of a triple itself (rules.h: the
// addresses cleaned, sorted and cut into named chunks of at most 1000), and
// remembers, per (direction, category, port), the chunks it last wrote and
// their addresses, so that a later Replace changes only what changed:
//   - a chunk whose addresses change is rewritten in place ("netsh
//     advfirewall firewall set rule name=... new remoteip=..."), so no
//     address stays unblocked while the rule is updated;
//   - new addresses go into chunks that have room (chunks already being
//     rewritten first), and a new chunk is added only when all are full;
//   - a chunk that becomes empty is deleted; to keep the indexes dense, an
//     emptied chunk other than the last takes over the last chunk's
//     addresses and the last one is deleted instead.
// So one new ban costs one launch and one expiry at most two. Which
// addresses share a chunk may then differ from the sorted plan; names, the
// 1000-address cap and the argument limit hold.
//
// When that memory is missing or may be stale (the first write of a
// triple after start, after any failed tool run, after a Read of the
// triple), the triple's rules are read back first, names and addresses, in
// one PowerShell run, and the same in-place update converges them on the
// list: no rule is ever deleted or emptied while it carries an address the
// list still wants, so a restart over existing rules, a retry after a
// failure and a rule deleted by hand never unblock a banned address. A
// failed in-place update from memory is converged again from a fresh read
// at once. An empty list deletes every chunk the memory (or the read)
// knows.
//
// A read that fails (PowerShell failed, timed out, or printed a listing
// that is not whole) makes the write fail (it is retried, see manager.h);
// only when the rules of a triple could not be read kBlindAfterFailedReads
// times in a row (PowerShell missing, broken or too slow) is the write
// blind, and even then no address of the plan is ever without a rule:
//   1. the plan is added under spare names (chunk i as index
//      kSpareBase + i; a name already taken is set instead);
//   2. what a read would have found is deleted: the plan's indexes, then
//      past them until a delete fails, at most kStaleProbe of them, so a
//      netsh that reports success for everything (Wine's, even for a set
//      of a missing rule) still ends after a bounded number of launches;
//   3. the plan is added under its own names (again set when taken);
//   4. the spare rules are deleted, and past them as in 2.
// A failure in 1 or 3 ends the write with what was added still standing; a
// spare rule that could not be deleted only blocks more than the plan, and
// the memory is then dropped so the next write reads first (a later read
// finds spare chunks like any other and converges them away).
//
// A read or a write launch is bounded by kLaunchTimeout (tests may set
// ShellTools::launch_timeout).
//
// A write is never cut short in the middle: the caller's context is
// checked before the first launch only; each launch is then bounded by
// kLaunchTimeout instead.
class netshApplier : public Applier {
 public:
  explicit netshApplier(ShellTools tools = ShellTools::System());
  ~netshApplier() override;

  // Runs the read pipeline for the triple's rules. A PowerShell run that
  // fails is an error ("firewall rules <prefix>* could not be read: ..."),
  // never an empty list. Forgets what this applier wrote to the triple (the
  // next Replace reads it back first).
  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override;

  // Makes the triple's rules carry exactly the addresses of `rules`, as
  // described above. A failed launch ends the write with an error naming
  // the rule ("netsh add rule <name>: <run error>", "netsh set rule ...",
  // "netsh delete rule ..."); what was done before stays. Calls for one triple must not overlap (the
  // Manager serialises them); different triples may run at once.
  base::Error Replace(const base::Context& ctx, const Direction& direction,
                      const std::string& category, int64_t port,
                      const RuleAddresses& addresses) override;
  // Forgets what this applier wrote to the triple.
  void Forget(const Direction& direction, const std::string& category, int64_t port) override;

  // The same for rules already planned for the triple (rules.h).
  base::Error ReplaceRules(const base::Context& ctx, const Direction& direction,
                           const std::string& category, int64_t port,
                           const std::vector<PlannedRule>& rules);

  const ShellTools& tools() const { return tools_; }

  // Past index N, at most this many deletes when the names could not be
  // read.
  static constexpr int64_t kStaleProbe = 16;
  // Failed reads of a triple in a row before a write goes ahead blind.
  static constexpr int64_t kBlindAfterFailedReads = 3;
  // The first chunk index of the spare names of a blind write.
  static constexpr int64_t kSpareBase = 2048;

 private:
  using Written = chunkMemory;

  // Writes without knowing the rules (see above). `whole` is false when a
  // spare rule may have stayed.
  base::Error blindWrite(const base::Context& ctx, const Direction& direction,
                         const std::string& category, int64_t port,
                         const std::vector<PlannedRule>& rules, bool& whole);
  // The in-place update from `memory`; on success `memory` is what the
  // firewall holds.
  base::Error incremental(const base::Context& ctx, const Direction& direction,
                          const std::string& category, int64_t port, Written& memory,
                          const std::vector<PlannedRule>& rules);
  // The triple's rules as PowerShell lists them; nullopt when the read
  // failed.
  std::optional<Written> readBack(const std::string& prefix);
  base::Error run(const base::Context& ctx, const std::vector<std::string>& args);
  std::chrono::milliseconds launchTimeout() const;
  base::Error addRule(const base::Context& ctx, const Direction& direction, const std::string& name,
                      int64_t port, const std::vector<std::string>& addresses);

  const ShellTools tools_;
  std::mutex mu_;
  // What was last written to each triple, when known.
  std::map<std::tuple<std::string, std::string, int64_t>, std::shared_ptr<Written>>
      written_;  // Guarded by mu_ (the pointee belongs to the triple's writer).
  // Failed reads in a row, per triple.
  std::map<std::tuple<std::string, std::string, int64_t>, int64_t> failed_reads_;  // Guarded by mu_.
};

// How long one netsh or PowerShell launch may take before it is killed.
inline constexpr std::chrono::seconds kLaunchTimeout{60};

// Removes the rules named with a legacy prefix through PowerShell. For
// each prefix that removed something (a count other than "0"), logs
// "firewall: removed <n> legacy per-IP block rules matching "<prefix>*" ...".
// Every failure is ignored. `log` may be empty.
void CleanupLegacyRules(const base::Context& ctx, const base::Logf& log,
                        const ShellTools& tools = ShellTools::System());

}  // namespace kestrom::firewall
