// Stand-in for netsh: the two commands the firewall applier sends,
//   netsh advfirewall firewall add rule name=N description=D dir=in|out
//         action=allow|block|bypass protocol=P localport=N remoteip=LIST
//   netsh advfirewall firewall delete rule name=N
//   netsh advfirewall firewall set rule name=N new remoteip=LIST
// kept in the rule store of store.h. Like netsh it prints "Ok." on success,
// answers a delete that matches nothing with "No rules match the specified
// criteria." and exit status 1, and refuses a malformed add. It also refuses
// an add whose name already exists, so a test sees any chunk written twice.
// A set of a missing rule fails like a delete of one. For tests, a launch
// can be held (see store.h) and adds or sets of chosen names made to fail.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/util.h"
#include "testing/fakefw/store.h"

namespace fakefw = kestrom::testing::fakefw;
using kestrom::base::ToLowerASCII;

namespace {

int Fail(const std::string& text) {
  std::printf("%s\n\n", text.c_str());
  return 1;
}

bool ValidAddressItem(const std::string& item) {
  static const std::set<std::string> kKeywords = {"any",  "localsubnet",    "dns",
                                                  "dhcp", "defaultgateway", "wins"};
  if (kKeywords.count(ToLowerASCII(item))) return true;
  if (kestrom::base::IPAddr::Parse(item) || kestrom::base::IPPrefix::Parse(item)) return true;
  size_t dash = item.find('-');
  if (dash != std::string::npos) {
    auto lo = kestrom::base::IPAddr::Parse(item.substr(0, dash));
    auto hi = kestrom::base::IPAddr::Parse(item.substr(dash + 1));
    return lo && hi && lo->is4() == hi->is4() && !(*hi < *lo);
  }
  return false;
}

bool ValidPort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int v = std::stoi(s);
  return v >= 1 && v <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = fakefw::ProgramArgs(argc, argv);
  fakefw::LogLaunch("netsh", args);
  if (args.size() < 4 || ToLowerASCII(args[0]) != "advfirewall" ||
      ToLowerASCII(args[1]) != "firewall" || ToLowerASCII(args[3]) != "rule") {
    return Fail("The following command was not found: " + kestrom::base::Join(args, " ") + ".");
  }
  fakefw::HoldIfAsked();
  fakefw::DelayIfAsked();
  const std::string verb = ToLowerASCII(args[2]);
  if (verb != "add" && verb != "delete" && verb != "set") {
    return Fail("The following command was not found: " + kestrom::base::Join(args, " ") + ".");
  }

  // keyword=value pairs; keywords are case-insensitive and may not repeat.
  static const std::set<std::string> kKnown = {"name",     "description", "dir",
                                               "action",   "protocol",    "localport",
                                               "remoteip"};
  std::vector<std::pair<std::string, std::string>> kv;
  std::set<std::string> seen;
  // "set rule" takes the rule's name, the word "new", then what changes.
  size_t first_new = args.size();
  if (verb == "set") {
    for (size_t i = 4; i < args.size(); ++i) {
      if (ToLowerASCII(args[i]) == "new") {
        first_new = i;
        break;
      }
    }
    if (first_new != 5 || first_new + 1 >= args.size()) {
      return Fail("A specified value is not valid.");
    }
  }
  for (size_t i = 4; i < args.size(); ++i) {
    if (i == first_new) continue;
    size_t eq = args[i].find('=');
    if (eq == std::string::npos) return Fail("A specified value is not valid.");
    std::string key = ToLowerASCII(args[i].substr(0, eq));
    if (!kKnown.count(key) || !seen.insert(key).second) {
      return Fail("A specified value is not valid.");
    }
    kv.emplace_back(key, args[i].substr(eq + 1));
  }
  auto get = [&](const std::string& key) -> std::string {
    for (const auto& [k, v] : kv) {
      if (k == key) return v;
    }
    return "";
  };
  const std::string name = get("name");
  if (name.empty() || name.find_first_of("\t\r\n") != std::string::npos) {
    return Fail("A specified value is not valid.");
  }

  const std::string state = fakefw::StatePath();
  fakefw::StoreLock lock(state);
  std::vector<fakefw::Rule> rules = fakefw::LoadRules(state);

  if (verb == "delete") {
    if (kv.size() != 1) return Fail("A specified value is not valid.");
    size_t before = rules.size();
    std::erase_if(rules, [&](const fakefw::Rule& r) { return r.name == name; });
    size_t removed = before - rules.size();
    if (removed == 0) {
      if (!fakefw::Env(fakefw::kLaxEnv).empty()) {
        std::printf("Ok.\n\n");
        return 0;
      }
      std::printf("\nNo rules match the specified criteria.\n\n");
      return 1;
    }
    if (!fakefw::SaveRules(state, rules)) return Fail("An error occurred writing the store.");
    std::printf("\nDeleted %zu rule(s).\nOk.\n\n", removed);
    return 0;
  }

  if (verb == "set") {
    // Only the address list is ever changed in place.
    if (kv.size() != 2 || kv[1].first != "remoteip") return Fail("A specified value is not valid.");
    for (const auto& item : kestrom::base::Split(kv[1].second, ",")) {
      if (!ValidAddressItem(item)) {
        return Fail("A specified IP address or address keyword is not valid.");
      }
    }
    for (const auto& failing : kestrom::base::Split(fakefw::Env(fakefw::kFailSetEnv), ",")) {
      if (!failing.empty() && failing == name) {
        return Fail("An error occurred while updating the rule (injected failure).");
      }
    }
    size_t updated = 0;
    for (auto& r : rules) {
      if (r.name == name) {
        r.remoteip = kv[1].second;
        ++updated;
      }
    }
    if (updated == 0) {
      if (!fakefw::Env(fakefw::kLaxEnv).empty()) {
        std::printf("Ok.\n\n");
        return 0;
      }
      std::printf("\nNo rules match the specified criteria.\n\n");
      return 1;
    }
    if (!fakefw::SaveRules(state, rules)) return Fail("An error occurred writing the store.");
    std::printf("\nUpdated %zu rule(s).\nOk.\n\n", updated);
    return 0;
  }

  fakefw::Rule rule;
  rule.name = name;
  rule.dir = ToLowerASCII(get("dir"));
  rule.action = ToLowerASCII(get("action"));
  rule.protocol = ToLowerASCII(get("protocol"));
  rule.localport = get("localport");
  rule.remoteip = get("remoteip");
  rule.description = get("description");
  if (rule.dir != "in" && rule.dir != "out") return Fail("A specified value is not valid.");
  if (rule.action != "allow" && rule.action != "block" && rule.action != "bypass") {
    return Fail("A specified value is not valid.");
  }
  if (!rule.localport.empty() &&
      ((rule.protocol != "tcp" && rule.protocol != "udp") || !ValidPort(rule.localport))) {
    return Fail("A specified port value is not valid.");
  }
  if (seen.count("remoteip")) {
    for (const auto& item : kestrom::base::Split(rule.remoteip, ",")) {
      if (!ValidAddressItem(item)) {
        return Fail("A specified IP address or address keyword is not valid.");
      }
    }
  }
  for (const auto& failing : kestrom::base::Split(fakefw::Env(fakefw::kFailAddEnv), ",")) {
    if (!failing.empty() && failing == name) {
      return Fail("An error occurred while adding the rule (injected failure).");
    }
  }
  for (const auto& r : rules) {
    if (r.name == name) return Fail("A rule with the name " + name + " already exists.");
  }
  rules.push_back(rule);
  if (!fakefw::SaveRules(state, rules)) return Fail("An error occurred writing the store.");
  std::printf("Ok.\n\n");
  return 0;
}
