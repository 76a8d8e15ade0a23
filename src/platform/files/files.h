// Whole-file reads and writes for the agent's data files (state.json,
// creds.dat, enrolled.marker, the settings file, the stand-in machine key).
//
// A file is always replaced whole: WriteFileAtomic writes the new content to
// a temporary file of its own beside the target, flushes it to the disk, and
// renames it over the target. A reader, or a restart after a crash or power
// loss at any moment, sees either the old or the new content, never a
// mixture. Only a write that was killed leaves its temporary file behind.
//
// The temporary file is named after the target: its name plus ".tmp-" and
// 16 random lower-case hexadecimal digits ("state.json.tmp-3f9c0a1b2c4d5e6f").
// Each write creates a new one exclusively (it never opens an existing file
// and never follows a symbolic link at that name, whoever planted it), so two
// writers never share a temporary file, and a write removes only the
// temporary file it created itself. IsTemporaryOf recognises these names.
//
// Secret files (credentials, machine key) are created readable only by
// LocalSystem and Administrators on Windows. On POSIX every file is created
// with the mode given in the options (0600 unless stated).
//
// Thread-safety: all functions may be called from any thread. Writes to the
// same target from one process are serialised; writers in different
// processes each write their own temporary file, and the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrom::platform {

// The detail carried by Windows errors that mean "the file (or a directory
// on its path) does not exist". Test with IsNotFound.
struct FileNotFound {};

// True when `err` (or anything it wraps) says a file does not exist: it
// carries FileNotFound, or the errno ENOENT or ENOTDIR (base::ErrnoCode).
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
// the temporary file ("write state.json.tmp-...: ..."); on any failure the
// previous content of `path` is untouched and the temporary file is gone.
base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                            const WriteOptions& options = {});

// The whole content of `path`. A missing file gives an error for which
// IsNotFound is true. Reading never blocks a concurrent replacement.
base::Result<std::string> ReadFile(const std::string& path);

// True when `name` (a file name without its directory) is a temporary file
// of a write to the file named `target_name` in the same directory: the
// form described above, or the plain ".tmp" of earlier versions. What an
// uninstaller may remove as a leftover of our writes.
bool IsTemporaryOf(std::string_view name, std::string_view target_name);

// True when the file's metadata can be read (it exists).
bool FileExists(const std::string& path);

// Deletes `path`. A missing file gives an error for which IsNotFound is true.
base::Error RemoveFile(const std::string& path);

// Renames `from` to `to`, replacing `to` if it exists, and makes the rename
// durable before returning.
base::Error RenameFile(const std::string& from, const std::string& to);

// Who besides its owner may read a file, from its mode bits: its group
// (and whether that is this process's own effective group) and everyone
// else. POSIX only; Windows answers an error (its files carry access
// lists, see folder_security.h).
struct FileReaders {
  bool group = false;
  bool own_group = false;
  bool others = false;
};
base::Result<FileReaders> ReadersOf(const std::string& path);

}  // namespace kestrom::platform
