// Where the process looks for DLLs.
//
// Windows: a LocalSystem service must never load a DLL from its own folder
// or the current directory, where someone may have planted one. The
// executable imports only KnownDLLs statically (Windows takes those from
// System32 anyway); every other system DLL is delay-loaded
// (cmake/DelayLoad.cmake) or loaded explicitly. RestrictDllSearch limits
// the default search of every later load to System32 and makes each
// delay-load resolve from System32 explicitly.
//
// POSIX: nothing to do (the stand-ins load no libraries at run time).
//
// Thread-safety: call once, first thing in main, before any other thread
// starts.
#pragma once

#include "base/error.h"

namespace kestrom::platform {

// Restricts the process's DLL search to System32. An error when Windows
// refuses (the process then keeps its default search; the caller may go on).
base::Error RestrictDllSearch();

}  // namespace kestrom::platform
