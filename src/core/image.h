#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/geometry.h"

namespace core {

// Alpha-premultiplied colour, 8 bits a channel.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

enum class PixelFormat { RGBA, BGRA };

enum class DrawOp {
  Src,   // plain copy: destination pixels replaced
  Over,  // source-over alpha compositing
};

// A drawable 4-byte-per-pixel image. It either owns its pixels or views memory that
// someone else owns (a shared-memory segment, a DIB section) and that outlives it.
class Image {
 public:
  Image() = default;
  // Owning, zero-filled (transparent).
  Image(PixelFormat format, Rect bounds);
  // Viewing `pixels`, whose first byte is the pixel at bounds.Min.
  Image(PixelFormat format, Rect bounds, uint8_t* pixels, int stride);

  PixelFormat Format() const { return format_; }
  const Rect& Bounds() const { return bounds_; }
  int Stride() const { return stride_; }
  uint8_t* Pixels() { return pix_; }
  const uint8_t* Pixels() const { return pix_; }
  // Address of pixel (x, y), which must lie inside the bounds.
  uint8_t* PixAt(int x, int y) { return pix_ + (y - bounds_.Min.Y) * stride_ + (x - bounds_.Min.X) * 4; }
  const uint8_t* PixAt(int x, int y) const {
    return pix_ + (y - bounds_.Min.Y) * stride_ + (x - bounds_.Min.X) * 4;
  }

  Color At(int x, int y) const;
  void Set(int x, int y, Color c);

 private:
  PixelFormat format_ = PixelFormat::RGBA;
  Rect bounds_;
  int stride_ = 0;
  uint8_t* pix_ = nullptr;
  std::shared_ptr<std::vector<uint8_t>> owned_;
};

// Fills `r` (clipped to dst) with `c`.
void Fill(Image& dst, const Rect& r, Color c, DrawOp op);
// Draws `src` with its Min corner at `dp` in dst's coordinates; only the overlap is touched.
void Draw(Image& dst, Point dp, const Image& src, DrawOp op);

}  // namespace core
