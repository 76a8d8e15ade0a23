// The machine's environment for the installation commands.
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "enroll/enroll.h"
#include "firewall/filters.h"
#include "firewall/manager.h"
#include "install/install.h"
#include "ipc/client.h"
#include "platform/files/files.h"
#include "platform/files/folder_security.h"
#include "platform/files/paths.h"
#include "platform/process/launch.h"
#include "platform/sessions/sessions.h"
#include "platform/system/env_vars.h"
#include "ports/ports.h"
#include "singleinstance/uisessions.h"

namespace kestrom::install {

namespace {

std::string EnvDir(const char* var, const char* below) {
  std::optional<std::string> root = platform::GetEnv(var);
  if (!root || root->empty()) return "";
  return below[0] == '\0' ? *root : platform::JoinPath(*root, below);
}

void ClearFirewall() {
  firewall::Manager fw;
  for (const auto& [service, found] : ports::Detect()) fw.SetPorts(service, found.Ports);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  (void)fw.ClearAll(ctx);
  cancel();
  // The block sets an operator put into the Filtering Platform, with the
  // agent's provider and sublayer: nothing of ours outlives the agent.
  (void)firewall::RemoveAllFilters();
}

}  // namespace

Env DefaultEnv() {
  Env env;
  env.exe_path = platform::ExecutablePath();
  // From the known-folder list: the environment is the user's to change
  // (HKCU\Environment), even for their elevated processes.
  env.program_files = platform::ProgramFilesFolder();
  env.start_menu_dir = EnvDir("ProgramData", "Microsoft\\Windows\\Start Menu\\Programs");
  env.desktop_dir = EnvDir("PUBLIC", "Desktop");
  env.connect = [] { return platform::ConnectServiceManager(true); };
  env.print = [](const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  env.print_error = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  env.enroll_token = [](const std::string& token, const std::string& server,
                        const base::Logf& logf) {
    return enroll::runEnrollment(token, server, logf);
  };
  env.enroll_claim = [](const std::string& claim, const std::string& server,
                        const base::Logf& logf) {
    return enroll::runClaimEnrollment(claim, server, logf);
  };
  env.launch = platform::LaunchDetached;
  env.run_attached = platform::RunAttached;
  env.run_elevated = platform::ShellRunAs;
  env.elevated = platform::ProcessIsElevated;
  env.service_answers = [] { return ipc::Client().GetStatus().ok(); };
  env.clear_firewall = ClearFirewall;
  env.kill_ui_sessions = [](const base::Logf& logf) {
    singleinstance::killKestromUISessions(logf);
  };
  env.write_shortcut = platform::WriteShortcut;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.wait_process_exit = [](uint32_t pid, std::chrono::milliseconds limit) {
    return platform::WaitProcessExit(pid, static_cast<uint32_t>(limit.count()));
  };
  env.write_executable = [](const std::string& path, const std::string& bytes) {
    return platform::WriteFileAtomic(path, bytes, platform::WriteOptions{false, 0755});
  };
  env.check_protected = [](const std::string& path) -> base::Error {
    base::Result<platform::ObjectSecurity> sec = platform::ReadObjectSecurity(path);
    if (!sec.ok()) return sec.error();
    return checkAdminOnly(path, *sec, platform::CurrentUserSid());
  };
  env.create_protected_folder = platform::CreateProtectedFolder;
  env.runs_as_system = platform::ProcessRunsAsSystemOrInSessionZero;
  env.launch_unelevated = platform::LaunchUnelevated;
  return env;
}

}  // namespace kestrom::install
