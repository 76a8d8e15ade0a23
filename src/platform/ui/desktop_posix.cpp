#include "platform/ui/desktop.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace kestrom::platform {

void ShowMessageBox(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void RaiseWindowOf(uint32_t) {}

void UndoHiddenStart() {}

void ReportInformationEvent(const std::string& source, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", source.c_str(), message.c_str());
}

std::string UserTempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void OpenURL(const std::string&) {}

void SetImmersiveDarkMode(uintptr_t) {}

base::Error VerifyMicrosoftSignature(const std::string& path, const base::Logf&) {
  return base::Errorf("signature check of %q: Authenticode exists only on Windows", path);
}

base::Result<FileVersionNames> ReadFileVersionNames(const std::string& path) {
  return base::Errorf("version resource of %q: version resources exist only on Windows", path);
}

}  // namespace kestrom::platform
