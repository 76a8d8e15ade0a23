// Registry writers shared by both builds: they go through the root-aware
// setters, so the POSIX stand-in records the same values tests read back.
#include "platform/system/registry.h"

#include "base/format.h"

namespace kestrom::platform {

namespace {
std::string SourceKey(const std::string& source) {
  return std::string(kApplicationLogKey) + "\\" + source;
}
}  // namespace

base::Error RegisterEventLogSource(const std::string& source, const std::string& message_file) {
  if (source.empty() || source.find('\\') != std::string::npos) {
    return base::Errorf("registry: invalid event source name %q", source);
  }
  if (base::Error err = RegistrySetString(RegistryRoot::kLocalMachine, SourceKey(source),
                                          "EventMessageFile", message_file, true);
      !err.ok()) {
    return err;
  }
  return RegistrySetDword(RegistryRoot::kLocalMachine, SourceKey(source), "TypesSupported", 7);
}

base::Error RemoveEventLogSource(const std::string& source) {
  if (source.empty() || source.find('\\') != std::string::npos) {
    return base::Errorf("registry: invalid event source name %q", source);
  }
  return RegistryDeleteTree(RegistryRoot::kLocalMachine, SourceKey(source));
}

}  // namespace kestrom::platform
