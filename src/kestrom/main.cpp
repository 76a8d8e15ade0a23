// The executable's entry: every role of the agent is chosen by the first
// command-line argument.
#include <cstdio>
#include <string>
#include <vector>

#include "build_settings.h"
#include "kestrom/roles.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  kestrom::platform::InitStdio();
  std::vector<std::string> args = kestrom::platform::CommandLineArgs(argc, argv);
  return kestrom::app::Dispatch(args);
}
