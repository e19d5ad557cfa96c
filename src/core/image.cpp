/*
 * Pixel access and compositing for 4-byte images, with every write clipped to the destination
 * bounds. At and Set map between Color's channel order and the image's byte order. Fill and Draw
 * work row by row on raw bytes, copying wherever the result equals a copy and blending
 * premultiplied source-over otherwise.
 */
#include "core/image.h"

#include <cstring>

namespace core {

namespace {

// Byte offsets of red and blue for a format; green and alpha sit at 1 and 3 in both.
constexpr int redAt(PixelFormat f) { return f == PixelFormat::RGBA ? 0 : 2; }
constexpr int blueAt(PixelFormat f) { return f == PixelFormat::RGBA ? 2 : 0; }

// Rounded v·a/255: for 255 and 128, (32640+127)/255 = 128.
inline uint8_t mulDiv255(unsigned v, unsigned a) { return uint8_t((v * a + 127) / 255); }

inline void blendOver(uint8_t* d, const uint8_t s[4]) {
  // Premultiplied over: each channel becomes the source plus the destination scaled by the
  // source's transparency. The clamp covers channels larger than their alpha.
  unsigned inv = 255 - s[3];
  for (int i = 0; i < 4; i++) {
    unsigned v = s[i] + mulDiv255(d[i], inv);
    d[i] = uint8_t(v > 255 ? 255 : v);
  }
}

}  // namespace

Image::Image(PixelFormat format, Rect bounds)
    : format_(format), bounds_(bounds.Empty() ? Rect{} : bounds), stride_(bounds_.Dx() * 4) {
  // Empty bounds are normalised to the zero rectangle, which gives stride 0 and an empty buffer.
  owned_ = std::make_shared<std::vector<uint8_t>>(size_t(stride_) * size_t(bounds_.Dy()));
  pix_ = owned_->data();
}

Image::Image(PixelFormat format, Rect bounds, uint8_t* pixels, int stride)
    : format_(format), bounds_(bounds), stride_(stride), pix_(pixels) {}

Color Image::At(int x, int y) const {
  if (!bounds_.Contains({x, y})) return Color{};
  const uint8_t* p = PixAt(x, y);
  return Color{p[redAt(format_)], p[1], p[blueAt(format_)], p[3]};
}

void Image::Set(int x, int y, Color c) {
  if (!bounds_.Contains({x, y})) return;
  uint8_t* p = PixAt(x, y);
  p[redAt(format_)] = c.R;
  p[1] = c.G;
  p[blueAt(format_)] = c.B;
  p[3] = c.A;
}

void Fill(Image& dst, const Rect& r, Color c, DrawOp op) {
  Rect area = r.Intersect(dst.Bounds());
  if (area.Empty()) return;
  uint8_t px[4];
  px[redAt(dst.Format())] = c.R;
  px[1] = c.G;
  px[blueAt(dst.Format())] = c.B;
  px[3] = c.A;
  // Over with a fully transparent colour changes nothing, and an opaque colour blends to exactly a
  // copy.
  if (op == DrawOp::Over && c == Color{}) return;
  bool copy = op == DrawOp::Src || c.A == 255;
  for (int y = area.Min.Y; y < area.Max.Y; y++) {
    uint8_t* d = dst.PixAt(area.Min.X, y);
    for (int x = area.Min.X; x < area.Max.X; x++, d += 4) {
      if (copy)
        std::memcpy(d, px, 4);
      else
        blendOver(d, px);
    }
  }
}

void Draw(Image& dst, Point dp, const Image& src, DrawOp op) {
  Rect placed = src.Bounds().Sub(src.Bounds().Min).Add(dp);
  Rect area = placed.Intersect(dst.Bounds());
  if (area.Empty()) return;
  // Source point under area.Min: src (10,10)-(20,20) drawn at (-3,0) into (0,0)-(100,100) clips to
  // (0,0)-(7,10), so sp is (13,10).
  Point sp = src.Bounds().Min + (area.Min - dp);
  bool sameOrder = src.Format() == dst.Format();
  int w = area.Dx();
  for (int row = 0; row < area.Dy(); row++) {
    uint8_t* d = dst.PixAt(area.Min.X, area.Min.Y + row);
    const uint8_t* s = src.PixAt(sp.X, sp.Y + row);
    if (op == DrawOp::Src && sameOrder) {
      // memmove, because source and destination may view the same memory.
      std::memmove(d, s, size_t(w) * 4);
      continue;
    }
    for (int i = 0; i < w; i++, d += 4, s += 4) {
      uint8_t px[4] = {s[0], s[1], s[2], s[3]};
      // Green and alpha share offsets, so swapping bytes 0 and 2 converts between RGBA and BGRA.
      if (!sameOrder) std::swap(px[0], px[2]);
      if (op == DrawOp::Src || px[3] == 255)
        std::memcpy(d, px, 4);
      else if ((px[0] | px[1] | px[2] | px[3]) != 0)
        blendOver(d, px);
    }
  }
}

}  // namespace core
