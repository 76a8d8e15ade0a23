#include <limits.h>
#include <pwd.h>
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

std::string UserName() {
  const uid_t uid = geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "uid:" + std::to_string(static_cast<unsigned long>(uid));
}

}  // namespace kestrom::platform
