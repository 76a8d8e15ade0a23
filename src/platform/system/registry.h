// Read-only access to the machine's registry (HKEY_LOCAL_MACHINE, native
// 64-bit view): service configuration (RDP and SQL Server ports), the
// machine GUID.
//
// Keys are paths below HKEY_LOCAL_MACHINE written with backslashes
// ("SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations"); names
// compare without regard to ASCII letter case, as in Windows. Key listings
// open the key with read access; value reads open it with query-value
// access only. Every text is UTF-8.
//
// Errors: a missing key or value gives an error for which IsRegistryNotFound
// is true; a value of another type than the one asked for gives an error
// ("registry: value %q has type %d") and is never converted.
//
// POSIX stand-in: there is no registry; every key is missing, so callers
// take their fallbacks. Tests may fill an in-memory registry of the process
// through the test-only writers at the end of this header, so that the same
// tests run in both builds. A foreground agent sees the keys of the file
// named by KESTROM_REGISTRY_FILE (a ".reg"-like text; read once, at most
// 1 MiB, owned by root or the process's user and writable by nobody else,
// refused otherwise; see registry_posix.cpp), for example an installed
// SQL Server.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// Detail of errors meaning "no such key or value".
struct RegistryNotFound {};
bool IsRegistryNotFound(const base::Error& err);

// The names of the direct subkeys of `key`, in the order the registry lists
// them.
base::Result<std::vector<std::string>> RegistrySubKeyNames(const std::string& key);

// The names of the values of `key` (the unnamed default value excluded).
base::Result<std::vector<std::string>> RegistryValueNames(const std::string& key);

// A REG_SZ or REG_EXPAND_SZ value (not expanded), up to its first NUL.
base::Result<std::string> RegistryReadString(const std::string& key, const std::string& value);

// A REG_DWORD or REG_QWORD value.
base::Result<uint64_t> RegistryReadInteger(const std::string& key, const std::string& value);

// A REG_MULTI_SZ value, without the empty terminating entry.
base::Result<std::vector<std::string>> RegistryReadMultiString(const std::string& key,
                                                               const std::string& value);

// Writers for the agent's own registration (production code). The root is
// named explicitly; keys are created on the way. Errors read
// "registry: <what> %q: <system text>"; deleting a missing value gives an
// error for which IsRegistryNotFound is true.
enum class RegistryRoot { kLocalMachine, kCurrentUser };

// REG_SZ, or REG_EXPAND_SZ when `expandable` (stored unexpanded).
base::Error RegistrySetString(RegistryRoot root, const std::string& key, const std::string& value,
                              const std::string& data, bool expandable = false);
base::Error RegistrySetDword(RegistryRoot root, const std::string& key, const std::string& value,
                             uint32_t data);
base::Error RegistryDeleteValue(RegistryRoot root, const std::string& key,
                                const std::string& value);
// Deletes `key` with its subkeys and values; a missing key is no error.
base::Error RegistryDeleteTree(RegistryRoot root, const std::string& key);

// Readers under an explicit root, for checking the writers' work.
base::Result<std::string> RegistryReadStringIn(RegistryRoot root, const std::string& key,
                                               const std::string& value);
base::Result<uint64_t> RegistryReadIntegerIn(RegistryRoot root, const std::string& key,
                                             const std::string& value);
// The value's registry type number (1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY,
// 4 REG_DWORD, 11 REG_QWORD).
base::Result<uint32_t> RegistryValueType(RegistryRoot root, const std::string& key,
                                         const std::string& value);

// An event-log source in the Application log: the key
// SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with
// "EventMessageFile" (REG_EXPAND_SZ, `message_file` unexpanded) and
// "TypesSupported" 7 (error, warning, information). Registering again
// rewrites both values. Needs administrative rights.
inline constexpr const char* kApplicationLogKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
base::Error RegisterEventLogSource(const std::string& source, const std::string& message_file);
// Deletes the source's key; a missing source is no error.
base::Error RemoveEventLogSource(const std::string& source);

// Test-only writers. They create missing keys on the way. On Windows they
// write the machine's registry (64-bit view; needs administrative rights,
// which Wine grants); on POSIX they fill the process's in-memory registry.
// Production code never calls them.
namespace registry_for_tests {
base::Error WriteString(const std::string& key, const std::string& value, const std::string& data);
base::Error WriteDword(const std::string& key, const std::string& value, uint32_t data);
base::Error WriteQword(const std::string& key, const std::string& value, uint64_t data);
// A REG_BINARY value: a value of a type readers do not expect.
base::Error WriteBinary(const std::string& key, const std::string& value, const std::string& data);
// Deletes `key` with all its subkeys and values; a missing key is no error.
base::Error DeleteTree(const std::string& key);
// True where tests may rewrite system keys (the Terminal Server and SQL
// Server configuration): the in-memory stand-in, or a Wine prefix. False on
// a real Windows machine, where such a test must skip.
bool SystemKeysAreScratch();
// POSIX: merges the keys of a seed file (the form KESTROM_REGISTRY_FILE
// names) into the in-memory registry, with the same checks; an error says
// why it was refused and leaves the registry unchanged. Windows: an error.
base::Error SeedFromFile(const std::string& path);
}  // namespace registry_for_tests

}  // namespace kestrom::platform
