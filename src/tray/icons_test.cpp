// The icon files drawn at build time: what Windows reads from them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/system/env_vars.h"
#include "tray/tray.h"

namespace kestrom::tray {
namespace {

uint32_t U16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

uint32_t BE32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

struct Pixel {
  uint8_t r, g, b, a;
};

// A decoded image: RGBA, rows top to bottom.
struct Image {
  int w = 0, h = 0;
  std::vector<Pixel> px;
  Pixel At(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// Decodes an 8-bit RGBA PNG as an icon loader reads it (every chunk's CRC,
// the IHDR, all IDAT data, the five row filters); fails the test and
// returns an empty image on anything else.
Image DecodePNG(std::string_view png) {
  Image img;
  if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    ADD_FAILURE() << "no PNG signature";
    return img;
  }
  std::string idat;
  bool ended = false;
  for (size_t at = 8; at < png.size() && !ended;) {
    if (at + 12 > png.size()) {
      ADD_FAILURE() << "chunk cut off";
      return img;
    }
    size_t len = BE32(png, at);
    if (len > png.size() - at - 12) {
      ADD_FAILURE() << "chunk longer than the file";
      return img;
    }
    std::string_view kind = png.substr(at + 4, 4), data = png.substr(at + 8, len);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(len + 4)));
    EXPECT_EQ(BE32(png, at + 8 + len), crc) << "CRC of " << kind;
    if (kind == "IHDR") {
      EXPECT_EQ(len, 13u);
      img.w = static_cast<int>(BE32(data, 0));
      img.h = static_cast<int>(BE32(data, 4));
      EXPECT_EQ(std::string(data.substr(8, 5)), std::string("\x08\x06\x00\x00\x00", 5))
          << "8-bit RGBA, no interlace";
    } else if (kind == "IDAT") {
      idat.append(data);
    } else if (kind == "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  EXPECT_TRUE(ended) << "no IEND";
  if (img.w <= 0 || img.h <= 0 || img.w > 4096 || img.h > 4096) {
    ADD_FAILURE() << "bad size " << img.w << "x" << img.h;
    return Image{};
  }
  size_t stride = 4 * static_cast<size_t>(img.w);
  std::string raw((stride + 1) * img.h, '\0');
  uLongf raw_len = static_cast<uLongf>(raw.size());
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      raw_len != raw.size()) {
    ADD_FAILURE() << "the image data does not inflate to " << raw.size() << " bytes";
    return Image{};
  }
  std::vector<uint8_t> cur(stride), prev(stride, 0);
  for (int y = 0; y < img.h; y++) {
    const auto* row = reinterpret_cast<const uint8_t*>(raw.data()) + y * (stride + 1);
    uint8_t filter = row[0];
    for (size_t i = 0; i < stride; i++) {
      int a = i >= 4 ? cur[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          ADD_FAILURE() << "unknown row filter " << int(filter);
          return Image{};
      }
      cur[i] = static_cast<uint8_t>(row[1 + i] + pred);
    }
    for (size_t x = 0; x < static_cast<size_t>(img.w); x++) {
      img.px.push_back(Pixel{cur[4 * x], cur[4 * x + 1], cur[4 * x + 2], cur[4 * x + 3]});
    }
    prev.swap(cur);
  }
  return img;
}

// The image `index` of `ico` decoded, whether a DIB or a PNG.
Image Decode(std::string_view ico, size_t index) {
  size_t dir = 6 + 16 * index;
  size_t len = U32(ico, dir + 8), off = U32(ico, dir + 12);
  std::string_view img = ico.substr(off, len);
  if (img.substr(0, 4) == "\x89PNG") return DecodePNG(img);
  Image out;
  out.w = static_cast<int>(U32(img, 4));
  out.h = out.w;
  // Rows run bottom-up, pixels are BGRA.
  for (int y = 0; y < out.h; y++) {
    for (int x = 0; x < out.w; x++) {
      size_t at = 40 + (static_cast<size_t>(out.h - 1 - y) * out.w + x) * 4;
      out.px.push_back(Pixel{static_cast<uint8_t>(img[at + 2]), static_cast<uint8_t>(img[at + 1]),
                             static_cast<uint8_t>(img[at]), static_cast<uint8_t>(img[at + 3])});
    }
  }
  return out;
}

// Parses `ico` and returns, per image, its size and its centre pixel;
// fails the test on anything an icon loader would refuse. Images below 256
// pixels are DIBs, the 256-pixel one a PNG (as Windows expects).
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
    if (w >= 256) {
      EXPECT_EQ(img.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << w << " px: a PNG";
    } else {
      EXPECT_EQ(U32(img, 0), 40u) << "a BITMAPINFOHEADER";
      EXPECT_EQ(static_cast<int>(U32(img, 4)), w);
      EXPECT_EQ(static_cast<int>(U32(img, 8)), 2 * h) << "colour and mask";
      EXPECT_EQ(U16(img, 14), 32u);
      size_t stride_mask = ((w + 31) / 32) * 4;
      EXPECT_EQ(len, 40u + 4u * w * h + stride_mask * h);
    }
    Image decoded = Decode(ico, i);
    EXPECT_EQ(decoded.w, w);
    EXPECT_EQ(decoded.h, h);
    if (decoded.w != w || decoded.h != h || decoded.px.empty()) continue;
    out.push_back({w, decoded.At(w / 2, h / 2)});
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
  Image img = Decode(iconProtected(), 6);
  ASSERT_EQ(img.w, 256);
  int partial = 0;
  for (const Pixel& p : img.px) {
    if (p.a > 0 && p.a < 255) partial++;
  }
  EXPECT_GT(partial, 100);
  EXPECT_EQ(img.At(0, 0).a, 0);
}

}  // namespace
}  // namespace kestrom::tray
