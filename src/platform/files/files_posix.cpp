#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/format.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/posix_util.h"

namespace kestrom::platform {

namespace {

using posix::UniqueFd;

// "<op> <path>: <errno text>", keeping the errno (so IsNotFound works).
base::Error FileError(std::string_view op, const std::string& path, int err) {
  return base::ErrnoError(base::Sprintf("%s %s", op, path), err);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is only durable once the directory that holds the name is
// flushed too. Some file systems refuse fsync on a directory; that is not
// worth failing a write that has already taken effect.
void SyncDir(const std::string& path) {
  UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

// The identity of a file, to tell later whether a name still leads to it.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Removes the temporary file `tmp` only while that name still leads to the
// file we created (`own`): if anything else has taken the name meanwhile,
// it is not ours to delete.
void RemoveOwnTemp(const std::string& tmp, const FileID& own) {
  struct stat st;
  if (::lstat(tmp.c_str(), &st) == 0 && st.st_dev == own.dev && st.st_ino == own.ino) {
    ::unlink(tmp.c_str());
  }
}

}  // namespace

namespace files_internal {

base::Error WriteFileAtomicWith(const std::string& path, std::string_view data,
                                const WriteOptions& options,
                                const std::function<std::string()>& next_suffix) {
  std::lock_guard<std::mutex> lock(WriteLockFor(path));
  const mode_t mode = static_cast<mode_t>(options.posix_mode & 07777);
  // O_EXCL makes the file ours alone: an existing file at the name is never
  // opened, and a symbolic link there (even a dangling one) is never
  // followed; O_NOFOLLOW says the same for good measure. A taken name
  // (another writer's temporary file, or something planted) is left as it
  // is and the next name tried.
  std::string tmp;
  int raw = -1;
  for (int attempt = 1;; ++attempt) {
    tmp = path + next_suffix();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw >= 0) break;
    const int err = errno;
    if ((err != EEXIST && err != ELOOP) || attempt == kTempAttempts) {
      return FileError("open", tmp, err);
    }
  }
  UniqueFd fd(raw);
  FileID own;
  {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      // Without its identity the file cannot be told apart from one that
      // replaced it; a fresh random name is ours in practice.
      ::unlink(tmp.c_str());
      return FileError("stat", tmp, err);
    }
    own = FileID{st.st_dev, st.st_ino};
  }
  auto fail = [&](std::string_view op, int err) {
    fd.Close();
    RemoveOwnTemp(tmp, own);
    return FileError(op, tmp, err);
  };
  // The umask applies to O_CREAT's mode; set the bits exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  SyncDir(path);
  return {};
}

}  // namespace files_internal

base::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FileError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return FileError("read", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return FileError("remove", path, errno);
  return {};
}

base::Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return FileError("rename", from, errno);
  SyncDir(to);
  return {};
}

base::Result<FileReaders> ReadersOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    return base::Errorf("stat %s: %s", path, std::strerror(e));
  }
  FileReaders r;
  r.group = (st.st_mode & S_IRGRP) != 0;
  r.own_group = st.st_gid == ::getegid();
  r.others = (st.st_mode & S_IROTH) != 0;
  return r;
}

}  // namespace kestrom::platform
