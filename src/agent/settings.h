// The user-session settings file "tray_settings.json" in the data
// directory: the tray's autostart and notification switches, the language,
// the log folder and whether the service's automatic restart is switched
// off. The service's pipe handler keeps it; the recovery settings and the
// "autorestart" command read it.
//
// File form: one JSON object with the keys "tray_autostart",
// "windows_notifications", "language", "log_path", "auto_restart_disabled"
// in that order, two-space indentation, no line feed at the end. The file is
// always replaced whole (platform/files/files.h).
//
// Thread-safety: the functions keep no state; concurrent saves of the same
// file are not serialised (the last one wins, no file is ever torn).
#pragma once

#include <string>

#include "base/error.h"
#include "base/format.h"
#include "identity/identity.h"
#include "ipc/records.h"

namespace kestrom::agent {

using identity::kTraySettingsFileName;

// The settings a missing or unreadable file stands for: tray autostart and
// notifications on, language "en", log folder `data_dir`, automatic
// restart on.
ipc::Settings DefaultTraySettings(const std::string& data_dir);

// "tray_settings.json" joined to `data_dir`.
std::string traySettingsPath(const std::string& data_dir);

// The saved settings. A missing file gives the defaults; a file that cannot
// be read or is not a JSON object gives the defaults and one line on `logf`
// ("tray settings unreadable, using defaults: %v"). Otherwise the file's
// values: an empty "language" reads as "en", an empty "log_path" as
// `data_dir`, a boolean key that is missing (or not a boolean) as false.
ipc::Settings loadTraySettings(const std::string& data_dir, const base::Logf& logf = {});

// Writes `settings` whole (".tmp" then rename). The first failing step's
// error is returned.
base::Error saveTraySettings(const std::string& data_dir, const ipc::Settings& settings);

}  // namespace kestrom::agent
