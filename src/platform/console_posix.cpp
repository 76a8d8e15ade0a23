#include "platform/console.h"

namespace kestrom::platform {

const char* const kOSName = "linux";
#if defined(__x86_64__)
const char* const kArchName = "amd64";
#elif defined(__aarch64__)
const char* const kArchName = "arm64";
#else
const char* const kArchName = "unknown";
#endif

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void InitStdio() {}

void AttachParentConsole() {}

}  // namespace kestrom::platform
