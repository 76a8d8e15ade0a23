// The screen of a Windows test under Wine with a virtual display, as a
// person would see it: a desktop of the test's own with Wine's shell on it,
// a capture of the calling thread's desktop, a PNG writer for keeping
// captures as the test's artifacts, and a bounded poll for what another
// process shows (it announces nothing).
//
// Thread-safety: each function uses only its arguments and the screen.
#pragma once

#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace kestrom::testing::screen {

// The bound of every wait; a healthy run on a busy machine stays far below.
inline constexpr DWORD kBoundMs = 120000;

// Polls `done` every 50 ms until it holds; false after kBoundMs.
inline bool Eventually(const std::function<bool()>& done) {
  ULONGLONG end = GetTickCount64() + kBoundMs;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(50);
  }
}

// A desktop of our own with Wine's shell on it (a taskbar with a
// notification area), so a test needs nothing of the shared Wine session,
// whose default desktop may have no display.
class ShellDesktop {
 public:
  ~ShellDesktop() { Stop(); }

  // Starts Wine's explorer as the shell of a new 800x600 desktop and moves
  // the calling thread onto it; returns "" or what went wrong.
  std::string Start() {
    // A new name for every start: a desktop an earlier test of this
    // process closed may still be going away.
    static std::atomic<int> starts{0};
    name_ = L"KestromTrayTest" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++starts);
    wchar_t windir[MAX_PATH] = {};
    GetWindowsDirectoryW(windir, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(windir) + L"\\explorer.exe\" /desktop=" + name_ + L",800x600";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return "cannot start explorer: " + std::to_string(GetLastError());
    }
    CloseHandle(pi.hThread);
    explorer_ = pi.hProcess;
    bool exited = false;
    if (!Eventually([&] {
          if (WaitForSingleObject(explorer_, 0) == WAIT_OBJECT_0) return exited = true;
          desk_ = OpenDesktopW(name_.c_str(), 0, FALSE, GENERIC_ALL);
          return desk_ != nullptr;
        }) ||
        exited) {
      return "the shell's desktop did not appear";
    }
    if (!Attach()) return "SetThreadDesktop: " + std::to_string(GetLastError());
    if (!Eventually([&] { return (tray_ = FindWindowW(L"Shell_TrayWnd", nullptr)) != nullptr; })) {
      return "the shell has no taskbar";
    }
    GetWindowThreadProcessId(tray_, &shell_pid_);
    return "";
  }

  // Moves the calling thread (which must have no windows yet) onto the
  // desktop.
  bool Attach() const { return SetThreadDesktop(desk_) != FALSE; }

  HWND Taskbar() const { return tray_; }
  // The desktop's name, for starting a process on it
  // (STARTUPINFO::lpDesktop).
  const std::wstring& Name() const { return name_; }
  DWORD ShellPid() const { return shell_pid_; }

  // Closes the desktop's shell (its window ends the shell's loop on
  // WM_CLOSE) and waits for it to end.
  void Stop() {
    if (!explorer_) return;
    PostMessageW(GetDesktopWindow(), WM_CLOSE, 0, 0);
    if (WaitForSingleObject(explorer_, kBoundMs) != WAIT_OBJECT_0) TerminateProcess(explorer_, 1);
    CloseHandle(explorer_);
    explorer_ = nullptr;
  }

 private:
  std::wstring name_;
  HANDLE explorer_ = nullptr;
  HDESK desk_ = nullptr;
  HWND tray_ = nullptr;
  DWORD shell_pid_ = 0;
};


struct Image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0xRRGGBB, rows top to bottom
  uint32_t At(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// What the screen of this thread's desktop shows now.
inline Image CaptureScreen() {
  Image img;
  img.w = GetSystemMetrics(SM_CXSCREEN);
  img.h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = img.w;
  bi.bmiHeader.biHeight = -img.h;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib && bits) {
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, img.w, img.h, screen, 0, 0, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    const auto* p = static_cast<const uint32_t*>(bits);
    img.px.assign(p, p + static_cast<size_t>(img.w) * img.h);
    for (auto& v : img.px) v &= 0xFFFFFF;
    SelectObject(mem, old);
    DeleteObject(dib);
  } else {
    img.w = img.h = 0;
  }
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return img;
}

inline void PutBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

inline void PNGChunk(std::string& out, const char* type, const std::string& data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutBE32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
}

// Writes `img` as an RGB PNG into the test's folder.
inline void SavePNG(const Image& img, const std::string& name) {
  ASSERT_GT(img.w, 0) << "no screen to save as " << name;
  std::string raw;
  raw.reserve(static_cast<size_t>(img.h) * (1 + 3 * img.w));
  for (int y = 0; y < img.h; y++) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < img.w; x++) {
      uint32_t v = img.At(x, y);
      raw.push_back(static_cast<char>(v >> 16));
      raw.push_back(static_cast<char>(v >> 8));
      raw.push_back(static_cast<char>(v));
    }
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                      static_cast<uLong>(raw.size()), 9),
            Z_OK);
  z.resize(zlen);
  std::string ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(img.w));
  PutBE32(ihdr, static_cast<uint32_t>(img.h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png("\x89PNG\r\n\x1a\n", 8);
  PNGChunk(png, "IHDR", ihdr);
  PNGChunk(png, "IDAT", z);
  PNGChunk(png, "IEND", "");
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(png.data(), static_cast<std::streamsize>(png.size()));
  ASSERT_TRUE(f.good()) << "cannot write " << name;
}

}  // namespace kestrom::testing::screen
