#include "encoder/convert.h"

#include <libyuv/convert.h>

namespace encoder {

core::Status ConvertI420(const core::Image& frame, const capturing::Changes& changed, const I420Planes& out) {
  auto convert = libyuv::ARGBToI420;  // BGRA bytes are libyuv's ARGB
  switch (frame.Format()) {
    case core::PixelFormat::RGBA:
      convert = libyuv::ABGRToI420;  // RGBA bytes are libyuv's ABGR
      break;
    case core::PixelFormat::BGRA:
      break;
    default:
      return core::Fail("unsupported bitmap");
  }
  // The conversion reads exactly the planes' size from the image's memory.
  if (frame.Pixels() == nullptr || frame.Bounds().Dx() < out.Width || frame.Bounds().Dy() < out.Height)
    return core::Fail("bitmap smaller than frame");
  const core::Rect whole = core::Rect::Sized(0, 0, out.Width, out.Height);
  auto part = [&](const core::Rect& r) {
    // Frame coordinates are the image's, counted from its corner.
    core::Rect p = r.Sub(frame.Bounds().Min);
    p = core::Rect::FromCorners(p.Min.X & ~1, p.Min.Y & ~1, (p.Max.X + 1) & ~1, (p.Max.Y + 1) & ~1)
            .Intersect(whole);
    if (p.Empty()) return;
    const uint8_t* src = frame.Pixels() + size_t(p.Min.Y) * size_t(frame.Stride()) + size_t(p.Min.X) * 4;
    size_t cy = size_t(p.Min.Y / 2), cx = size_t(p.Min.X / 2);
    convert(src, frame.Stride(), out.Y + size_t(p.Min.Y) * size_t(out.StrideY) + size_t(p.Min.X), out.StrideY,
            out.U + cy * size_t(out.StrideU) + cx, out.StrideU, out.V + cy * size_t(out.StrideV) + cx,
            out.StrideV, p.Dx(), p.Dy());
  };
  if (changed.All) {
    part(whole.Add(frame.Bounds().Min));
  } else {
    for (const auto& r : changed.Rects) part(r);
  }
  return {};
}

}  // namespace encoder
