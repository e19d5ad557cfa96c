#pragma once

#include "capturing/capturing.h"

namespace capturing {

// A bitmap in ordinary memory, for platforms that copy captures in and for drawing that never
// reaches the screen (previews, tests).
class MemoryBitmap : public Bitmap {
 public:
  MemoryBitmap(int width, int height, core::PixelFormat format = core::PixelFormat::BGRA)
      : image_(format, core::Rect::Sized(0, 0, width, height)) {}

  void Clear(Color c) override { core::Fill(image_, image_.Bounds(), c, core::DrawOp::Src); }
  void ClearRect(Color c, const core::Rect& r) override { core::Fill(image_, r, c, core::DrawOp::Src); }
  void Dispose() override { image_ = core::Image(); }
  core::Image& Image() override { return image_; }

 private:
  core::Image image_;
};

}  // namespace capturing
