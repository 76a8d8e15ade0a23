#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Protected DACL (no inherited entries) granting full access to
// LocalSystem and the Administrators group only.
constexpr wchar_t kSecretSDDL[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

base::Error FileError(std::string_view op, const std::string& path, DWORD code) {
  std::string what = base::Sprintf("%s %s", op, path);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::WithDetail(base::Sprintf("%s: %s", what, win::ErrorText(code)),
                                   FileNotFound{});
  }
  return win::SysError(what, code);
}

base::Error LastFileError(std::string_view op, const std::string& path) {
  DWORD code = GetLastError();
  return FileError(op, path, code);
}

// Owns a security descriptor allocated by the SDDL converter.
class LocalSD {
 public:
  LocalSD() = default;
  LocalSD(const LocalSD&) = delete;
  LocalSD& operator=(const LocalSD&) = delete;
  ~LocalSD() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR* out() { return &sd_; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Replacing or opening a file races with other handles to it: while a
// reader holds the target open, MoveFileExW cannot replace it (access
// denied), and while a replacement is in progress an open of the name can
// fail the same way. Both windows are short (a reader holds the file for
// one read), so these calls are retried for a bounded time (about one
// second) before the failure is returned.
bool Transient(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }

template <typename Attempt>
bool WithRetries(Attempt attempt) {
  for (int i = 0;; ++i) {
    if (attempt()) return true;
    DWORD code = GetLastError();
    if (!Transient(code) || i == 40) {
      SetLastError(code);
      return false;
    }
    // A plain sleep: there is nothing to wait on but the other handle's
    // close, which sends no signal.
    Sleep(i < 10 ? 1 : 25);
    SetLastError(code);
  }
}

}  // namespace

namespace files_internal {

base::Error WriteFileAtomicWith(const std::string& path, std::string_view data,
                                const WriteOptions& options,
                                const std::function<std::string()>& next_suffix) {
  std::lock_guard<std::mutex> lock(WriteLockFor(path));
  const std::wstring wpath = win::Widen(path);

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  LocalSD sd;
  if (options.secret) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecretSDDL, SDDL_REVISION_1,
                                                              sd.out(), nullptr)) {
      return win::LastError("build security descriptor");
    }
    sa.lpSecurityDescriptor = sd.get();
  }
  // CREATE_NEW makes the file ours alone (and so gives it our descriptor):
  // an existing file or link at the name is never opened, and a taken name
  // (another writer's temporary file, or something planted) is left as it
  // is and the next name tried. No sharing, and DELETE access so that a
  // failed write can remove exactly this file through its handle.
  std::string tmp;
  std::wstring wtmp;
  win::UniqueHandle h;
  for (int attempt = 1;; ++attempt) {
    tmp = path + next_suffix();
    wtmp = win::Widen(tmp);
    h.reset(CreateFileW(wtmp.c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) break;
    const DWORD code = GetLastError();
    // A directory at the name answers "access denied" rather than "exists".
    const bool taken =
        code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED;
    if (!taken || attempt == kTempAttempts) return FileError("open", tmp, code);
  }
  // Before the handle is closed the file is removed through it, so nothing
  // but our own file can be deleted.
  auto fail = [&](std::string_view op) {
    const DWORD code = GetLastError();
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    (void)SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose);
    h.reset();
    return FileError(op, tmp, code);
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data() + off, chunk, &written, nullptr)) return fail("write");
    off += written;
  }
  if (!FlushFileBuffers(h.get())) return fail("sync");
  h.reset();
  // MOVEFILE_REPLACE_EXISTING replaces a target that exists (and that
  // readers may hold open with FILE_SHARE_DELETE); WRITE_THROUGH returns
  // only once the rename is on the disk.
  if (!WithRetries([&] {
        return MoveFileExW(wtmp.c_str(), wpath.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    const DWORD code = GetLastError();
    // The name was created by us just now with a random part; nobody else
    // writes under it.
    DeleteFileW(wtmp.c_str());
    return FileError("rename", tmp, code);
  }
  return {};
}

}  // namespace files_internal

base::Result<std::string> ReadFile(const std::string& path) {
  // FILE_SHARE_DELETE lets a writer rename a new version over the file
  // while we read the old one.
  const std::wstring wpath = win::Widen(path);
  win::UniqueHandle h;
  if (!WithRetries([&] {
        h.reset(CreateFileW(wpath.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return h.valid();
      })) {
    return LastFileError("open", path);
  }
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[64 * 1024];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return LastFileError("read", path);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool FileExists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA attrs;
  return GetFileAttributesExW(win::Widen(path).c_str(), GetFileExInfoStandard, &attrs) != 0;
}

base::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(win::Widen(path).c_str())) return LastFileError("remove", path);
  return {};
}

base::Error RenameFile(const std::string& from, const std::string& to) {
  const std::wstring wfrom = win::Widen(from), wto = win::Widen(to);
  if (!WithRetries([&] {
        return MoveFileExW(wfrom.c_str(), wto.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    return LastFileError("rename", from);
  }
  return {};
}

base::Result<FileReaders> ReadersOf(const std::string& path) {
  return base::Errorf("readers of %s: files carry access lists here, not mode bits", path);
}

}  // namespace kestrom::platform
