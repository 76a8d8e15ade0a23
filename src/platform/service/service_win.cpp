#include <windows.h>
#include <tlhelp32.h>
#include <wctype.h>

#include <iterator>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/service/service.h"
#include "platform/service/service_control.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// The dispatcher calls ServiceMain and the control handler without a
// context pointer of ours for ServiceMain, so the one service of the
// process is kept here.
struct dispatcherState {
  std::mutex mu;
  ServiceBody* body = nullptr;           // set once before the dispatcher starts
  std::wstring name;                     // set once before the dispatcher starts
  SERVICE_STATUS_HANDLE handle = nullptr;  // Guarded by mu.
  ServiceStatus last;                    // Guarded by mu.
  // The body's stopped report, sent once Execute has returned.
  bool stopped = false;                  // Guarded by mu.
  ServiceStatus final_status;            // Guarded by mu.
};

dispatcherState& State() {
  static dispatcherState* s = new dispatcherState;  // lives as long as the process
  return *s;
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  dispatcherState& s = State();
  ServiceRequest req;
  switch (control) {
    case SERVICE_CONTROL_STOP: req.command = ServiceControl::kStop; break;
    case SERVICE_CONTROL_SHUTDOWN: req.command = ServiceControl::kShutdown; break;
    case SERVICE_CONTROL_PRESHUTDOWN: req.command = ServiceControl::kPreshutdown; break;
    case SERVICE_CONTROL_INTERROGATE: req.command = ServiceControl::kInterrogate; break;
    case SERVICE_CONTROL_PAUSE: req.command = ServiceControl::kPause; break;
    case SERVICE_CONTROL_CONTINUE: req.command = ServiceControl::kContinue; break;
    default: req.command = ServiceControl::kOther; break;
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    req.current = s.last;
  }
  s.body->Control(req);
  if (req.command == ServiceControl::kOther || req.command == ServiceControl::kPause ||
      req.command == ServiceControl::kContinue) {
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  return NO_ERROR;
}

void sendLocked(dispatcherState& s, const ServiceStatus& st) {
  if (s.handle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = st.state;
  status.dwControlsAccepted = st.accepts;
  status.dwWin32ExitCode = st.exit_code != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = st.exit_code;
  status.dwCheckPoint = st.checkpoint;
  status.dwWaitHint = st.wait_hint_ms;
  SetServiceStatus(s.handle, &status);
}

void reportStatus(const ServiceStatus& st) {
  dispatcherState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (st.state == kServiceStopped) {
    // Held back until Execute has returned (see serviceMain).
    s.stopped = true;
    s.final_status = st;
    return;
  }
  s.last = st;
  sendLocked(s, st);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  dispatcherState& s = State();
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(s.name.c_str(), controlHandler, nullptr);
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.handle = h;
  }
  s.body->Execute(reportStatus);
  // Only now: once the manager sees "stopped" it lets the dispatcher
  // return and the process end, which destroys the body.
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.stopped) s.final_status = ServiceStatus{};
  s.stopped = true;
  s.last = s.final_status;
  s.last.state = kServiceStopped;
  sendLocked(s, s.last);
}

}  // namespace

base::Error RunServiceDispatcher(const std::string& name, ServiceBody& body) {
  dispatcherState& s = State();
  s.body = &body;
  s.name = win::Widen(name);
  SERVICE_TABLE_ENTRYW table[] = {{s.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return win::LastError("start service dispatcher");
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.final_status.exit_code != 0) {
    return base::Errorf("service stopped with exit code %d", s.final_status.exit_code);
  }
  return {};
}

namespace {

// True when the parent of this process is the service manager
// (%SystemRoot%\System32\services.exe).
bool startedByServiceManager() {
  win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  if (parent == 0) return false;
  win::UniqueHandle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!proc.valid()) return false;
  wchar_t image[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (!QueryFullProcessImageNameW(proc.get(), 0, image, &size)) return false;
  std::wstring want = win::SystemDirectory() + L"\\services.exe";
  std::wstring got(image, size);
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (towlower(got[i]) != towlower(want[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<bool> IsInteractiveSession() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return win::LastError("open process token");
  }
  win::UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
  if (size == 0) return win::LastError("read token groups");
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token.get(), TokenGroups, buf.data(), size, &size)) {
    return win::LastError("read token groups");
  }
  BYTE interactive[SECURITY_MAX_SID_SIZE];
  BYTE service[SECURITY_MAX_SID_SIZE];
  DWORD n1 = sizeof interactive, n2 = sizeof service;
  if (!CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &n1) ||
      !CreateWellKnownSid(WinServiceSid, nullptr, service, &n2)) {
    return win::LastError("build well-known SIDs");
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    PSID sid = groups->Groups[i].Sid;
    if (EqualSid(sid, interactive)) {
      // A token can carry the Interactive group although the service
      // manager started the process (a service running as a user account
      // with a logon of that kind, and Wine, whose tokens never carry the
      // Service group). A process whose parent is the service manager is
      // its service whatever the token says.
      return !startedByServiceManager();
    }
    if (EqualSid(sid, service)) return false;
  }
  return false;
}

base::Error InstallEventSource(const std::string& source) {
  const std::wstring key =
      L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::Widen(source);
  HKEY k = nullptr;
  DWORD disposition = 0;
  LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &k, &disposition);
  if (st != ERROR_SUCCESS) return win::SysError("create event source key", st);
  struct closer {
    HKEY k;
    ~closer() { RegCloseKey(k); }
  } close_key{k};
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return base::Error::New("event source " + source + " already exists");
  }
  const std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  st = RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return win::SysError("set EventMessageFile", st);
  DWORD types = 7;
  st = RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                      sizeof types);
  if (st != ERROR_SUCCESS) return win::SysError("set TypesSupported", st);
  return {};
}

namespace {

class eventLog : public ServiceLog {
 public:
  explicit eventLog(HANDLE h) : h_(h) {}
  ~eventLog() override { DeregisterEventSource(h_); }
  void Info(const std::string& message) override {
    std::wstring text = win::Widen(message);
    LPCWSTR strings[1] = {text.c_str()};
    ReportEventW(h_, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<ServiceLog> ServiceLog::Open(const std::string& source) {
  HANDLE h = RegisterEventSourceW(nullptr, win::Widen(source).c_str());
  if (h == nullptr) return nullptr;
  return std::make_unique<eventLog>(h);
}

ServiceQuery QueryServiceState(const std::string& name) {
  ServiceQuery q;
  auto scm = ConnectServiceManager(/*full_access=*/false);
  if (!scm.ok()) {
    q.error = scm.error();
    return q;
  }
  q.manager = true;
  auto state = scm.value()->QueryState(name);
  if (!state.ok()) {
    q.error = state.error();
    return q;
  }
  q.installed = true;
  q.state = static_cast<uint32_t>(state.value());
  return q;
}

StandInPaths ServiceStandInPaths() { return {}; }

}  // namespace kestrom::platform
