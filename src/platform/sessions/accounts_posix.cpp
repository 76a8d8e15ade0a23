// Stand-in: canned "net" outputs read from files (see accounts.h).
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/format.h"
#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/sessions/accounts.h"

namespace kestrom::platform {

namespace {

std::mutex mu;
std::string stand_in_dir = "/var/lib/brakmor/net";  // Guarded by mu.

// The whole file, or an error when it cannot be read (the "command failed").
base::Result<std::string> ReadCanned(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("open %s: no such file", path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return text;
}

std::string PathOf(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu);
  return JoinPath(stand_in_dir, name);
}

}  // namespace

void SetAccountsStandInDir(std::string dir) {
  std::lock_guard<std::mutex> lock(mu);
  stand_in_dir = std::move(dir);
}

base::Result<LockoutPolicy> ReadLockoutPolicy(
    const std::function<LockoutPolicy(std::string_view)>& parse_net_accounts) {
  base::Result<std::string> text = ReadCanned(PathOf("net-accounts.txt"));
  if (!text.ok()) return base::Error::Wrap("net accounts", text.error());
  return parse_net_accounts(*text);
}

base::Result<std::vector<std::string>> LocalAdministrators(
    const std::function<std::vector<std::string>(std::string_view)>& parse_members) {
  base::Result<std::string> text = ReadCanned(PathOf("net-localgroup-administrators.txt"));
  if (!text.ok()) return base::Error::Wrap("net localgroup administrators", text.error());
  return parse_members(*text);
}

base::Result<bool> IsLocalAdministrator(const std::string& account) {
  std::ifstream f(PathOf("administrators-nested.txt"), std::ios::binary);
  if (!f) return false;
  const std::string want = base::ToLowerASCII(base::TrimSpace(account));
  if (want.empty()) return false;
  std::string line;
  while (std::getline(f, line)) {
    if (base::ToLowerASCII(base::TrimSpace(line)) == want) return true;
  }
  return false;
}

base::Error UnlockAccount(const std::string& account) {
  std::ofstream f(PathOf("unlocked.txt"), std::ios::binary | std::ios::app);
  if (!(f << account << '\n')) return base::Errorf("unlock %q: cannot record the unlock", account);
  return {};
}

}  // namespace kestrom::platform
