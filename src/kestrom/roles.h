// The roles of the executable and the dispatch between them.
#pragma once

#include <string>
#include <vector>

namespace kestrom::app {

// Runs the role named by args[1] (args[0] is the program) and returns the
// process exit code.
int Dispatch(const std::vector<std::string>& args);

// Prints "kestrom <version> (<os>/<arch>)" and returns 0.
int PrintVersion();

}  // namespace kestrom::app
