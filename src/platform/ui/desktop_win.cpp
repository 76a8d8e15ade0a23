#include "platform/ui/desktop.h"

#include <windows.h>
// windows.h first: the trust headers rely on its types.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <vector>

#include "base/format.h"
#include "platform/files/paths.h"
#include "platform/process/launch.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

using win::Narrow;
using win::Widen;

// A function of a system DLL that is not a KnownDLL, loaded on first use
// from the system folder only, so no copy planted beside the executable is
// ever picked up. nullptr when the DLL or the function is missing.
template <typename F>
F SystemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string HexCode(LONG code) { return base::Sprintf("0x%08x", static_cast<uint32_t>(code)); }

// The signer certificate's attribute `oid` (for example the organisation).
std::wstring CertAttribute(PCCERT_CONTEXT cert, const char* oid) {
  wchar_t buf[256] = {};
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), buf, 256);
  if (n <= 1) return L"";
  return std::wstring(buf);
}

}  // namespace

void ShowMessageBox(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

void RaiseWindowOf(uint32_t pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (owner != s->pid || !IsWindowVisible(h) || GetWindow(h, GW_OWNER) != nullptr) return TRUE;
        s->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  // The running copy may take the foreground itself from now on (the right
  // passes from the process the user just started).
  AllowSetForegroundWindow(pid);
  if (search.found == nullptr) return;
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(search.found);
  BringWindowToTop(search.found);
}

void UndoHiddenStart() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  if (!(si.dwFlags & STARTF_USESHOWWINDOW) || si.wShowWindow != SW_HIDE) return;
  HWND sink = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  if (sink == nullptr) return;
  // This first call takes the starter's SW_HIDE in place of its own value.
  ShowWindow(sink, SW_SHOWNORMAL);
  DestroyWindow(sink);
}

void ReportInformationEvent(const std::string& source, const std::string& message) {
  HANDLE log = RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (log == nullptr) return;
  std::wstring text = Widen(message);
  LPCWSTR strings[1] = {text.c_str()};
  ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

std::string UserTempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return ".";
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return Narrow(dir);
}

void OpenURL(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  (void)LaunchDetached(SystemToolPath("rundll32"), {"url.dll,FileProtocolHandler", url});
}

void SetImmersiveDarkMode(uintptr_t window) {
  if (window == 0) return;
  using SetAttr = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static SetAttr set = SystemFunction<SetAttr>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (set == nullptr) return;
  const DWORD kImmersiveDarkMode = 20;
  BOOL on = TRUE;
  (void)set(reinterpret_cast<HWND>(window), kImmersiveDarkMode, &on, sizeof on);
}

namespace {

#ifndef WTD_CACHE_ONLY_URL_RETRIEVAL
#define WTD_CACHE_ONLY_URL_RETRIEVAL 0x00001000
#endif
#ifndef WTD_REVOCATION_CHECK_CHAIN
#define WTD_REVOCATION_CHECK_CHAIN 0x00000040
#endif

// The outcomes of WinVerifyTrust that mean "the revocation lists could not
// be fetched", not "revoked".
bool RevocationUnreachable(LONG status) {
  const auto s = static_cast<uint32_t>(status);
  return s == 0x800B010Eu    // CERT_E_REVOCATION_FAILURE
         || s == 0x80092013u  // CRYPT_E_REVOCATION_OFFLINE
         || s == 0x80092012u;  // CRYPT_E_NO_REVOCATION_CHECK
}

}  // namespace

base::Error VerifyMicrosoftSignature(const std::string& path, const base::Logf& logf) {
  using Verify = LONG(WINAPI*)(HWND, GUID*, LPVOID);
  using ProvData = CRYPT_PROVIDER_DATA*(WINAPI*)(HANDLE);
  using Signer = CRYPT_PROVIDER_SGNR*(WINAPI*)(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
  static Verify verify = SystemFunction<Verify>(L"wintrust.dll", "WinVerifyTrust");
  static ProvData prov_data = SystemFunction<ProvData>(L"wintrust.dll", "WTHelperProvDataFromStateData");
  static Signer signer = SystemFunction<Signer>(L"wintrust.dll", "WTHelperGetProvSignerFromChain");
  if (verify == nullptr || prov_data == nullptr || signer == nullptr) {
    return base::Errorf("signature check of %q: wintrust.dll is not available", path);
  }

  std::wstring wpath = Widen(path);
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // One verification; the caller closes the state it leaves in `data`.
  auto run = [&](WINTRUST_FILE_INFO& file, WINTRUST_DATA& data, DWORD extra_flags) {
    file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wpath.c_str();
    data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Every certificate of the chain, not only the signer's: a revoked
    // intermediate must fail too.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN | extra_flags;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    return verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  };
  auto close = [&](WINTRUST_DATA& data) {
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  };

  WINTRUST_FILE_INFO file;
  WINTRUST_DATA data;
  LONG status = run(file, data, 0);
  if (RevocationUnreachable(status)) {
    // Offline: the lists cached on the machine may still answer. A file
    // whose certificates they list as revoked still fails.
    const LONG online = status;
    close(data);
    status = run(file, data, WTD_CACHE_ONLY_URL_RETRIEVAL);
    if (status == ERROR_SUCCESS) {
      logf("signature check of %q: revocation servers unreachable (%s); checked against the "
           "cached revocation lists only",
           path, HexCode(online));
    }
  }

  base::Error result;
  if (status != ERROR_SUCCESS) {
    result = base::Errorf("signature check of %q: not validly signed (WinVerifyTrust %s)", path,
                          HexCode(status));
  } else {
    CRYPT_PROVIDER_DATA* prov = prov_data(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr = prov != nullptr ? signer(prov, 0, FALSE, 0) : nullptr;
    PCCERT_CONTEXT cert = (sgnr != nullptr && sgnr->csCertChain > 0 && sgnr->pasCertChain != nullptr)
                              ? sgnr->pasCertChain[0].pCert
                              : nullptr;
    if (cert == nullptr) {
      result = base::Errorf("signature check of %q: no signer certificate", path);
    } else {
      std::wstring org = CertAttribute(cert, szOID_ORGANIZATION_NAME);
      if (org != L"Microsoft Corporation") {
        result = base::Errorf("signature check of %q: signed by %q, not by Microsoft", path,
                              Narrow(org));
      }
    }
  }
  close(data);
  return result;
}

base::Result<FileVersionNames> ReadFileVersionNames(const std::string& path) {
  using Size = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
  using Info = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using Query = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  static Size size_of = SystemFunction<Size>(L"version.dll", "GetFileVersionInfoSizeW");
  static Info info_of = SystemFunction<Info>(L"version.dll", "GetFileVersionInfoW");
  static Query query = SystemFunction<Query>(L"version.dll", "VerQueryValueW");
  if (size_of == nullptr || info_of == nullptr || query == nullptr) {
    return base::Errorf("version resource of %q: version.dll is not available", path);
  }
  const std::wstring wpath = Widen(path);
  DWORD handle = 0;
  const DWORD size = size_of(wpath.c_str(), &handle);
  if (size == 0) return win::LastError("version resource of " + path);
  std::vector<char> block(size);
  if (!info_of(wpath.c_str(), 0, size, block.data())) {
    return win::LastError("version resource of " + path);
  }
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT bytes = 0;
  if (!query(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translations),
             &bytes) ||
      translations == nullptr || bytes < sizeof(Translation)) {
    return base::Errorf("version resource of %q: no translation", path);
  }
  char lang[16] = {};
  std::snprintf(lang, sizeof lang, "%04x%04x", static_cast<unsigned>(translations[0].language),
                static_cast<unsigned>(translations[0].code_page));
  const std::string prefix = std::string("\\StringFileInfo\\") + lang + "\\";
  auto value = [&](const char* name) -> std::string {
    wchar_t* text = nullptr;
    UINT chars = 0;
    if (!query(block.data(), Widen(prefix + name).c_str(), reinterpret_cast<LPVOID*>(&text),
               &chars) ||
        text == nullptr || chars == 0) {
      return "";
    }
    // The length counts the terminating NUL when there is one.
    std::wstring w(text, chars);
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return Narrow(w);
  };
  FileVersionNames out;
  out.original_filename = value("OriginalFilename");
  out.product_name = value("ProductName");
  return out;
}

}  // namespace kestrom::platform
