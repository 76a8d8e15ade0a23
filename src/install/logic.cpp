// The parts of installation that are pure text: flags, path comparison,
// the service command line, the recovery table and the uninstaller script.
#include "base/flags.h"
#include "base/utf8.h"
#include "base/util.h"
#include "install/install.h"

namespace kestrom::install {

namespace {

// Simple case folding for path comparison: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic capitals map to their small letters,
// which covers the letters Windows' own upper-case table pairs in the
// alphabets installation folders are named in.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x137 && r % 2 == 0) return r + 1;
  if (r >= 0x139 && r <= 0x148 && r % 2 == 1) return r + 1;
  if (r >= 0x14A && r <= 0x177 && r % 2 == 0) return r + 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E && r % 2 == 1) return r + 1;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    std::optional<char32_t> r = base::DecodeRune(s, i);
    if (!r) {
      // Invalid UTF-8 is compared byte for byte.
      if (i == start) ++i;
      out.append(s.substr(start, i - start));
      continue;
    }
    base::AppendRune(out, FoldRune(*r));
  }
  return out;
}

}  // namespace

std::string cleanPath(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  // The root that ".." never climbs above: "C:\", "C:", "\\server\share\"
  // or "\".
  std::string root;
  size_t pos = 0;
  if (p.size() >= 2 && p[1] == ':') {
    pos = p.size() > 2 && p[2] == '\\' ? 3 : 2;
    root.assign(p, 0, pos);
  } else if (base::HasPrefix(p, "\\\\")) {
    size_t server_end = p.find('\\', 2);
    size_t share_end = server_end == std::string::npos ? std::string::npos
                                                       : p.find('\\', server_end + 1);
    if (share_end == std::string::npos) return p;
    root = p.substr(0, share_end + 1);
    pos = share_end + 1;
  } else if (base::HasPrefix(p, "\\")) {
    root.assign(1, '\\');
    pos = 1;
  }
  bool rooted = !root.empty() && root.back() == '\\';
  std::vector<std::string> parts;
  for (std::string& part : base::Split(std::string_view(p).substr(pos), "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = root + base::Join(parts, "\\");
  if (out.empty()) return ".";
  return out;
}

std::string configuredProgram(const std::string& configured) {
  std::string c(base::TrimSpace(configured));
  if (base::HasPrefix(c, "\"")) {
    size_t close = c.find('"', 1);
    if (close != std::string::npos) c = c.substr(1, close - 1);
  }
  return c;
}

bool sameExecutable(const std::string& configured, const std::string& exe) {
  return Fold(cleanPath(configuredProgram(configured))) ==
         Fold(cleanPath(std::string(base::TrimSpace(exe))));
}

std::string serviceCommandLine(const std::string& exe) {
  if (exe.find_first_of(" \t") != std::string::npos) return "\"" + exe + "\"";
  return exe;
}

platform::RecoveryActions recoveryFor(bool auto_restart_disabled) {
  using Type = platform::RecoveryAction::Type;
  // At system shutdown the service's stop (rules lifted, state saved) gets
  // a minute instead of the manager's default of ten seconds.
  constexpr uint32_t kPreshutdownMs = 60000;
  if (auto_restart_disabled) return {{{Type::kNone, 0}}, 0, false, kPreshutdownMs};
  // A service that stops with a failure code (its event sources could not
  // be brought back) is restarted too, not only a crashed one.
  return {{{Type::kRestart, 5000}, {Type::kRestart, 10000}, {Type::kRestart, 30000}},
          86400,
          true,
          kPreshutdownMs};
}

const std::vector<std::string>& agentFiles() {
  static const std::vector<std::string> files = {
      "kestrom.exe",        "kestrom.exe.new",     "kestrom.exe.old",
      "kestrom.exe.bad",    "kestrom.exe.tmp",     "state.json",
      "state.json.bad",     "state.json.tmp",      "creds.dat",
      "creds.dat.tmp",      "enrolled.marker",     "enrolled.marker.tmp",
      "tray_settings.json", "tray_settings.json.tmp", "brakmor-kestrom-protected.ico",
      kUninstallerName,
  };
  return files;
}

namespace {

// The line that removes the files once the uninstall has ended. Built with
// append: GCC 12 at -O3 reports a false -Wrestrict on long concatenations.
std::string RemovalLine(const std::string& names) {
  std::string line =
      "start \"\" /d \"%TEMP%\" powershell -NoProfile -WindowStyle Hidden -Command \"Start-Sleep 2; "
      "$d = $env:BRAKMOR_DIR; foreach ($n in @(";
  line.append(names);
  line.append(
      ")) { Remove-Item -LiteralPath (Join-Path $d $n) -Force -ErrorAction SilentlyContinue }; "
      // Leftover temporary files of our whole-file writes: "<name>.tmp-"
      // and sixteen hex digits, for each of our own data files only.
      "Get-ChildItem -LiteralPath $d -Force | Where-Object { $_.Name -match "
      "'^(kestrom\\.exe|state\\.json|creds\\.dat|enrolled\\.marker|tray_settings\\.json)"
      "\\.tmp-[0-9a-f]{16}$' } | Remove-Item -Force -ErrorAction SilentlyContinue; "
      "if (-not (Get-ChildItem -LiteralPath $d -Force)) { Remove-Item -LiteralPath $d -Force "
      "-ErrorAction SilentlyContinue }\"");
  return line;
}

}  // namespace

std::string uninstallerText() {
  // The folder reaches PowerShell through the environment, never inside
  // its code, so no folder name can change what the command does. Only the
  // agent's own files are removed, then the folder if nothing else is left.
  std::string names;
  for (const std::string& f : agentFiles()) {
    if (!names.empty()) names += ",";
    names.push_back('\'');
    names.append(base::PowerShellQuote(f));
    names.push_back('\'');
  }
  const std::vector<std::string> lines = {
      "@echo off",
      "REM Brakmor - uninstaller (created automatically during install).",
      "REM Double-click to remove the agent, its service and firewall rules.",
      "net session >nul 2>&1",
      "if %errorlevel% neq 0 (",
      "  powershell -NoProfile -Command \"Start-Process -Verb RunAs -FilePath '%~f0'\"",
      "  exit /b",
      ")",
      "echo Uninstalling Brakmor...",
      "\"%~dp0kestrom.exe\" uninstall",
      // A failed uninstall leaves the service registered: its files stay.
      // Any status but 0 is a failure: "if errorlevel 1" would let a
      // crash through, whose status cmd.exe reads as a negative number.
      "if %errorlevel% neq 0 goto failed",
      // The service goes once its process has ended; until then the files
      // are still its own. Its registry key goes with it.
      "set /a BRAKMOR_WAIT=0",
      ":wait",
      "\"%SystemRoot%\\System32\\reg.exe\" query "
      "\"HKLM\\SYSTEM\\CurrentControlSet\\Services\\BrakmorKestrom\" >nul 2>&1",
      "if errorlevel 1 goto removed",
      "set /a BRAKMOR_WAIT+=1",
      "if %BRAKMOR_WAIT% geq 60 goto still_there",
      "\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul",
      "goto wait",
      ":removed",
      "echo Removing files...",
      "set \"BRAKMOR_DIR=%~dp0\"",
      RemovalLine(names),
      "echo Done. You can close this window.",
      "exit /b 0",
      ":still_there",
      "echo The service is still registered after a minute; nothing was removed. Run this script again later.",
      "pause",
      "exit /b 1",
      ":failed",
      "echo Uninstall failed; the service is still installed and nothing was removed.",
      "pause",
      "exit /b 1",
  };
  std::string out;
  for (const std::string& l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

std::string tokenPrefix(const std::string& token) {
  size_t i = 0;
  for (int n = 0; n < 8 && i < token.size(); ++n) {
    size_t before = i;
    if (!base::DecodeRune(token, i) && i == before) ++i;
  }
  return token.substr(0, i);
}

base::Result<InstallFlags> parseInstallFlags(
    const std::vector<std::string>& args, const std::function<void(const std::string&)>& print) {
  InstallFlags f;
  std::string endpoint;
  base::FlagSet fs("install", print);
  fs.String(&f.token, "token", "", "enrollment token from the panel");
  fs.String(&f.claim, "claim", "", "installer claim id (from the personalized installer)");
  fs.String(&f.server, "server", "",
            "control-plane URL override (default: baked-in / BRAKMOR_SERVER)");
  fs.String(&endpoint, "endpoint", "", "control-plane URL (alias of --server)");
  if (base::Error err = fs.Parse(args); !err.ok()) return err;
  if (!fs.Args().empty()) {
    // Words after the flags would otherwise be dropped without a word.
    std::string msg = base::Sprintf("unexpected argument %q", fs.Args().front());
    if (print) print(msg + "\n" + fs.Usage());
    return base::Error::New(msg);
  }
  if (f.server.empty()) f.server = endpoint;
  return f;
}

}  // namespace kestrom::install
