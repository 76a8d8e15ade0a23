// The executable's entry: every role of the agent is chosen by the first
// command-line argument.
#include <cstdio>
#include <string>
#include <vector>

#include "build_settings.h"
#include "kestrom/roles.h"
#include "platform/process/console.h"
#include "platform/process/dll_search.h"

int main(int argc, char** argv) {
  // Before anything else can load a DLL: System32 only, never the
  // executable's folder. Should Windows refuse, the static imports are
  // KnownDLLs anyway and the delay-loads still ask for System32.
  (void)kestrom::platform::RestrictDllSearch();
  kestrom::platform::InitStdio();
  std::vector<std::string> args = kestrom::platform::CommandLineArgs(argc, argv);
  return kestrom::app::Dispatch(args);
}
