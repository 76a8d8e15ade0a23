// The screen of a Windows test under Wine with a virtual display, as a
// person would see it: a capture of the calling thread's desktop and a PNG
// writer for keeping captures as the test's artifacts.
//
// Thread-safety: each function uses only its arguments and the screen.
#pragma once

#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kestrom::testing::screen {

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
