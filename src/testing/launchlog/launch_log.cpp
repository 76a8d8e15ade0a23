// launch_log: stands in for a program that a script starts.
//
// It appends one record to the file named by KESTROM_LAUNCH_LOG:
//   launch <its own file name, lower case>
//   cwd <working directory>
//   BRAKMOR_DIR <value, or nothing when the variable is not set>
//   arg <argument>          (one line per argument after the program)
//   end
// all in UTF-8, then exits with the status in KESTROM_LAUNCH_EXIT_<NAME>
// (NAME: its file name without extension, upper case), 0 when that is not
// set. The arguments are read back through CommandLineToArgvW, as a real
// program reads them.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (len <= 1) return "";
  std::string s(static_cast<size_t>(len - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), len, nullptr, nullptr);
  return s;
}

std::wstring Env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return L"";
  return std::wstring(buf, n);
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring base = self;
  base = base.substr(base.find_last_of(L"\\/") + 1);
  std::wstring stem = base.substr(0, base.find_last_of(L'.'));
  for (wchar_t& c : base) c = static_cast<wchar_t>(towlower(c));
  for (wchar_t& c : stem) c = static_cast<wchar_t>(towupper(c));

  std::string record = "launch " + Utf8(base.c_str()) + "\n";
  wchar_t cwd[MAX_PATH * 4] = {};
  GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  record += "cwd " + Utf8(cwd) + "\n";
  record += "BRAKMOR_DIR " + Utf8(Env(L"BRAKMOR_DIR").c_str()) + "\n";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv != nullptr && i < argc; ++i) record += "arg " + Utf8(argv[i]) + "\n";
  if (argv != nullptr) LocalFree(argv);
  record += "end\n";

  std::wstring log = Env(L"KESTROM_LAUNCH_LOG");
  if (!log.empty()) {
    // Appends are whole records: the file is opened for appending only.
    HANDLE f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 102;
    DWORD written = 0;
    WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(f);
  }
  std::wstring status = Env((L"KESTROM_LAUNCH_EXIT_" + stem).c_str());
  // A status such as 0xC0000005 (how a crash ends a process) is taken as
  // the 32-bit value it is.
  return status.empty() ? 0
                        : static_cast<int>(static_cast<uint32_t>(std::wcstoll(status.c_str(), nullptr, 0)));
}
