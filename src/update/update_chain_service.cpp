// Test service for the whole update path on Windows, playing both parts
// the executable plays:
//   (no arguments)   the service: reports running; whenever "update.bin"
//                    appears next to it, takes its bytes and hands them to
//                    applyUpdate, as the control-plane client does with a
//                    verified download; stops on request.
//   internal-apply-update <target> <staged>
//                    the helper, for the service named in "service-name.txt"
//                    next to it, writing its lines to "helper.log" there and
//                    ending with "exit <code>".
// The session-wide steps (UI copies, trays) are left out: under Wine the
// service runs in the users' session and would be taken for a UI copy.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "platform/files/paths.h"
#include "platform/service/service_control.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

fs::path besideMe(const std::string& name) {
  return fs::u8path(platform::ExecutableDir()) / fs::u8path(name);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void appendLog(const std::string& line) {
  std::ofstream out(besideMe("helper.log"), std::ios::app | std::ios::binary);
  out << line << "\n";
}

void report(DWORD state) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_status, &st);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  g_status = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", handler, nullptr);
  if (g_status == nullptr) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_RUNNING);
  const fs::path trigger = besideMe("update.bin");
  while (WaitForSingleObject(g_stop, 50) == WAIT_TIMEOUT) {
    std::error_code ec;
    if (!fs::exists(trigger, ec)) continue;
    std::string bytes = slurp(trigger);
    fs::remove(trigger, ec);
    base::Error err = update::applyUpdate(base::Context::Background(), bytes);
    if (!err.ok()) appendLog("service: " + err.message());
  }
  report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == update::kHelperRole) {
    update::HelperEnv env;
    env.Connect = [] { return platform::ConnectServiceManager(true); };
    std::string name = slurp(besideMe("service-name.txt"));
    env.Service = name;
    env.Folder = platform::ExecutableDir();
    env.StopWait = std::chrono::seconds(120);
    env.StartWait = std::chrono::seconds(120);
    env.Poll = std::chrono::milliseconds(50);
    env.Logf = base::Logf([](const std::string& line) { appendLog(line); });
    int code = update::runApplyUpdateHelper({args.begin() + 1, args.end()}, env);
    appendLog(base::Sprintf("exit %d", code));
    return code;
  }
  wchar_t empty[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{empty, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
