#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/child/child.h"

namespace kestrom::testing {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quoting that CommandLineToArgvW reverses.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  out += L'"';
  return out;
}

}  // namespace

struct Child::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // Guarded by mu.
  std::thread watchdog;
  ~Impl() {
    {
      std::lock_guard<std::mutex> l(mu);
      done = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (in != nullptr) CloseHandle(in);
    if (out != nullptr) CloseHandle(out);
    if (process != nullptr) CloseHandle(process);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  Kill();
  WaitForSingleObject(impl_->process, INFINITE);
}

std::unique_ptr<Child> Child::Start(const std::string& program,
                                    const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w;
  if (!CreatePipe(&in_r, &in_w, &sa, 0)) return nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) {
    CloseHandle(in_r);
    CloseHandle(in_w);
    return nullptr;
  }
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);

  HANDLE inherit[2] = {in_r, out_w};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                            nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_r;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = out_w;
  si.lpAttributeList = attrs;
  std::wstring cmd = quote(widen(program));
  for (const auto& a : args) cmd += L" " + quote(widen(a));
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(in_r);
  CloseHandle(out_w);
  if (!ok) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    return nullptr;
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  impl->in = in_w;
  impl->out = out_r;
  Impl* raw = impl.get();
  impl->watchdog = std::thread([raw] {
    std::unique_lock<std::mutex> l(raw->mu);
    if (!raw->cv.wait_for(l, kWatchdog, [raw] { return raw->done; })) {
      TerminateProcess(raw->process, 255);
    }
  });
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

uint32_t Child::pid() const { return impl_->pid; }

std::optional<std::string> Child::ReadLine() {
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
      return line;
    }
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      lines_.push_back(line);
      return line;
    }
    char buf[4096];
    DWORD n = 0;
    if (!ReadFile(impl_->out, buf, sizeof buf, &n, nullptr) || n == 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(buf, n);
  }
}

void Child::CloseStdin() {
  if (impl_->in != nullptr) CloseHandle(impl_->in);
  impl_->in = nullptr;
}

int Child::Wait() {
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
  return static_cast<int>(code);
}

void Child::Kill() { TerminateProcess(impl_->process, 255); }

}  // namespace kestrom::testing
