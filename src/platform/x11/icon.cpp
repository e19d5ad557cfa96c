/*
 * Picks the largest size in a _NET_WM_ICON value and flattens it onto opaque black, one pass to
 * choose the size and one to convert its pixels.
 */
#include "platform/x11/icon.h"

#include <cstdint>

namespace platform::x11 {

namespace {
// Far beyond any real icon; keeps width x height well inside 32 bits.
constexpr uint64_t maxSide = 4096;
}  // namespace

std::optional<core::Image> IconOnBlack(std::span<const unsigned long> data) {
  size_t best = 0, bestAt = 0;
  uint64_t bestW = 0, bestH = 0;
  for (size_t i = 0; i + 2 <= data.size();) {
    uint64_t w = data[i] & 0xFFFFFFFFu, h = data[i + 1] & 0xFFFFFFFFu;
    // The size check against the items left ensures the pixel run fits before any is read; on the
    // first bad entry the parse ends and keeps what it found.
    if (w == 0 || h == 0 || w > maxSide || h > maxSide || w * h > data.size() - i - 2) break;
    if (w * h > best) {
      best = size_t(w * h);
      bestAt = i + 2;
      bestW = w;
      bestH = h;
    }
    i += 2 + size_t(w * h);
  }
  if (best == 0) return std::nullopt;
  core::Image img(core::PixelFormat::BGRA, core::Rect::Sized(0, 0, int(bestW), int(bestH)));
  const unsigned long* px = data.data() + bestAt;
  for (int y = 0; y < int(bestH); y++) {
    for (int x = 0; x < int(bestW); x++) {
      auto v = uint32_t(*px++);
      unsigned a = v >> 24;
      // Blending over black scales each channel by alpha, rounded to nearest; for example, channel
      // 255 at alpha 128 gives (32640 + 127) / 255 = 128.
      auto over = [a](unsigned c) { return uint8_t((c * a + 127) / 255); };
      img.Set(x, y, core::Color{over((v >> 16) & 0xFF), over((v >> 8) & 0xFF), over(v & 0xFF), 255});
    }
  }
  return img;
}

}  // namespace platform::x11
