#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/util.h"
#include "platform/system/host.h"

namespace kestrom::platform {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

std::string MachineGUID() {
  std::ifstream in("/etc/machine-id", std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return std::string(base::TrimSpace(text.str()));
}

}  // namespace kestrom::platform
