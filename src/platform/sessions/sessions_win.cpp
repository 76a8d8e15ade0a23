#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "platform/sessions/sessions.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// wtsapi32 and userenv are not KnownDLLs: a copy planted next to the
// executable would be loaded in their place, so they are loaded from the
// system directory only, on first use.
struct SessionApis {
  decltype(&WTSEnumerateSessionsW) enumerate = nullptr;
  decltype(&WTSFreeMemory) free_memory = nullptr;
  decltype(&WTSQueryUserToken) query_user_token = nullptr;
  decltype(&CreateEnvironmentBlock) create_environment = nullptr;
  decltype(&DestroyEnvironmentBlock) destroy_environment = nullptr;
};

template <typename F>
F procAddress(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const SessionApis& apis() {
  static const SessionApis loaded = [] {
    SessionApis a;
    HMODULE wts = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE env = LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    a.enumerate = procAddress<decltype(&WTSEnumerateSessionsW)>(wts, "WTSEnumerateSessionsW");
    a.free_memory = procAddress<decltype(&WTSFreeMemory)>(wts, "WTSFreeMemory");
    a.query_user_token = procAddress<decltype(&WTSQueryUserToken)>(wts, "WTSQueryUserToken");
    a.create_environment =
        procAddress<decltype(&CreateEnvironmentBlock)>(env, "CreateEnvironmentBlock");
    a.destroy_environment =
        procAddress<decltype(&DestroyEnvironmentBlock)>(env, "DestroyEnvironmentBlock");
    return a;
  }();
  return loaded;
}

constexpr DWORD kLimitedQuery = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION

}  // namespace

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

base::Result<std::vector<uint32_t>> ProcessIds() {
  win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return win::LastError("process snapshot");
  std::vector<uint32_t> pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry)) {
    pids.push_back(entry.th32ProcessID);
  }
  return pids;
}

std::optional<uint32_t> ProcessSessionId(uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

std::string ProcessImagePath(uint32_t pid) {
  win::UniqueHandle process(OpenProcess(kLimitedQuery, FALSE, pid));
  if (!process.valid()) return "";
  wchar_t buf[260];
  DWORD size = 260;
  if (!QueryFullProcessImageNameW(process.get(), 0, buf, &size)) return "";
  return win::Narrow(std::wstring_view(buf, size));
}

void TerminateProcessById(uint32_t pid) {
  win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (process.valid()) TerminateProcess(process.get(), 0);
}

bool ProcessAlive(uint32_t pid) {
  win::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return false;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool WaitProcessExit(uint32_t pid, uint32_t limit_ms) {
  win::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return true;
  return WaitForSingleObject(process.get(), limit_ms) == WAIT_OBJECT_0;
}

namespace {

// The command line of another process of this user, from its process
// parameters (NtQueryInformationProcess with ProcessBasicInformation gives
// the PEB; the PEB's ProcessParameters hold CommandLine, both laid out as
// winternl.h documents them), split as the program's own parser does
// (CommandLineToArgvW). Needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ.
std::optional<std::vector<std::string>> ArgumentsOf(HANDLE process) {
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  static const QueryFn query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, &got) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  PEB peb{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) ||
      read != sizeof peb || peb.ProcessParameters == nullptr) {
    return std::nullopt;
  }
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &read) ||
      read != sizeof params) {
    return std::nullopt;
  }
  const UNICODE_STRING& line = params.CommandLine;
  // A command line is at most 32767 UTF-16 units.
  if (line.Buffer == nullptr || line.Length == 0 || line.Length % 2 != 0 || line.Length > 65534) {
    return std::nullopt;
  }
  std::wstring text(line.Length / 2, L'\0');
  if (!ReadProcessMemory(process, line.Buffer, text.data(), line.Length, &read) ||
      read != line.Length) {
    return std::nullopt;
  }
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(text.c_str(), &argc);
  if (argv == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// The facts of the process behind `process` (which must allow limited
// query). The handle keeps the process object, and with it its id, alive,
// so asking for the session by id names the same process.
ProcessFacts FactsOf(HANDLE process, bool with_args) {
  ProcessFacts f;
  f.pid = GetProcessId(process);
  wchar_t buf[260];
  DWORD size = 260;
  if (QueryFullProcessImageNameW(process, 0, buf, &size)) f.image = win::Narrow(std::wstring_view(buf, size));
  DWORD session = 0;
  if (f.pid != 0 && ProcessIdToSessionId(f.pid, &session)) f.session = session;
  if (with_args) f.args = ArgumentsOf(process);
  return f;
}

DWORD InspectRights(bool with_args) {
  return kLimitedQuery | SYNCHRONIZE | (with_args ? PROCESS_QUERY_INFORMATION | PROCESS_VM_READ : 0);
}

}  // namespace

std::optional<ProcessFacts> InspectProcess(uint32_t pid, bool with_args) {
  if (pid == 0) return std::nullopt;
  win::UniqueHandle process(OpenProcess(InspectRights(with_args), FALSE, pid));
  if (!process.valid() && with_args) process = win::UniqueHandle(OpenProcess(InspectRights(false), FALSE, pid));
  if (!process.valid() || WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
  return FactsOf(process.get(), with_args);
}

bool TerminateProcessIf(uint32_t pid, bool with_args,
                        const std::function<bool(const ProcessFacts&)>& decide) {
  if (pid == 0) return false;
  win::UniqueHandle process(OpenProcess(InspectRights(with_args) | PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid() && with_args) {
    // Without the rights to read its command line the process is still
    // judged, with args unknown (nullopt).
    process = win::UniqueHandle(OpenProcess(InspectRights(false) | PROCESS_TERMINATE, FALSE, pid));
  }
  if (!process.valid() || WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;
  if (!decide || !decide(FactsOf(process.get(), with_args))) return false;
  return TerminateProcess(process.get(), 0) != FALSE;
}

base::Result<std::vector<SessionInfo>> EnumerateSessions() {
  const SessionApis& a = apis();
  if (a.enumerate == nullptr || a.free_memory == nullptr) {
    return base::Error::New("wtsapi32 is not available");
  }
  WTS_SESSION_INFOW* info = nullptr;
  DWORD count = 0;
  if (!a.enumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
    return win::LastError("enumerate sessions");
  }
  std::vector<SessionInfo> out;
  for (DWORD i = 0; i < count; ++i) {
    out.push_back(SessionInfo{info[i].SessionId, info[i].State == WTSActive});
  }
  a.free_memory(info);
  return out;
}

std::optional<uint32_t> ActiveConsoleSession() {
  DWORD id = WTSGetActiveConsoleSessionId();
  if (id == 0xFFFFFFFF) return std::nullopt;
  return id;
}

const base::Error& ErrNoSessionUser() {
  static const base::Error err = base::Error::New("no user logged on to the session");
  return err;
}

base::Error StartProcessAsSessionUser(uint32_t session, const UserProcess& process) {
  const SessionApis& a = apis();
  HANDLE token_raw = nullptr;
  if (a.query_user_token == nullptr || !a.query_user_token(session, &token_raw)) {
    return ErrNoSessionUser();
  }
  win::UniqueHandle token(token_raw);

  // The user's own environment; without one the process still starts.
  void* environment = nullptr;
  if (a.create_environment != nullptr && !a.create_environment(&environment, token.get(), FALSE)) {
    environment = nullptr;
  }

  std::wstring app = win::Widen(process.application);
  std::wstring cmdline = win::Widen(process.command_line);
  std::wstring dir = win::Widen(process.working_dir);
  std::wstring desktop = win::Widen(process.desktop);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessAsUserW(token.get(), app.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment,
                                 dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  DWORD err = GetLastError();
  if (environment != nullptr && a.destroy_environment != nullptr) a.destroy_environment(environment);
  if (!ok) return base::Error::WithDetail(win::ErrorText(err), win::WinErrorCode{err});
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return base::Error();
}

}  // namespace kestrom::platform
