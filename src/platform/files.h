// Whole-file reads and writes for the agent's data files (state.json,
// creds.dat, enrolled.marker, the settings file, the stand-in machine key).
//
// A file is always replaced whole: WriteFileAtomic writes the new content to
// the target's name plus ".tmp", flushes it to the disk, and renames it over
// the target. A reader, or a restart after a crash or power loss at any
// moment, sees either the old or the new content, never a mixture; a
// ".tmp" file may be left behind.
//
// Secret files (credentials, machine key) are created readable only by
// LocalSystem and Administrators on Windows. On POSIX every file is created
// with the mode given in the options (0600 unless stated).
//
// Thread-safety: all functions may be called from any thread. Writes to the
// same target from one process are serialised, so two writers never share
// the ".tmp" file; writers in different processes are not serialised on
// POSIX (on Windows the second one fails with a sharing violation).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrom::platform {

// The detail carried by errors that mean "the file (or a directory on its
// path) does not exist". Test with IsNotFound.
struct FileNotFound {};

// True when `err` (or anything it wraps) says a file does not exist.
bool IsNotFound(const base::Error& err);

struct WriteOptions {
  // Windows: the file gets a protected DACL that admits only LocalSystem
  // and Administrators. POSIX: no effect beyond `posix_mode`.
  bool secret = false;
  // POSIX permission bits of the written file (applied exactly, whatever
  // the umask). Ignored on Windows.
  unsigned posix_mode = 0600;
};

// Replaces `path` with `data` as described above. Errors name the step and
// the path ("write state.json.tmp: ..."); on any failure the previous
// content of `path` is untouched.
base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                            const WriteOptions& options = {});

// The whole content of `path`. A missing file gives an error for which
// IsNotFound is true. Reading never blocks a concurrent replacement.
base::Result<std::string> ReadFile(const std::string& path);

// True when the file's metadata can be read (it exists).
bool FileExists(const std::string& path);

// Deletes `path`. A missing file gives an error for which IsNotFound is true.
base::Error RemoveFile(const std::string& path);

// Renames `from` to `to`, replacing `to` if it exists, and makes the rename
// durable before returning.
base::Error RenameFile(const std::string& from, const std::string& to);

}  // namespace kestrom::platform
