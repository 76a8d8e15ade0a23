// The icon files drawn at build time: what Windows reads from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "tray/tray.h"

namespace kestrom::tray {
namespace {

uint32_t U16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

struct Pixel {
  uint8_t r, g, b, a;
};

// Parses `ico` and returns, per image, its size and its centre pixel;
// fails the test on anything an icon loader would refuse.
std::vector<std::pair<int, Pixel>> Parse(std::string_view ico) {
  std::vector<std::pair<int, Pixel>> out;
  EXPECT_GE(ico.size(), 6u);
  if (ico.size() < 6) return out;
  EXPECT_EQ(U16(ico, 0), 0u);
  EXPECT_EQ(U16(ico, 2), 1u) << "type icon";
  size_t count = U16(ico, 4);
  for (size_t i = 0; i < count; i++) {
    size_t dir = 6 + 16 * i;
    if (dir + 16 > ico.size()) {
      ADD_FAILURE() << "directory cut off";
      break;
    }
    int w = static_cast<uint8_t>(ico[dir]) ? static_cast<uint8_t>(ico[dir]) : 256;
    int h = static_cast<uint8_t>(ico[dir + 1]) ? static_cast<uint8_t>(ico[dir + 1]) : 256;
    EXPECT_EQ(w, h);
    EXPECT_EQ(U16(ico, dir + 6), 32u) << "bits per pixel";
    size_t len = U32(ico, dir + 8), off = U32(ico, dir + 12);
    if (off + len > ico.size() || len < 40) {
      ADD_FAILURE() << "image outside the file";
      break;
    }
    std::string_view img = ico.substr(off, len);
    EXPECT_EQ(U32(img, 0), 40u) << "a BITMAPINFOHEADER";
    EXPECT_EQ(static_cast<int>(U32(img, 4)), w);
    EXPECT_EQ(static_cast<int>(U32(img, 8)), 2 * h) << "colour and mask";
    EXPECT_EQ(U16(img, 14), 32u);
    size_t stride_mask = ((w + 31) / 32) * 4;
    EXPECT_EQ(len, 40u + 4u * w * h + stride_mask * h);
    // Rows run bottom-up, pixels are BGRA.
    size_t row = h - 1 - h / 2, at = 40 + (row * w + w / 2) * 4;
    Pixel p{static_cast<uint8_t>(img[at + 2]), static_cast<uint8_t>(img[at + 1]), static_cast<uint8_t>(img[at]),
            static_cast<uint8_t>(img[at + 3])};
    out.push_back({w, p});
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Icons, SevenSizesOfOneColourEach) {
  struct Case {
    const char* file;
    std::string_view built_in;
    const char* colour;
    bool (*is)(Pixel);
  };
  const Case cases[] = {
      {"protected.ico", iconProtected(), "blue", [](Pixel p) { return p.b > 150 && p.r < 100 && p.b > p.g; }},
      {"paused.ico", iconPaused(), "amber", [](Pixel p) { return p.r > 200 && p.g > 120 && p.b < 60; }},
      {"alert.ico", iconAlert(), "red", [](Pixel p) { return p.r > 180 && p.g < 80 && p.b < 80; }},
  };
  auto dir = platform::GetEnv("KESTROM_TRAY_ICON_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (dir) {
      EXPECT_EQ(ReadFile(*dir + "/" + c.file), c.built_in) << "the file is the built-in icon";
    }
    std::vector<int> sizes;
    for (const auto& [size, centre] : Parse(c.built_in)) {
      sizes.push_back(size);
      EXPECT_EQ(centre.a, 255) << size << " px: the centre is opaque";
      EXPECT_TRUE(c.is(centre)) << size << " px centre is not " << c.colour << ": " << int(centre.r) << ","
                                << int(centre.g) << "," << int(centre.b);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  }
}

TEST(Icons, EdgesAreSmoothAndCornersClear) {
  // The 256-pixel image: the top-left corner is outside the shield, and the
  // outline has partly covered pixels (anti-aliasing).
  std::string_view ico = iconProtected();
  size_t off = U32(ico, 6 + 16 * 6 + 12);
  std::string_view img = ico.substr(off);
  int partial = 0;
  for (size_t i = 0; i < 256 * 256; i++) {
    uint8_t a = static_cast<uint8_t>(img[40 + i * 4 + 3]);
    if (a > 0 && a < 255) partial++;
  }
  EXPECT_GT(partial, 100);
  size_t top_left = 40 + (255 * 256 + 0) * 4;
  EXPECT_EQ(static_cast<uint8_t>(img[top_left + 3]), 0);
}

}  // namespace
}  // namespace kestrom::tray
