// Stand-ins at the operating system's own paths, for the Windows tests
// under Wine (of the built executable, and of the facilities in process).
//
// The Windows build starts netsh and PowerShell by full path from the
// system directory and loads wevtapi.dll from there only. Under Wine that
// directory belongs to the test's own prefix, so the stand-ins are put
// there for the test, at the same paths, and Wine's own files are put back
// afterwards. The executable runs unchanged.
//
// Wine uses its built-in program or DLL for such a path whatever file lies
// there, unless its DLL overrides (in the prefix's registry, read by Wine's
// loader when a process starts) say to load the file: each placed file
// gets a "native" override while the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/files/paths.h"

namespace kestrom::testing {

inline std::filesystem::path U8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

class SystemStandIns {
 public:
  SystemStandIns() = default;
  SystemStandIns(const SystemStandIns&) = delete;
  SystemStandIns& operator=(const SystemStandIns&) = delete;

  // Puts `source` at `target`, keeping the file there, and makes Wine load
  // it for `override_name` (an .exe's file name, or a DLL's base name).
  void Place(const std::string& source, const std::string& target,
             const std::string& override_name) {
    SetWineOverride(override_name, true);
    overrides_.push_back(override_name);
    std::filesystem::path to = U8Path(target);
    std::filesystem::path saved = to;
    saved += ".kestrom-saved";
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    // A saved copy left by an interrupted run is Wine's file: keep it.
    if (!std::filesystem::exists(saved, ec) && std::filesystem::exists(to, ec)) {
      std::filesystem::rename(to, saved, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    std::filesystem::copy_file(U8Path(source), to,
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << to.string() << ": " << ec.message();
    placed_.emplace_back(to, saved);
  }

  // The stand-in netsh and powershell of the test suite at the system paths.
  void PlaceFirewallTools(const std::string& tool_dir) {
    for (const char* tool : {"netsh", "powershell"}) {
      Place(platform::JoinPath(tool_dir, std::string(tool) + platform::kExeSuffix),
            platform::SystemToolPath(tool), std::string(tool) + ".exe");
    }
  }

  // The stand-in hnetcfg.dll (the firewall's COM classes over the stand-in
  // netsh's store), built into <bin>/standin, at the system path. Wine
  // registers both classes at that path already.
  void PlaceFirewallCom() {
    Place(platform::JoinPath(platform::JoinPath(platform::ExecutableDir(), "standin"), "hnetcfg.dll"),
          platform::JoinPath(U8Path(platform::SystemToolPath("netsh")).parent_path().string(),
                             "hnetcfg.dll"),
          "hnetcfg");
  }

  ~SystemStandIns() {
    for (const auto& [target, saved] : placed_) {
      std::error_code ec;
      std::filesystem::remove(target, ec);
      if (std::filesystem::exists(saved, ec)) std::filesystem::rename(saved, target, ec);
    }
    for (const auto& name : overrides_) SetWineOverride(name, false);
  }

 private:
  static void SetWineOverride(const std::string& name, bool native) {
#ifdef _WIN32
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\DllOverrides", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot open the Wine DLL overrides";
      return;
    }
    if (native) {
      static const char kNative[] = "native";
      RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(kNative),
                     sizeof kNative);
    } else {
      RegDeleteValueA(key, name.c_str());
    }
    RegCloseKey(key);
#else
    (void)name;
    (void)native;
#endif
  }
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> placed_;
  std::vector<std::string> overrides_;
};

}  // namespace kestrom::testing
