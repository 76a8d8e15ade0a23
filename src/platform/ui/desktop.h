// Small desktop-session services of the tray and the app window: message
// boxes, information events, the user's temporary folder, opening an
// address in the browser, the dark title bar, and the
// Authenticode check of a downloaded installer.
//
// POSIX stand-ins: the message box and the event go to standard error, the
// temporary folder is $TMPDIR or /tmp, opening an address and the dark title
// bar do nothing, and no file passes the signature check.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace kestrom::platform {

// A message box without owner window: information icon, one OK button,
// brought to the foreground (MB_ICONINFORMATION | MB_SETFOREGROUND). Returns
// when the user closes it.
void ShowMessageBox(const std::string& caption, const std::string& text);

// Brings the window of process `pid` forward: its first visible top-level
// window without owner (in z-order) is restored when minimised and made the
// foreground window, and the process is allowed to take the foreground
// itself. Used when a second start finds the window already open; the
// caller must be allowed to set the foreground (a process started by the
// foreground process is). Nothing when `pid` has no such window.
void RaiseWindowOf(uint32_t pid);

// When this process was started with the hidden show state, uses it up on a
// throwaway window, so that the first real window (or message box) shows.
// Windows applies a starter's show state to the first ShowWindow call of a
// process whatever it asks for; a window that must be seen cannot rely on
// every starter passing a visible one.
void UndoHiddenStart();

// One information event (type 4, id 1) under `source` in the Application
// log; nothing when the source cannot be opened.
void ReportInformationEvent(const std::string& source, const std::string& message);

// The user's temporary folder, without a trailing separator.
std::string UserTempDir();

// Opens `url` with the user's browser (rundll32 url.dll,FileProtocolHandler
// from the system folder), without waiting; errors are ignored. Only
// http and https addresses are opened.
void OpenURL(const std::string& url);

// Asks the window manager for a dark title bar (immersive dark mode) for
// `window`; errors are ignored.
void SetImmersiveDarkMode(uintptr_t window);

// "no error" when `path` carries a valid Authenticode signature (checked by
// WinVerifyTrust, whole chain, no user interface) whose signer certificate
// is issued to Microsoft ("Microsoft Corporation" as organisation).
// Revocation is checked for every certificate of the chain; when the
// revocation servers cannot be reached, the check is repeated against the
// lists already cached on the machine, and passing that way is logged to
// `logf` as a warning. Otherwise the reason.
base::Error VerifyMicrosoftSignature(const std::string& path, const base::Logf& logf = {});

// The strings of a file's version resource that say what it is (from its
// first translation).
struct FileVersionNames {
  std::string original_filename;  // "OriginalFilename"
  std::string product_name;       // "ProductName"
};

// Reads them from `path`; an error when the file has no version resource
// (always on POSIX, where files carry none).
base::Result<FileVersionNames> ReadFileVersionNames(const std::string& path);

}  // namespace kestrom::platform
