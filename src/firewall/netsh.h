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

namespace kestrom::firewall {

// Where the tools are started from.
struct ShellTools {
  std::string netsh;
  std::string powershell;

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

  // The memory of a triple just written whole with `rules`.
  void Build(const std::vector<RuleSpec>& rules);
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
chunkUpdate planChunkUpdate(const chunkMemory& memory, const std::vector<RuleSpec>& rules);
// Makes `memory` what the firewall holds once `up` has been carried out.
void commitChunkUpdate(chunkMemory& memory, chunkUpdate&& up);

// The shell applier. It remembers, per (direction, category, port), the
// chunks it last wrote and their addresses, so that a later Replace changes
// only what changed:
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
// The full rewrite is used whenever that memory is missing or may be
// stale: the first write of a triple after start, after any failed tool
// run, after a Read of the triple (adoption), and for an empty list (clear,
// after which the memory is dropped). It reads the names of the triple's
// rules once through PowerShell, deletes indexes 0..N (N = number of new
// chunks; outcomes ignored) and every other index the read returned, then
// adds the chunks in order. When the read fails, deleting past N goes on
// until a delete fails, but at most kStaleProbe names past N, so a netsh
// that reports success for everything (Wine's) still ends after a bounded
// number of launches.
//
// A write is never cut short between its deletes and its adds: the
// caller's context is checked before the first launch only; each launch is
// then bounded by kLaunchTimeout instead. A failed in-place update (a rule
// deleted by hand, a tool error) falls back to the full rewrite at once.
class netshApplier : public Applier {
 public:
  explicit netshApplier(ShellTools tools = ShellTools::System());
  ~netshApplier() override;

  // Runs the read pipeline for the triple's rules. A PowerShell run that
  // fails reads as no rules (an empty list, no error). Forgets what this
  // applier wrote to the triple (the next Replace rewrites it whole).
  base::Result<std::vector<std::string>> Read(const base::Context& ctx,
                                              const Direction& direction,
                                              const std::string& category,
                                              int64_t port) override;

  // Makes the triple's rules carry exactly the addresses of `rules`, as
  // described above. A failed add ends the full rewrite with
  // "netsh add rule <name>: <run error>"; rules added before stay, later
  // ones are not attempted. Calls for one triple must not overlap (the
  // Manager serialises them); different triples may run at once.
  base::Error Replace(const base::Context& ctx, const Direction& direction,
                      const std::string& category, int64_t port,
                      const std::vector<RuleSpec>& rules) override;

  const ShellTools& tools() const { return tools_; }

  // Past index N, at most this many deletes when the names could not be
  // read.
  static constexpr int64_t kStaleProbe = 16;

 private:
  using Written = chunkMemory;

  base::Error fullRewrite(const base::Context& ctx, const Direction& direction,
                          const std::string& category, int64_t port,
                          const std::vector<RuleSpec>& rules);
  // Brings the rules from what `memory` says was written to `rules` in
  // place (set, then add, then delete) and updates `memory`; "no error"
  // without a launch when nothing changes. Sets `fell_back` when it had to
  // read the rules back and converge instead.
  base::Error incremental(const base::Context& ctx, const Direction& direction,
                          const std::string& category, int64_t port, Written& memory,
                          const std::vector<RuleSpec>& rules, bool& fell_back);
  // Indexes of the triple's rules as PowerShell lists them; nullopt when
  // the read failed.
  std::optional<std::vector<int64_t>> readIndexes(const base::Context& ctx,
                                                  const std::string& prefix);
  base::Error run(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error addRule(const base::Context& ctx, const Direction& direction, const std::string& name,
                      int64_t port, const std::vector<std::string>& addresses);

  const ShellTools tools_;
  std::mutex mu_;
  // What was last written to each triple, when known.
  std::map<std::tuple<std::string, std::string, int64_t>, std::shared_ptr<Written>>
      written_;  // Guarded by mu_ (the pointee belongs to the triple's writer).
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
