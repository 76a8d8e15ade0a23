#include "testing/fakefw/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace kestrom::testing::fakefw {
namespace {

// Paths are UTF-8 everywhere in the agent.
std::filesystem::path U8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

}  // namespace

std::vector<Rule> LoadRules(const std::string& path) {
  std::vector<Rule> rules;
  std::ifstream in(U8Path(path), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    f.resize(8);
    rules.push_back(Rule{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
  }
  return rules;
}

bool SaveRules(const std::string& path, const std::vector<Rule>& rules) {
  std::ofstream out(U8Path(path), std::ios::binary | std::ios::trunc);
  for (const auto& r : rules) {
    out << r.name << '\t' << r.dir << '\t' << r.action << '\t' << r.protocol << '\t'
        << r.localport << '\t' << r.remoteip << '\t' << r.description;
    if (!r.enabled.empty()) out << '\t' << r.enabled;
    out << '\n';
  }
  out.flush();
  return static_cast<bool>(out);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string StatePath() {
  std::string p = Env(kStateEnv);
  return p.empty() ? "fakefw-state.tsv" : p;
}

StoreLock::StoreLock(const std::string& state_path) : dir_(state_path + ".lock") {
  // Creating a directory is atomic on every file system we run on. A lock
  // left by a killed tool is broken after ten seconds.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    std::error_code ec;
    if (std::filesystem::create_directory(U8Path(dir_), ec)) {
      held_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      std::filesystem::remove(U8Path(dir_), ec);
      give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

StoreLock::~StoreLock() {
  if (!held_) return;
  std::error_code ec;
  std::filesystem::remove(U8Path(dir_), ec);
}

void HoldIfAsked() {
  std::string hold = Env(kHoldEnv);
  if (hold.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(U8Path(hold), ec)) return;
  {
    std::ofstream mark(U8Path(hold + ".waiting"), std::ios::binary | std::ios::app);
    mark << "waiting\n";
  }
  // A stand-in waiting for the test to release it: polling a file is the
  // one signal that works the same natively and under Wine.
  while (std::filesystem::exists(U8Path(hold), ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

void DelayFromFile(const std::string& path, long long most) {
  long long ms = 0;
  {
    // Closed before the wait: on Windows an open file cannot be deleted,
    // and the test removes it when it is done.
    std::ifstream in(U8Path(path), std::ios::binary);
    if (!(in >> ms) || ms <= 0) return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, most)));
}

}  // namespace

void DelayIfAsked() { DelayFromFile(StatePath() + ".delay-ms", 10000); }

void PowerShellDelayIfAsked() { DelayFromFile(StatePath() + ".ps-delay-ms", 60000); }

void LogLaunch(std::string_view tool, const std::vector<std::string>& args) {
  std::string path = Env(kLogEnv);
  if (path.empty()) return;
  std::string line(tool);
  for (const auto& a : args) line += "\t" + a;
  line += "\n";
  std::ofstream out(U8Path(path), std::ios::binary | std::ios::app);
  out << line;
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(wargv);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kestrom::testing::fakefw
