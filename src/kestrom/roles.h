// The roles of the executable and the dispatch between them. The first
// command-line argument picks the role; it is compared exactly.
//
// Thread-safety: called once from main.
#pragma once

#include <string>
#include <vector>

namespace kestrom::app {

// Runs the role named by args[1] (args[0] is the program) and returns the
// process exit code. No argument, or one not in the table, is service mode.
int Dispatch(const std::vector<std::string>& args);

// Prints "kestrom <version> (<os>/<arch>)" and returns 0.
int PrintVersion();

// The directory that holds the running executable, "." when unknown. Every
// file of the agent lives there.
std::string dataDir();

// Replays synthetic failed RDP logons through the real pipeline and prints
// the banned ranges. `args` are those after "simulate". Exit codes: 0 a
// range was banned, 1 none, 2 bad flags.
int cmdSimulate(const std::vector<std::string>& args);

}  // namespace kestrom::app
