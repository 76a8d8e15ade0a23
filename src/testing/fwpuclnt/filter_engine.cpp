#include "testing/fwpuclnt/filter_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/files/paths.h"

namespace kestrom::testing {
namespace {

std::filesystem::path U8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

#ifdef _WIN32
// Wine's loader takes a file in system32 over its built-in DLL only with a
// "native" override (read when a process starts, and at a DLL's first
// load).
void SetWineOverride(bool native) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\DllOverrides", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (native) {
    static const char kNative[] = "native";
    RegSetValueExA(key, "fwpuclnt", 0, REG_SZ, reinterpret_cast<const BYTE*>(kNative),
                   sizeof kNative);
  } else {
    RegDeleteValueA(key, "fwpuclnt");
  }
  RegCloseKey(key);
}

struct PlacedDll {
  std::filesystem::path placed, saved;
  std::string error;
  PlacedDll() {
    SetWineOverride(true);
    const std::filesystem::path sys32 = U8Path(platform::SystemToolPath("netsh")).parent_path();
    placed = sys32 / "fwpuclnt.dll";
    saved = sys32 / "fwpuclnt.dll.kestrom-saved";
    std::error_code ec;
    // A saved copy left by an interrupted run is Wine's file: keep it.
    if (!std::filesystem::exists(saved, ec) && std::filesystem::exists(placed, ec)) {
      std::filesystem::rename(placed, saved, ec);
    }
    std::filesystem::copy_file(
        U8Path(platform::JoinPath(platform::JoinPath(platform::ExecutableDir(), "standin"),
                                  "fwpuclnt.dll")),
        placed, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) error = placed.string() + ": " + ec.message();
  }
  ~PlacedDll() {
    // The facility keeps the DLL loaded for the process's life; a loaded
    // image cannot be replaced, so it is unloaded first (nothing calls it
    // any more at exit).
    for (HMODULE m; (m = GetModuleHandleW(L"fwpuclnt.dll")) != nullptr;) {
      if (!FreeLibrary(m)) break;
    }
    std::error_code ec;
    if (std::filesystem::exists(saved, ec)) {
      std::filesystem::remove(placed, ec);
      std::filesystem::rename(saved, placed, ec);
    }
    SetWineOverride(false);
  }
};
#endif

}  // namespace

FilterEngineStandIn::FilterEngineStandIn() {
  scratch_ = std::make_unique<ScratchDir>("wfp");
  path_ = scratch_->Join("wfp-state.tsv");
#ifdef _WIN32
  SetEnvironmentVariableA("KESTROM_WFP_STATE", path_.c_str());
  // The DLL is put in place once per process: once loaded it stays loaded
  // (and its file cannot be replaced), and every test reaches it through
  // the state path above. Wine's own file is put back when the process
  // ends.
  static const PlacedDll placed;
  EXPECT_TRUE(placed.error.empty()) << placed.error;
#else
  store_ = std::make_shared<platform::wfp::FilterStore>(path_);
  platform::wfp::SetSystemStore(store_);
#endif
}

FilterEngineStandIn::~FilterEngineStandIn() {
#ifdef _WIN32
  SetEnvironmentVariableA("KESTROM_WFP_STATE", nullptr);
#else
  platform::wfp::SetSystemStore(nullptr);
#endif
}

std::vector<platform::wfp::StoredFilter> FilterEngineStandIn::Committed() const {
  if (store_) return store_->Committed();
  // The DLL writes every commit through to the file.
  return platform::wfp::FilterStore(path_).Committed();
}

bool FilterEngineStandIn::HasProvider() const {
  if (store_) return store_->HasCommittedProvider(platform::wfp::kProviderKey);
  return platform::wfp::FilterStore(path_).HasCommittedProvider(platform::wfp::kProviderKey);
}

bool FilterEngineStandIn::HasSublayer() const {
  if (store_) return store_->HasCommittedSublayer(platform::wfp::kSublayerKey);
  return platform::wfp::FilterStore(path_).HasCommittedSublayer(platform::wfp::kSublayerKey);
}

void FilterEngineStandIn::Knock(const std::string& remote, uint16_t local_port, int64_t time) {
  if (store_) {
    store_->Knock(*base::IPAddr::Parse(remote), local_port, time);
    return;
  }
  std::ofstream(U8Path(path_ + ".knocks"), std::ios::binary | std::ios::app)
      << time << " " << remote << " " << local_port << "\n";
}

void FilterEngineStandIn::Fail(const std::string& faults) {
  if (store_) {
    store_->SetFault(platform::wfp::ParseFaults(faults));
    return;
  }
  std::ofstream(U8Path(path_ + ".fail"), std::ios::binary | std::ios::trunc) << faults;
}

}  // namespace kestrom::testing
