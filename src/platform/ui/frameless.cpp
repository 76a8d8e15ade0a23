#include "platform/ui/frameless.h"

#include <algorithm>
#include <cstdint>

#include <cmath>

namespace kestrom::platform {

int HitTestRect(const WinRect& rect, intptr_t lparam, bool maximized) {
  if (maximized) return kHitClient;
  auto low = static_cast<uint16_t>(static_cast<uintptr_t>(lparam) & 0xFFFF);
  auto high = static_cast<uint16_t>((static_cast<uintptr_t>(lparam) >> 16) & 0xFFFF);
  int x = static_cast<int16_t>(low);
  int y = static_cast<int16_t>(high);
  const int b = kResizeBorder;
  bool top = y < rect.top + b;
  bool left = x < rect.left + b;
  bool right = x >= rect.right - b;
  bool bottom = y >= rect.bottom - b;
  if (top && left) return kHitTopLeft;
  if (top && right) return kHitTopRight;
  if (bottom && left) return kHitBottomLeft;
  if (bottom && right) return kHitBottomRight;
  if (left) return kHitLeft;
  if (right) return kHitRight;
  if (top) return kHitTop;
  if (bottom) return kHitBottom;
  return kHitClient;
}

namespace {

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// One 32-bit image of an .ico: a BITMAPINFOHEADER, the pixels bottom-up
// (BGRA), and the 1-bit mask (all zero: the alpha channel decides).
std::string IconImage(int size) {
  std::string img;
  Put32(img, 40);
  Put32(img, static_cast<uint32_t>(size));
  Put32(img, static_cast<uint32_t>(size * 2));
  Put16(img, 1);
  Put16(img, 32);
  Put32(img, 0);
  Put32(img, 0);
  Put32(img, 0);
  Put32(img, 0);
  Put32(img, 0);
  Put32(img, 0);
  const double c = (size - 1) / 2.0;
  const double r = size / 2.0 - 0.5;
  for (int row = size - 1; row >= 0; --row) {
    for (int col = 0; col < size; ++col) {
      double d = std::hypot(col - c, row - c);
      bool inside = d <= r;
      bool ring = inside && d > r - std::max(1.5, size / 10.0);
      // Blue disc with a lighter ring, in the tray's "protected" blue.
      img.push_back(static_cast<char>(inside ? (ring ? 0xF0 : 0xD9) : 0));  // B
      img.push_back(static_cast<char>(inside ? (ring ? 0xA0 : 0x6F) : 0));  // G
      img.push_back(static_cast<char>(inside ? (ring ? 0x60 : 0x1E) : 0));  // R
      img.push_back(static_cast<char>(inside ? 0xFF : 0));                  // A
    }
  }
  int mask_row = ((size + 31) / 32) * 4;
  img.append(static_cast<size_t>(mask_row * size), '\0');
  return img;
}

}  // namespace

WinRect InitialWindowRect(int width, int height, uint32_t dpi, const WinRect& work) {
  if (dpi == 0) dpi = 96;
  auto scale = [dpi](int v) {
    return static_cast<int64_t>((static_cast<int64_t>(v) * dpi + 48) / 96);
  };
  const int64_t work_w = std::max<int64_t>(0, static_cast<int64_t>(work.right) - work.left);
  const int64_t work_h = std::max<int64_t>(0, static_cast<int64_t>(work.bottom) - work.top);
  const int64_t w = std::min(std::max<int64_t>(scale(width), 0), work_w);
  const int64_t h = std::min(std::max<int64_t>(scale(height), 0), work_h);
  WinRect r;
  r.left = static_cast<int32_t>(work.left + (work_w - w) / 2);
  r.top = static_cast<int32_t>(work.top + (work_h - h) / 2);
  r.right = static_cast<int32_t>(r.left + w);
  r.bottom = static_cast<int32_t>(r.top + h);
  return r;
}

std::string ProtectedIconBytes() {
  std::string small = IconImage(16);
  std::string big = IconImage(32);
  std::string ico;
  Put16(ico, 0);
  Put16(ico, 1);
  Put16(ico, 2);
  uint32_t offset = 6 + 16 * 2;
  for (const std::string* img : {&small, &big}) {
    int size = img == &small ? 16 : 32;
    ico.push_back(static_cast<char>(size));
    ico.push_back(static_cast<char>(size));
    ico.push_back(0);
    ico.push_back(0);
    Put16(ico, 1);
    Put16(ico, 32);
    Put32(ico, static_cast<uint32_t>(img->size()));
    Put32(ico, offset);
    offset += static_cast<uint32_t>(img->size());
  }
  ico += small;
  ico += big;
  return ico;
}

}  // namespace kestrom::platform
