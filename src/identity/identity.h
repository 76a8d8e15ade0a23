// The product's identity: the names by which the system, the other roles
// and the administrator know it. Every role (service, install, update,
// tray, window, console) and every lower module takes them from here, so a
// name can never differ between the side that creates something and the
// side that looks for it.
//
// Constants only; no code. Thread-safety: nothing to guard.
#pragma once

namespace kestrom::identity {

// The service's name under the service manager.
inline constexpr char kServiceName[] = "BrakmorKestrom";
// The name shown for the service and the product.
inline constexpr char kDisplayName[] = "Brakmor Kestrom";
// The Application log source of the service and of the window's notes.
inline constexpr char kEventSource[] = "BrakmorKestrom";

// The control pipe: a named pipe on Windows, a Unix-domain socket of the
// stand-in elsewhere.
inline constexpr char kPipeNameWindows[] = "\\\\.\\pipe\\brakmor";
inline constexpr char kPipeNamePosix[] = "/run/brakmor.sock";

// The data files in the data directory.
inline constexpr char kStateFileName[] = "state.json";
inline constexpr char kCredsFileName[] = "creds.dat";
inline constexpr char kMarkerFileName[] = "enrolled.marker";
inline constexpr char kTraySettingsFileName[] = "tray_settings.json";
// The country database (MaxMind DB format) the country rules read, placed
// by the administrator.
inline constexpr char kCountryDatabaseFileName[] = "countries.mmdb";

// The image family: the executable's file name on Windows; its staged,
// previous and refused builds add ".new", ".old" and ".bad".
inline constexpr char kImageName[] = "kestrom.exe";
inline constexpr char kImageStem[] = "kestrom";

}  // namespace kestrom::identity
