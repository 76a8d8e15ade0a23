// The stand-in rule collection (both builds): the file store of the
// stand-in netsh and PowerShell programs (src/testing/fakefw/store.h
// describes the format and the lock; the two must stay the same, since
// both sides write one file).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"
#include "platform/firewall/firewall_rules.h"

namespace kestrom::platform {
namespace {

namespace fs = std::filesystem;

fs::path U8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// One line of the store: name dir action protocol localport remoteip
// description, tab-separated, and "no" as an eighth field for a disabled
// rule (enabled rules have seven).
struct StoredRule {
  std::vector<std::string> f;
};

std::vector<StoredRule> Load(const std::string& path) {
  std::vector<StoredRule> out;
  std::ifstream in(U8Path(path), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    StoredRule r;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      r.f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    r.f.resize(std::clamp<size_t>(r.f.size(), 7, 8));
    out.push_back(std::move(r));
  }
  return out;
}

bool Save(const std::string& path, const std::vector<StoredRule>& rules) {
  std::ofstream out(U8Path(path), std::ios::binary | std::ios::trunc);
  for (const auto& r : rules) {
    for (size_t i = 0; i < r.f.size(); ++i) out << (i ? "\t" : "") << r.f[i];
    out << '\n';
  }
  out.flush();
  return static_cast<bool>(out);
}

// The store's lock: a "<store>.lock" directory, broken after ten seconds
// (a tool killed while holding it), as the stand-in tools do.
class Lock {
 public:
  explicit Lock(const std::string& store) : dir_(store + ".lock") {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (!fs::create_directory(U8Path(dir_), ec)) {
      if (std::chrono::steady_clock::now() > give_up) {
        fs::remove(U8Path(dir_), ec);
        give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      }
      // Another process holds the file: the lock is a directory, so there
      // is nothing to wait on but time.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Lock() {
    std::error_code ec;
    fs::remove(U8Path(dir_), ec);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::string dir_;
};

// The failure asked for `operation` in "<store>.com-fail", or 0.
uint32_t InjectedFailure(const std::string& store, std::string_view operation) {
  std::ifstream in(U8Path(store + ".com-fail"), std::ios::binary);
  std::string op, code;
  while (in >> op >> code) {
    if (op != operation) continue;
    return static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 16));
  }
  return 0;
}

void DelayIfAsked(const std::string& store) {
  std::ifstream in(U8Path(store + ".delay-ms"), std::ios::binary);
  long long ms = 0;
  if (!(in >> ms) || ms <= 0) return;
  // A slow firewall service, as the test asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10000LL)));
}

// Remote addresses as Windows reports them: IPv4 ranges with a dotted
// mask, a single IPv4 address as "/255.255.255.255", "*" for any.
std::string AsWindowsShows(const std::string& stored) {
  if (stored.empty()) return "*";
  std::string out;
  for (const auto& item : base::Split(stored, ",")) {
    std::string text(base::TrimSpace(item));
    auto prefix = base::IPPrefix::Parse(text);
    auto addr = base::IPAddr::Parse(text);
    if (!prefix && addr) prefix = base::IPPrefix(*addr, addr->is4() ? 32 : 128);
    if (prefix && prefix->addr().is4()) {
      uint32_t mask = prefix->bits() == 0 ? 0 : ~uint32_t{0} << (32 - prefix->bits());
      text = prefix->addr().String() + base::Sprintf("/%d.%d.%d.%d", mask >> 24, (mask >> 16) & 255,
                                                     (mask >> 8) & 255, mask & 255);
    }
    out += (out.empty() ? "" : ",") + text;
  }
  return out;
}

std::string ProtocolText(int64_t protocol) {
  if (protocol == 6) return "tcp";
  if (protocol == 17) return "udp";
  return base::Sprintf("%d", protocol);
}

int64_t ProtocolNumber(const std::string& text) {
  if (text == "tcp") return 6;
  if (text == "udp") return 17;
  return std::strtoll(text.c_str(), nullptr, 10);
}

class StoreRules : public FirewallRules {
 public:
  explicit StoreRules(std::string store) : store_(std::move(store)) {}

  base::Result<std::vector<FirewallRule>> List(std::string_view name_prefix) override {
    if (base::Error err = Begin("list"); !err.ok()) return err;
    std::vector<StoredRule> rules;
    {
      Lock lock(store_);
      rules = Load(store_);
    }
    std::vector<FirewallRule> out;
    for (const auto& r : rules) {
      if (r.f[0].compare(0, name_prefix.size(), name_prefix) != 0) continue;
      FirewallRule fr;
      fr.name = r.f[0];
      fr.inbound = r.f[1] != "out";
      fr.block = r.f[2] == "block";
      fr.protocol = ProtocolNumber(r.f[3]);
      fr.local_ports = r.f[4];
      fr.remote_addresses = AsWindowsShows(r.f[5]);
      fr.description = r.f[6];
      fr.enabled = !(r.f.size() > 7 && r.f[7] == "no");
      out.push_back(std::move(fr));
    }
    return out;
  }

  base::Error Add(const FirewallRule& rule) override {
    const std::string what = "Rules.Add " + rule.name;
    if (base::Error err = Begin("add", what); !err.ok()) return err;
    if (rule.name.empty() || rule.name.find_first_of("\t\r\n") != std::string::npos ||
        rule.description.find_first_of("\t\r\n") != std::string::npos) {
      return FirewallComError(what, 0x80070057, "The parameter is incorrect.");
    }
    std::string remote = rule.remote_addresses == "*" ? "" : rule.remote_addresses;
    if (remote.find_first_of("\t\r\n") != std::string::npos) {
      return FirewallComError(what, 0x80070057, "The parameter is incorrect.");
    }
    Lock lock(store_);
    std::vector<StoredRule> rules = Load(store_);
    rules.push_back(StoredRule{{rule.name, rule.inbound ? "in" : "out", rule.block ? "block" : "allow",
                                ProtocolText(rule.protocol), rule.local_ports, remote,
                                rule.description}});
    if (!rule.enabled) rules.back().f.push_back("no");
    if (!Save(store_, rules)) return FirewallComError(what, 0x80004005, "store not written");
    return base::Error();
  }

  base::Error SetRemoteAddresses(const std::string& name, const std::string& addresses) override {
    const std::string what = "put RemoteAddresses " + name;
    if (base::Error err = Begin("put_RemoteAddresses", what); !err.ok()) return err;
    if (addresses.find_first_of("\t\r\n") != std::string::npos) {
      return FirewallComError(what, 0x80070057, "The parameter is incorrect.");
    }
    Lock lock(store_);
    std::vector<StoredRule> rules = Load(store_);
    for (auto& r : rules) {
      if (r.f[0] != name) continue;
      r.f[5] = addresses == "*" ? "" : addresses;
      if (!Save(store_, rules)) return FirewallComError(what, 0x80004005, "store not written");
      return base::Error();
    }
    return FirewallComError("Rules.Item " + name, kComNotFound,
                            "The system cannot find the file specified.");
  }

  base::Error Remove(const std::string& name) override {
    const std::string what = "Rules.Remove " + name;
    if (base::Error err = Begin("remove", what); !err.ok()) return err;
    Lock lock(store_);
    std::vector<StoredRule> rules = Load(store_);
    auto it = std::find_if(rules.begin(), rules.end(),
                           [&](const StoredRule& r) { return r.f[0] == name; });
    if (it == rules.end()) return base::Error();
    rules.erase(it);
    if (!Save(store_, rules)) return FirewallComError(what, 0x80004005, "store not written");
    return base::Error();
  }

 private:
  base::Error Begin(std::string_view operation, std::string_view what = {}) {
    DelayIfAsked(store_);
    if (uint32_t code = InjectedFailure(store_, operation)) {
      return FirewallComError(what.empty() ? std::string(operation) : std::string(what), code,
                              "(injected failure)");
    }
    return base::Error();
  }

  const std::string store_;
};

}  // namespace

std::string FirewallStorePath() {
#ifdef _WIN32
  // The process environment block, not the C runtime's copy: a test sets
  // the variable after this DLL's runtime read its environment.
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(L"KESTROM_FAKEFW_STATE", buf, 4096);
  if (n > 0 && n < 4096) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
  }
  return "fakefw-state.tsv";
#else
  const char* v = std::getenv("KESTROM_FAKEFW_STATE");
  return v && *v ? std::string(v) : std::string("fakefw-state.tsv");
#endif
}

base::Result<std::unique_ptr<FirewallRules>> OpenStoreFirewallRules(const std::string& store) {
  DelayIfAsked(store);
  if (uint32_t code = InjectedFailure(store, "open")) {
    return FirewallComError("CoCreateInstance NetFwPolicy2", code, "(injected failure)");
  }
  return std::unique_ptr<FirewallRules>(std::make_unique<StoreRules>(store));
}

FirewallStoreProfiles StoreProfiles(const std::string& store) {
  FirewallStoreProfiles out;
  std::ifstream in(U8Path(store + ".profiles"), std::ios::binary);
  std::string key;
  while (in >> key) {
    long long a = 0, b = 0;
    if (key == "CurrentProfileTypes" && in >> a) {
      out.current_profile_types = static_cast<int32_t>(a);
    } else if (key == "FirewallEnabled" && in >> a >> b) {
      for (int i = 0; i < 3; ++i) {
        if (a & (1 << i)) out.enabled[i] = b != 0;
      }
    } else if (key == "LocalPolicyModifyState" && in >> a) {
      out.local_policy_modify_state = static_cast<int32_t>(a);
    }
  }
  return out;
}

}  // namespace kestrom::platform
