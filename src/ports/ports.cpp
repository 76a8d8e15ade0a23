#include "ports/ports.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>

#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/system/registry.h"

namespace kestrom::ports {

namespace {

constexpr char kWinStationsKey[] =
    "System\\CurrentControlSet\\Control\\Terminal Server\\WinStations";
// SQL Server's keys, 64-bit instances first, then 32-bit ones (the
// registry's view for 32-bit programs, seen from the native view).
constexpr const char* kSQLServerKeys[] = {
    "SOFTWARE\\Microsoft\\Microsoft SQL Server\\",
    "SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft SQL Server\\",
};
constexpr char kSQLInstancesSuffix[] = "Instance Names\\SQL";
constexpr char kSQLTcpSuffix[] = "\\MSSQLServer\\SuperSocketNetLib\\Tcp";

bool ValidPort(int64_t p) { return p >= 1 && p <= 65535; }

// A decimal integer with an optional sign, nothing else around it (the
// rules of Go's strconv.Atoi); nullopt on anything else or on overflow.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Detected Fallback(const char* service, int64_t port) { return {service, {port}, true}; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Position of `needle` (lower-case ASCII) in `s` at or after `from`,
// comparing ASCII letters without regard to case.
size_t FindFold(std::string_view s, std::string_view needle, size_t from) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && Lower(s[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The binding tags: every match of (?is)<binding\b[^>]*/?> in order,
// without overlaps. Written as a scan rather than a regular expression so
// that a huge or hostile file costs linear time and no deep recursion.
std::vector<std::string_view> BindingTags(std::string_view content) {
  std::vector<std::string_view> tags;
  static constexpr std::string_view kOpen = "<binding";
  size_t pos = 0;
  while ((pos = FindFold(content, kOpen, pos)) != std::string_view::npos) {
    size_t after = pos + kOpen.size();
    if (after < content.size() && IsWordChar(content[after])) {  // not \b
      pos = after;
      continue;
    }
    size_t gt = content.find('>', after);
    if (gt == std::string_view::npos) break;  // No later tag can close either.
    tags.push_back(content.substr(pos, gt - pos + 1));
    pos = gt + 1;
  }
  return tags;
}

// The value captured by the first match of
// (?i)bindingInformation\s*=\s*"([^"]*)" in `tag`.
std::optional<std::string_view> BindingInformation(std::string_view tag) {
  static constexpr std::string_view kName = "bindinginformation";
  for (size_t pos = FindFold(tag, kName, 0); pos != std::string_view::npos;
       pos = FindFold(tag, kName, pos + 1)) {
    size_t i = pos + kName.size();
    while (i < tag.size() && IsRegexSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && IsRegexSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '"') continue;
    size_t close = tag.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return tag.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<int64_t> dedupeInts(const std::vector<int64_t>& values) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t v : values) {
    if (ValidPort(v) && seen.insert(v).second) out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> parsePortList(std::string_view text) {
  std::vector<int64_t> out;
  for (const std::string& piece : base::Split(text, ",")) {
    std::string_view p = base::TrimSpace(piece);
    if (p.empty()) continue;
    std::optional<int64_t> v = ParseDecimal(p);
    if (v && ValidPort(*v)) out.push_back(*v);
  }
  return out;
}

std::vector<int64_t> parseFTPPorts(std::string_view content) {
  std::vector<int64_t> ports;
  for (std::string_view tag : BindingTags(content)) {
    if (base::ToLowerASCII(tag).find("protocol=\"ftp\"") == std::string::npos) continue;
    std::optional<std::string_view> info = BindingInformation(tag);
    if (!info) continue;
    std::vector<std::string> parts = base::Split(*info, ":");
    if (parts.size() < 2) continue;
    if (std::optional<int64_t> v = ParseDecimal(base::TrimSpace(parts[1]))) ports.push_back(*v);
  }
  return dedupeInts(ports);
}

std::string PortNumberString(const std::vector<int64_t>& ports) {
  std::vector<std::string> parts;
  parts.reserve(ports.size());
  for (int64_t p : ports) parts.push_back(std::to_string(p));
  return base::Join(parts, ",");
}

Detected detectRDP() {
  auto names = platform::RegistrySubKeyNames(kWinStationsKey);
  if (!names.ok()) return Fallback(events::kServiceRDP, kRDPDefaultPort);
  std::vector<int64_t> ports;
  for (const std::string& name : *names) {
    auto port = platform::RegistryReadInteger(std::string(kWinStationsKey) + "\\" + name,
                                              "PortNumber");
    if (port.ok() && *port >= 1 && *port <= 65535) ports.push_back(static_cast<int64_t>(*port));
  }
  ports = dedupeInts(ports);
  if (ports.empty()) return Fallback(events::kServiceRDP, kRDPDefaultPort);
  return {events::kServiceRDP, ports, false};
}

namespace {

// The static and dynamic ports of one of an instance's address keys.
void ReadTcpPorts(const std::string& key, std::vector<int64_t>& ports) {
  // A missing key reads as two empty values: nothing collected.
  std::string tcp = platform::RegistryReadString(key, "TcpPort").value_or("");
  std::string dynamic = platform::RegistryReadString(key, "TcpDynamicPorts").value_or("");
  for (int64_t p : parsePortList(tcp)) ports.push_back(p);
  for (int64_t p : parsePortList(dynamic)) ports.push_back(p);
}

// The ports one instance listens on. With "Listen All" on (the default,
// also when the value is missing or unreadable) they are IPAll's; with it
// off, those of each address key IP1, IP2, ... that is not disabled.
void ReadInstancePorts(const std::string& tcp_key, std::vector<int64_t>& ports) {
  auto listen_all = platform::RegistryReadInteger(tcp_key, "ListenOnAllIPs");
  if (!listen_all.ok() || *listen_all != 0) {
    ReadTcpPorts(tcp_key + "\\IPAll", ports);
    return;
  }
  auto names = platform::RegistrySubKeyNames(tcp_key);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    std::string lower = base::ToLowerASCII(name);
    if (lower.size() < 3 || lower.substr(0, 2) != "ip" || lower == "ipall") continue;
    if (lower.find_first_not_of("0123456789", 2) != std::string::npos) continue;
    std::string key = tcp_key + "\\" + name;
    // An address switched off is not listened on; one that does not say
    // is counted (a port too many only blocks banned addresses there).
    auto enabled = platform::RegistryReadInteger(key, "Enabled");
    if (enabled.ok() && *enabled == 0) continue;
    ReadTcpPorts(key, ports);
  }
}

}  // namespace

std::pair<Detected, bool> detectMSSQL() {
  bool found = false;
  std::vector<int64_t> ports;
  for (const char* root : kSQLServerKeys) {
    const std::string list_key = std::string(root) + kSQLInstancesSuffix;
    auto instances = platform::RegistryValueNames(list_key);
    if (!instances.ok() || instances->empty()) continue;
    found = true;
    for (const std::string& instance : *instances) {
      auto id = platform::RegistryReadString(list_key, instance);
      if (!id.ok() || id->empty()) continue;
      ReadInstancePorts(std::string(root) + *id + kSQLTcpSuffix, ports);
    }
  }
  if (!found) return {Detected{events::kServiceMSSQL, {}, true}, false};
  ports = dedupeInts(ports);
  if (ports.empty()) return {Fallback(events::kServiceMSSQL, kMSSQLDefaultPort), true};
  return {Detected{events::kServiceMSSQL, ports, false}, true};
}

std::string ftpConfigPath() {
  const char* env = std::getenv("WINDIR");
  std::string windir = (env != nullptr && env[0] != '\0') ? env : "C:\\Windows";
  std::string path = windir;
  for (const char* part : {"System32", "inetsrv", "config", "applicationHost.config"}) {
    path = platform::JoinPath(path, part);
  }
  return path;
}

Detected detectFTP() {
  std::optional<std::string> content = ReadWholeFile(ftpConfigPath());
  if (!content) return Fallback(events::kServiceFTP, kFTPDefaultPort);
  std::vector<int64_t> ports = parseFTPPorts(*content);
  if (ports.empty()) return Fallback(events::kServiceFTP, kFTPDefaultPort);
  return {events::kServiceFTP, ports, false};
}

Map Detect() {
  Map m;
  m[events::kServiceRDP] = detectRDP();
  m[events::kServiceFTP] = detectFTP();
  auto [mssql, found] = detectMSSQL();
  if (found) m[events::kServiceMSSQL] = mssql;
  return m;
}

std::map<std::string, std::vector<int64_t>> servicePortsMap() {
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& [service, d] : Detect()) {
    if (!d.Ports.empty()) out[service] = d.Ports;
  }
  if (out.empty()) out[events::kServiceRDP] = {kRDPDefaultPort};
  return out;
}

}  // namespace kestrom::ports
