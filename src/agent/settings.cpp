#include "agent/settings.h"

#include "base/json.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace kestrom::agent {

ipc::Settings DefaultTraySettings(const std::string& data_dir) {
  ipc::Settings s;
  s.tray_autostart = true;
  s.windows_notifications = true;
  s.language = "en";
  s.log_path = data_dir;
  s.auto_restart_disabled = false;
  return s;
}

std::string traySettingsPath(const std::string& data_dir) {
  return platform::JoinPath(data_dir, kTraySettingsFileName);
}

ipc::Settings loadTraySettings(const std::string& data_dir, const base::Logf& logf) {
  const std::string path = traySettingsPath(data_dir);
  base::Result<std::string> text = platform::ReadFile(path);
  if (!text.ok()) {
    if (!platform::IsNotFound(text.error())) {
      logf("tray settings unreadable, using defaults: %v", text.error());
    }
    return DefaultTraySettings(data_dir);
  }
  base::Result<base::Json> parsed = base::ParseJson(text.value());
  if (!parsed.ok() || !parsed.value().is_object()) {
    logf("tray settings unreadable, using defaults: %v",
         parsed.ok() ? base::Error::New("not a JSON object") : parsed.error());
    return DefaultTraySettings(data_dir);
  }
  // A value of the wrong type leaves its field at the zero value, as a
  // missing key does; the other keys are still read.
  ipc::Settings s;
  (void)ipc::FromJson(parsed.value(), s);
  if (s.language.empty()) s.language = "en";
  if (s.log_path.empty()) s.log_path = data_dir;
  return s;
}

base::Error saveTraySettings(const std::string& data_dir, const ipc::Settings& settings) {
  std::string text;
  try {
    text = base::Dump(ipc::ToJson(settings));
  } catch (const std::exception& e) {
    return base::Error::New(std::string("encode tray settings: ") + e.what());
  }
  // Only the service and administrators read it (the tray asks the
  // service over the pipe), so it gets the credentials' access.
  platform::WriteOptions options;
  options.secret = true;
  options.posix_mode = 0600;
  return platform::WriteFileAtomic(traySettingsPath(data_dir), text, options);
}

}  // namespace kestrom::agent
