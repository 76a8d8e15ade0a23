#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "base/format.h"
#include "platform/ui/shortcut.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Initialises COM for this thread unless it already is (in any apartment
// model), and undoes only its own initialisation.
class ComScope {
 public:
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE also counts: it must be balanced. RPC_E_CHANGED_MODE means
    // the thread already has COM in another model, which serves as well.
    owned_ = SUCCEEDED(hr);
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (owned_) CoUninitialize();
  }

 private:
  bool owned_ = false;
};

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void** out() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

base::Error HrError(std::string_view step, HRESULT hr) {
  return win::SysError(step, static_cast<DWORD>(hr));
}

// The shell link and its file interface.
base::Error Open(ComPtr<IShellLinkW>& link, ComPtr<IPersistFile>& file) {
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.out());
  if (FAILED(hr)) return HrError("create shell link", hr);
  hr = link->QueryInterface(IID_IPersistFile, file.out());
  if (FAILED(hr)) return HrError("shell link file interface", hr);
  return {};
}

}  // namespace

base::Error WriteShortcut(const std::string& lnk_path, const Shortcut& shortcut) {
  ComScope com;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  if (base::Error err = Open(link, file); !err.ok()) return err;
  HRESULT hr = link->SetPath(win::Widen(shortcut.target).c_str());
  if (FAILED(hr)) return HrError(base::Sprintf("set target %q", shortcut.target), hr);
  hr = link->SetArguments(win::Widen(shortcut.arguments).c_str());
  if (FAILED(hr)) return HrError("set arguments", hr);
  hr = link->SetWorkingDirectory(win::Widen(shortcut.working_dir).c_str());
  if (FAILED(hr)) return HrError("set working directory", hr);
  hr = link->SetIconLocation(win::Widen(shortcut.icon_path).c_str(), shortcut.icon_index);
  if (FAILED(hr)) return HrError("set icon", hr);
  hr = link->SetDescription(win::Widen(shortcut.description).c_str());
  if (FAILED(hr)) return HrError("set description", hr);
  hr = file->Save(win::Widen(lnk_path).c_str(), TRUE);
  if (FAILED(hr)) return HrError(base::Sprintf("save %q", lnk_path), hr);
  return {};
}

base::Result<Shortcut> ReadShortcut(const std::string& lnk_path) {
  ComScope com;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  if (base::Error err = Open(link, file); !err.ok()) return err;
  HRESULT hr = file->Load(win::Widen(lnk_path).c_str(), STGM_READ);
  if (FAILED(hr)) return HrError(base::Sprintf("load %q", lnk_path), hr);
  // Paths up to the long-path limit; descriptions are at most INFOTIPSIZE.
  std::wstring buf(32768, L'\0');
  Shortcut out;
  auto text = [&]() { return win::Narrow(buf.c_str()); };
  // The item list keeps the full Unicode path; the path field of the link
  // may hold only its ANSI form (Wine), so it is the fallback.
  PIDLIST_ABSOLUTE pidl = nullptr;
  if (SUCCEEDED(link->GetIDList(&pidl)) && pidl != nullptr) {
    std::wstring path(32768, L'\0');
    if (SHGetPathFromIDListEx(pidl, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT)) {
      out.target = win::Narrow(path.c_str());
    }
    CoTaskMemFree(pidl);
  }
  if (out.target.empty()) {
    hr = link->GetPath(buf.data(), static_cast<int>(buf.size()), nullptr, SLGP_RAWPATH);
    if (FAILED(hr)) return HrError("read target", hr);
    out.target = text();
  }
  buf.assign(buf.size(), L'\0');
  hr = link->GetArguments(buf.data(), static_cast<int>(buf.size()));
  if (FAILED(hr)) return HrError("read arguments", hr);
  out.arguments = text();
  buf.assign(buf.size(), L'\0');
  hr = link->GetWorkingDirectory(buf.data(), static_cast<int>(buf.size()));
  if (FAILED(hr)) return HrError("read working directory", hr);
  out.working_dir = text();
  buf.assign(buf.size(), L'\0');
  int icon = 0;
  hr = link->GetIconLocation(buf.data(), static_cast<int>(buf.size()), &icon);
  if (FAILED(hr)) return HrError("read icon", hr);
  out.icon_path = text();
  out.icon_index = icon;
  buf.assign(buf.size(), L'\0');
  hr = link->GetDescription(buf.data(), static_cast<int>(buf.size()));
  if (FAILED(hr)) return HrError("read description", hr);
  out.description = text();
  return out;
}

}  // namespace kestrom::platform
