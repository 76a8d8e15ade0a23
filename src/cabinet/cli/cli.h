// The cabinet's command line: `cabinet serve` and the operator's commands
// on the store (operators, tokens, agents, commands, policy, blocklist, fleet bans,
// releases, settings).
//
// Every command but serve opens the store, makes its one change (one
// transaction) and exits; a running server hears of queued commands
// through the store's wake-up records within a fraction of a second.
//
// Exit codes: 0 success, 1 the operation failed, 2 a usage error.
//
// Thread-safety: Run is called once per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrom::cabinet {

struct CliIO {
  std::function<void(const std::string&)> out;  // standard output, whole lines
  std::function<void(const std::string&)> err;  // standard error, whole lines
  std::function<std::string()> read_stdin;      // for "policy set -"
  // One line of a secret (a password): not echoed when typed at a
  // terminal; none at the end of input.
  std::function<std::optional<std::string>(const std::string& prompt)> read_secret;
};

int RunCli(const std::vector<std::string>& args, const CliIO& io);

}  // namespace kestrom::cabinet
