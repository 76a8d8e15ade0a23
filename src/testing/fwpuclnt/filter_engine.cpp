#include "testing/fwpuclnt/filter_engine.h"

#include <gtest/gtest.h>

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
#endif

}  // namespace

FilterEngineStandIn::FilterEngineStandIn() {
  scratch_ = std::make_unique<ScratchDir>("wfp");
  path_ = scratch_->Join("wfp-state.tsv");
#ifdef _WIN32
  SetEnvironmentVariableA("KESTROM_WFP_STATE", path_.c_str());
  SetWineOverride(true);
  // Once per process the DLL is put in place; it stays loaded after.
  const std::filesystem::path sys32 =
      U8Path(platform::SystemToolPath("netsh")).parent_path();
  placed_ = sys32 / "fwpuclnt.dll";
  saved_ = sys32 / "fwpuclnt.dll.kestrom-saved";
  std::error_code ec;
  if (!std::filesystem::exists(saved_, ec) && std::filesystem::exists(placed_, ec)) {
    std::filesystem::rename(placed_, saved_, ec);
  }
  std::filesystem::copy_file(
      U8Path(platform::JoinPath(platform::JoinPath(platform::ExecutableDir(), "standin"),
                                "fwpuclnt.dll")),
      placed_, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << placed_.string() << ": " << ec.message();
#else
  store_ = std::make_shared<platform::wfp::FilterStore>(path_);
  platform::wfp::SetSystemStore(store_);
#endif
}

FilterEngineStandIn::~FilterEngineStandIn() {
#ifdef _WIN32
  std::error_code ec;
  if (std::filesystem::exists(saved_, ec)) {
    std::filesystem::remove(placed_, ec);
    std::filesystem::rename(saved_, placed_, ec);
  }
  SetWineOverride(false);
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

void FilterEngineStandIn::Fail(const std::string& spec) {
  if (store_) {
    store_->SetFault(platform::wfp::ParseFaultSpec(spec));
    return;
  }
  std::ofstream(U8Path(path_ + ".fail"), std::ios::binary | std::ios::trunc) << spec;
}

}  // namespace kestrom::testing
