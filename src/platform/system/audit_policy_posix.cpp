// Stand-in: the Logon subcategory's setting read from "audit-logon.txt"
// (see audit_policy.h).
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/format.h"
#include "platform/files/paths.h"
#include "platform/system/audit_policy.h"

namespace kestrom::platform {

namespace {

std::mutex mu;
std::string stand_in_dir = "/var/lib/brakmor/standin";  // Guarded by mu.

constexpr size_t kMaxBytes = 4096;

std::string Normalized(std::string s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

}  // namespace

void SetAuditStandInDir(std::string dir) {
  std::lock_guard<std::mutex> lock(mu);
  stand_in_dir = std::move(dir);
}

base::Result<LogonAuditPolicy> ReadLogonAuditPolicy() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu);
    path = JoinPath(stand_in_dir, "audit-logon.txt");
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return LogonAuditPolicy{true, true};
  std::string text;
  text.resize(kMaxBytes + 1);
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  if (text.size() > kMaxBytes) return base::Errorf("read audit policy: %s is too large", path);
  const std::string v = Normalized(text);
  if (v == "success and failure") return LogonAuditPolicy{true, true};
  if (v == "failure") return LogonAuditPolicy{false, true};
  if (v == "success") return LogonAuditPolicy{true, false};
  if (v == "no auditing") return LogonAuditPolicy{false, false};
  if (v.rfind("error:", 0) == 0) {
    return base::Errorf("read audit policy: %s", Normalized(v.substr(6)));
  }
  return base::Errorf("read audit policy: unknown setting %q", v);
}

}  // namespace kestrom::platform
