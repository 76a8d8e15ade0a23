#include "testing/memfw/memshell.h"

#include <algorithm>

#include "base/util.h"

namespace kestrom::testing {
namespace {

platform::RunResult Exit(int code, std::string output) {
  platform::RunResult r;
  r.output = std::move(output);
  r.exit_code = code;
  if (code != 0) r.error = base::Errorf("exit status %d", code);
  return r;
}

// The value of "key=value" among args[from..], "" when absent.
std::string Value(const std::vector<std::string>& args, size_t from, const std::string& key) {
  for (size_t i = from; i < args.size(); ++i) {
    if (base::HasPrefix(args[i], key + "=")) return args[i].substr(key.size() + 1);
  }
  return "";
}

std::vector<std::string> List(const std::string& joined) {
  std::vector<std::string> out;
  for (const auto& a : base::Split(joined, ",")) {
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

}  // namespace

firewall::ShellTools MemoryShell::Tools() {
  firewall::ShellTools tools{"netsh", "powershell", {}};
  tools.launch = [this](const base::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args) {
    return Launch(ctx, program, args);
  };
  return tools;
}

platform::RunResult MemoryShell::Launch(const base::Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
  Read how = Read::kNormal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (program == "powershell" && read_) how = read_(args);
  }
  if (how == Read::kSlow) {
    ctx.Wait();
    std::lock_guard<std::mutex> lock(mu_);
    ++launches_;
    platform::RunResult r;
    r.error = ctx.Err();
    if (observer_) observer_(program, args, true, rules_);
    return r;
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++launches_;
  platform::RunResult r;
  if (fail_ && fail_(program, args)) {
    r = Exit(1, "An error occurred (injected failure).");
  } else if (program == "netsh") {
    r = Netsh(args);
  } else if (program == "powershell") {
    r = PowerShell(args);
    r.error_output = warning_;
    if (how == Read::kWrapped) {
      std::string wrapped;
      for (const auto& line : base::Split(r.output, "\n")) {
        for (size_t at = 0; at < line.size() || at == 0; at += 80) {
          wrapped += line.substr(at, 80) + "\n";
          if (line.empty()) break;
        }
      }
      r.output = wrapped;
    }
  } else {
    r = Exit(1, "no such program");
  }
  if (observer_) observer_(program, args, !r.error.ok(), rules_);
  return r;
}

platform::RunResult MemoryShell::Netsh(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[0] != "advfirewall" || args[1] != "firewall" || args[3] != "rule") {
    return Exit(1, "The following command was not found.");
  }
  const std::string& verb = args[2];
  const std::string name = Value(args, 4, "name");
  if (name.empty()) return Exit(1, "A specified value is not valid.");
  auto it = rules_.find(name);
  if (verb == "delete") {
    if (it == rules_.end()) return Exit(1, "No rules match the specified criteria.");
    rules_.erase(it);
    return Exit(0, "Deleted 1 rule(s).\nOk.");
  }
  if (verb == "set") {
    if (args.size() != 7 || args[5] != "new") return Exit(1, "A specified value is not valid.");
    if (it == rules_.end()) return Exit(1, "No rules match the specified criteria.");
    it->second.addresses = List(Value(args, 6, "remoteip"));
    return Exit(0, "Updated 1 rule(s).\nOk.");
  }
  if (verb == "add") {
    if (it != rules_.end()) return Exit(1, "A rule with the name " + name + " already exists.");
    Rule rule;
    rule.action = Value(args, 5, "action");
    const std::string port = Value(args, 5, "localport");
    rule.port = port.empty() ? 0 : std::stoll(port);
    rule.addresses = List(Value(args, 5, "remoteip"));
    rules_[name] = std::move(rule);
    return Exit(0, "Ok.");
  }
  return Exit(1, "The following command was not found.");
}

platform::RunResult MemoryShell::PowerShell(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[2] != "-Command") return Exit(1, "unexpected arguments");
  const std::string& text = args[3];
  const std::string head = "Get-NetFirewallRule -DisplayName '";
  size_t end = text.find("*'");
  if (!base::HasPrefix(text, head) || end == std::string::npos) {
    return Exit(1, "ParserError: unknown command");
  }
  std::string prefix = text.substr(head.size(), end - head.size());
  for (size_t p = 0; (p = prefix.find("''", p)) != std::string::npos; ++p) prefix.erase(p, 1);
  std::string out;
  const bool listing = text == firewall::ReadRulesCommand(prefix);
  for (const auto& [name, rule] : rules_) {
    if (!base::HasPrefix(name, prefix)) continue;
    if (listing) {
      if (rule.addresses.empty()) out += name + "\tAny\n";
      for (const auto& a : rule.addresses) out += name + "\t" + a + "\n";
    } else {
      for (const auto& a : rule.addresses) out += a + "\n";
      if (rule.addresses.empty()) out += "Any\n";
    }
  }
  return Exit(0, out);
}

MemoryShell::Rules MemoryShell::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_;
}

void MemoryShell::Set(Rules rules) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(rules);
}

std::set<std::string> MemoryShell::Addresses(const Rules& rules, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& [name, rule] : rules) {
    if (base::HasPrefix(name, prefix)) out.insert(rule.addresses.begin(), rule.addresses.end());
  }
  return out;
}

std::set<std::string> MemoryShell::Addresses(const std::string& prefix) const {
  return Addresses(Snapshot(), prefix);
}

void MemoryShell::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void MemoryShell::SetReadRule(ReadRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  read_ = std::move(rule);
}

void MemoryShell::SetWarning(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  warning_ = std::move(text);
}

void MemoryShell::SetFailRule(FailRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(rule);
}

int64_t MemoryShell::Launches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return launches_;
}

}  // namespace kestrom::testing
