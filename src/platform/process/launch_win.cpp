#include <windows.h>
#include <shellapi.h>

#include <string>

#include "base/format.h"
#include "platform/process/launch.h"
#include "platform/process/process.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// How the child's windows start: as it shows them itself, or hidden.
enum class Show { kOwn, kHidden };

base::Error Create(const std::string& program, const std::vector<std::string>& args,
                   DWORD flags, bool inherit_std, Show show, PROCESS_INFORMATION& pi) {
  std::wstring app = win::Widen(program);
  std::wstring cmdline = win::Widen(BuildCommandLine(program, args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (inherit_std) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  } else if (show == Show::kHidden) {
    // Windows applies this to the child's first ShowWindow whatever it
    // asks for (ShowWindow, "nCmdShow ... is ignored the first time"), so
    // it is only for programs that must show nothing.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  // Only the standard handles are inherited, named in a handle list:
  // inheritance alone would hand the child every inheritable handle of this
  // process (the pipe ends of a RunProcess on another thread, say), and the
  // child would hold them open for its whole life. A standard handle that
  // is not inheritable was never passed on, and is left out.
  HANDLE inherit[3] = {};
  DWORD inherit_count = 0;
  if (inherit_std) {
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
      DWORD info = 0;
      if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &info) ||
          (info & HANDLE_FLAG_INHERIT) == 0) {
        continue;
      }
      bool listed = false;
      for (DWORD i = 0; i < inherit_count; ++i) listed = listed || inherit[i] == h;
      if (!listed) inherit[inherit_count++] = h;
    }
  }
  SIZE_T attr_size = 0;
  std::string attr_buf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  if (inherit_count > 0) {
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    attr_buf.assign(attr_size, '\0');
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
      return base::Errorf("exec: %q: %s", program, win::ErrorText(GetLastError()));
    }
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inherit_count * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD err = GetLastError();
      DeleteProcThreadAttributeList(attrs);
      return base::Errorf("exec: %q: %s", program, win::ErrorText(err));
    }
  }
  STARTUPINFOEXW six{};
  six.StartupInfo = si;
  six.StartupInfo.cb = attrs != nullptr ? sizeof six : sizeof si;
  six.lpAttributeList = attrs;
  BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr,
                           inherit_count > 0 ? TRUE : FALSE,
                           flags | CREATE_UNICODE_ENVIRONMENT |
                               (attrs != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0),
                           nullptr, nullptr, &six.StartupInfo, &pi);
  DWORD create_err = GetLastError();
  if (attrs != nullptr) DeleteProcThreadAttributeList(attrs);
  if (!ok) return base::Errorf("exec: %q: %s", program, win::ErrorText(create_err));
  return {};
}

}  // namespace

namespace {

base::Error Detached(const std::string& program, const std::vector<std::string>& args, Show show) {
  PROCESS_INFORMATION pi{};
  if (base::Error err =
          Create(program, args, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, false, show, pi);
      !err.ok()) {
    return err;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace

base::Error LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
  return Detached(program, args, Show::kOwn);
}

base::Error LaunchDetachedHidden(const std::string& program, const std::vector<std::string>& args) {
  return Detached(program, args, Show::kHidden);
}

base::Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args) {
  PROCESS_INFORMATION pi{};
  if (base::Error err = Create(program, args, 0, true, Show::kOwn, pi); !err.ok()) return err;
  win::UniqueHandle process(pi.hProcess);
  CloseHandle(pi.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return win::LastError("exit code");
  return static_cast<int>(code);
}

base::Error ShellRunAs(const std::string& program, const std::string& parameters,
                       const std::string& dir) {
  std::wstring file = win::Widen(program);
  std::wstring params = win::Widen(parameters);
  std::wstring wdir = win::Widen(dir);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = wdir.empty() ? nullptr : wdir.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return win::LastError("runas");
  if (info.hProcess != nullptr) {
    win::UniqueHandle process(info.hProcess);
    WaitForSingleObject(process.get(), INFINITE);
  }
  return {};
}

base::Error LaunchUnelevated(const std::string& program, const std::vector<std::string>& args) {
  // The desktop shell of this session runs with the user's filtered token.
  HWND shell = GetShellWindow();
  if (shell == nullptr) return base::Errorf("exec: %q: this session has no desktop shell", program);
  DWORD shell_pid = 0;
  GetWindowThreadProcessId(shell, &shell_pid);
  if (shell_pid == 0) return base::Errorf("exec: %q: this session has no desktop shell", program);
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell_pid));
  if (!process.valid()) {
    return base::Errorf("exec: %q: open the desktop shell: %s", program,
                        win::ErrorText(GetLastError()));
  }
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_DUPLICATE, &raw)) {
    return base::Errorf("exec: %q: the desktop shell's token: %s", program,
                        win::ErrorText(GetLastError()));
  }
  win::UniqueHandle shell_token(raw);
  HANDLE dup = nullptr;
  if (!DuplicateTokenEx(shell_token.get(),
                        TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE |
                            TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                        nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
    return base::Errorf("exec: %q: copy the desktop shell's token: %s", program,
                        win::ErrorText(GetLastError()));
  }
  win::UniqueHandle token(dup);
  std::wstring app = win::Widen(program);
  std::wstring cmdline = win::Widen(BuildCommandLine(program, args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessWithTokenW(token.get(), 0, app.c_str(), cmdline.data(),
                               CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                                   CREATE_UNICODE_ENVIRONMENT,
                               nullptr, nullptr, &si, &pi)) {
    return base::Errorf("exec: %q: %s", program, win::ErrorText(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

bool ProcessRunsAsSystemOrInSessionZero() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) return true;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return true;
  win::UniqueHandle token(raw);
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &size)) return true;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf);
  return IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
}

bool ProcessIsElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

}  // namespace kestrom::platform
