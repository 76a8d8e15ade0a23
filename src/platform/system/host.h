// Facts about this computer: its host name and its machine identifier.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>

namespace kestrom::platform {

// The computer's host name as the operating system reports it (on Windows
// the physical DNS host name); empty when it cannot be read.
std::string HostName();

// The machine's stable identifier: on Windows the string value
// "MachineGuid" of HKLM\SOFTWARE\Microsoft\Cryptography read in the 64-bit
// registry view; elsewhere the content of /etc/machine-id without
// surrounding white space. Empty when it cannot be read.
std::string MachineGUID();

// The name of the user this process runs as (its effective user on POSIX);
// "uid:N" on POSIX when the account has no name, empty when it cannot be
// read.
std::string UserName();

}  // namespace kestrom::platform
