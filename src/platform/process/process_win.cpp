#include <windows.h>

#include <thread>

#include "base/format.h"
#include "platform/process/process.h"
#include "platform/win_util.h"

namespace kestrom::platform {

RunResult RunProcess(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  if (ctx.Done()) {
    result.error = ctx.Err();
    return result;
  }

  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &sa, 0)) {
    result.error = win::LastError("create pipe");
    return result;
  }
  win::UniqueHandle read_end(read_raw), write_end(write_raw);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  win::UniqueHandle err_read, err_write;
  if (options.separate_error_output) {
    if (!CreatePipe(&read_raw, &write_raw, &sa, 0)) {
      result.error = win::LastError("create pipe");
      return result;
    }
    err_read.reset(read_raw);
    err_write.reset(write_raw);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  }
  win::UniqueHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &sa, OPEN_EXISTING, 0, nullptr));

  // Only the two standard handles are inherited, so concurrent runs never
  // leak each other's pipe ends (which would hold a pipe open forever).
  HANDLE inherit[3] = {write_end.get()};
  DWORD inherit_count = 1;
  if (null_in.valid()) inherit[inherit_count++] = null_in.get();
  if (err_write.valid()) inherit[inherit_count++] = err_write.get();
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                              inherit_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = have_attrs ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = write_end.get();
  si.StartupInfo.hStdError = err_write.valid() ? err_write.get() : write_end.get();
  if (have_attrs) si.lpAttributeList = attrs;

  std::wstring app = win::Widen(program);
  std::wstring cmdline = win::Widen(BuildCommandLine(program, args));
  // A path is started as it is; a bare name is resolved by CreateProcess.
  bool is_path = program.find_first_of("\\/") != std::string::npos;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(is_path ? app.c_str() : nullptr, cmdline.data(), nullptr, nullptr,
                           TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                               (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0),
                           nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD create_err = GetLastError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  write_end.reset();
  err_write.reset();
  null_in.reset();
  if (!ok) {
    result.error = base::Errorf("exec: %q: %s", program, win::ErrorText(create_err));
    return result;
  }
  win::UniqueHandle process(pi.hProcess), thread(pi.hThread);

  // The child runs in a job of its own, so that a cancelled run ends the
  // programs it started too (as the process group does on POSIX): one of
  // them still holding the output pipe would keep the read below waiting
  // for ever. The job ends nothing when its handle is closed: under Wine a
  // kill-on-close job was seen to cut short a tool that had already been
  // waited for. Without a job (an older system that refuses nested jobs)
  // only the child is ended.
  win::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ResumeThread(thread.get());

  // The handles stay open until the registration is gone, so the
  // termination below can never hit another process.
  HANDLE process_handle = process.get();
  HANDLE job_handle = job.valid() ? job.get() : nullptr;
  auto kill_on_cancel = ctx.OnDone([process_handle, job_handle] {
    if (job_handle != nullptr) TerminateJobObject(job_handle, 1);
    TerminateProcess(process_handle, 1);
  });

  // Standard error, when apart, is drained on a thread of its own, so a
  // child that fills one pipe while the other is read never blocks.
  std::thread err_reader;
  if (err_read.valid()) {
    err_reader = std::thread([h = err_read.get(), into = &result.error_output] {
      char ebuf[4096];
      DWORD en = 0;
      while (ReadFile(h, ebuf, sizeof ebuf, &en, nullptr) && en > 0) into->append(ebuf, en);
    });
  }
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    result.output.append(buf, n);
  }
  if (err_reader.joinable()) err_reader.join();
  WaitForSingleObject(process.get(), INFINITE);
  kill_on_cancel.Reset();

  if (ctx.Done()) {
    result.error = ctx.Err();
    return result;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    result.error = win::LastError("exit code");
    return result;
  }
  result.exit_code = static_cast<int>(code);
  if (code != 0) result.error = base::Errorf("exit status %d", static_cast<uint64_t>(code));
  return result;
}

}  // namespace kestrom::platform
