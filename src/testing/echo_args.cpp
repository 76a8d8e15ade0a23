// Test helper for the process runner.
//   echo_args echo ARG...      prints each ARG as hexadecimal UTF-8 on its own line
//   echo_args exit N TEXT      prints TEXT to stdout and "err" to stderr, exits N
//   echo_args sleep SECONDS    sleeps, then prints "woke"
//   echo_args both N           prints N lines "out <i>" to stdout and N lines
//                              "err <i>" to stderr, alternating and each
//                              stream flushed as it goes (more than a pipe
//                              holds, for a large N)
//   echo_args spawn MARKER     starts "echo_args sleep 600" sharing its output,
//                              creates the file MARKER, then sleeps 600 s: a
//                              child that leaves a process holding the pipe
//   echo_args write-handle N   (Windows) writes to the handle with the value N
//                              and exits 0 when that worked, 3 when it did
//                              not: whether a handle of the parent was
//                              inherited
// On Windows the arguments are read back from the UTF-16 command line through
// CommandLineToArgvW, which is what every real tool does.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

std::vector<std::string> Args(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(wargv);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = Args(argc, argv);
  if (args.size() < 2) return 100;
  const std::string& mode = args[1];
  if (mode == "echo") {
    for (size_t i = 2; i < args.size(); ++i) {
      std::string line;
      for (unsigned char c : args[i]) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        line += hex;
      }
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  if (mode == "exit" && args.size() >= 4) {
    std::printf("%s", args[3].c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "err");
    return std::atoi(args[2].c_str());
  }
  if (mode == "both" && args.size() >= 3) {
    const int n = std::atoi(args[2].c_str());
    for (int i = 0; i < n; ++i) {
      std::printf("out %d\n", i);
      std::fflush(stdout);
      std::fprintf(stderr, "err %d\n", i);
      std::fflush(stderr);
    }
    return 0;
  }
  if (mode == "sleep" && args.size() >= 3) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(args[2].c_str())));
    std::printf("woke\n");
    return 0;
  }
  if (mode == "write-handle" && args.size() >= 3) {
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>(std::strtoull(args[2].c_str(), nullptr, 10)));
    DWORD written = 0;
    return WriteFile(h, "leaked", 6, &written, nullptr) ? 0 : 3;
#else
    return 100;
#endif
  }
  if (mode == "spawn" && args.size() >= 3) {
#ifdef _WIN32
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep 600";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
      return 101;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    pid_t pid = fork();
    if (pid < 0) return 101;
    if (pid == 0) {
      execl(argv[0], argv[0], "sleep", "600", static_cast<char*>(nullptr));
      _exit(101);
    }
#endif
    std::ofstream(args[2]) << "spawned\n";
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
  return 100;
}
