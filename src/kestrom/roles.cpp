#include "kestrom/roles.h"

#include <cstdio>

#include "base/format.h"
#include "build_settings.h"
#include "platform/console.h"

namespace kestrom::app {

int PrintVersion() {
  std::string line = base::Sprintf("kestrom %s (%s/%s)\n", build::kVersion, platform::kOSName,
                                   platform::kArchName);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

int Dispatch(const std::vector<std::string>& args) {
  std::string first = args.size() > 1 ? args[1] : "";
  if (first == "-v" || first == "version" || first == "--version") {
    platform::AttachParentConsole();
    return PrintVersion();
  }
  std::fputs("this role is not available in this build\n", stderr);
  return 1;
}

}  // namespace kestrom::app
