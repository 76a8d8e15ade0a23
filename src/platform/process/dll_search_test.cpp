#include "platform/process/dll_search.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <lm.h>

#include <cwctype>
#include <string>

#include "platform/win_util.h"
#endif

namespace kestrom::platform {
namespace {

#ifdef _WIN32
std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// A delay-loaded DLL (netapi32 is not a KnownDLL) is resolved at its first
// call, from System32.
TEST(DllSearchTest, DelayLoadedDllComesFromSystem32) {
  ASSERT_TRUE(RestrictDllSearch().ok());
  EXPECT_EQ(NetApiBufferFree(nullptr), static_cast<NET_API_STATUS>(NERR_Success));
  HMODULE m = GetModuleHandleW(L"netapi32.dll");
  ASSERT_NE(m, nullptr) << "loaded at the first call";
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring dir = Lower(win::SystemDirectory()) + L"\\";
  EXPECT_EQ(Lower(std::wstring(path, n)).rfind(dir, 0), 0u) << win::Narrow(std::wstring(path, n));
}
#else
TEST(DllSearchTest, NothingToRestrict) { EXPECT_TRUE(RestrictDllSearch().ok()); }
#endif

}  // namespace
}  // namespace kestrom::platform
