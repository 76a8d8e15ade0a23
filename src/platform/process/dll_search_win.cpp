#include <windows.h>
#include <delayimp.h>

#include "platform/process/dll_search.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Called by the delay-load helper before it loads a DLL: load it from
// System32 only. Returning nothing lets the helper fall back to its own
// LoadLibrary, which the default directories set below also limit.
FARPROC WINAPI LoadFromSystem32(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(
      LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

base::Error RestrictDllSearch() {
  __pfnDliNotifyHook2 = LoadFromSystem32;
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return win::LastError("restrict dll search");
  }
  return {};
}

}  // namespace kestrom::platform
