/*
 * Creates and manages 32-bit DIB sections whose pixel memory is also a core::Image, and keeps a
 * scratch bitmap that only grows. New makes a memory DC and a top-down section, then wraps the
 * section's pixel pointer as the image. The DC and section live until Dispose, which the
 * destructor also calls. GDI drawing through GetDC and direct memory writes through Image touch
 * the same bytes, so GDI's batch is flushed before memory is written. CapBitmap::Get replaces the
 * held bitmap only when a request exceeds it.
 */
#include "platform/windows/bitmap.h"

#include <limits>

#include "core/log.h"

namespace platform::windows {

std::unique_ptr<Bitmap> Bitmap::New(int width, int height) {
  // The byte count must fit a signed 32-bit value: 16384 x 16384 x 4 = 1073741824 passes, while
  // 32768 x 16384 x 4 = 2147483648 exceeds 2147483647 and gives null.
  if (width <= 0 || height <= 0 || int64_t(width) * height * 4 > std::numeric_limits<int32_t>::max())
    return nullptr;
  std::unique_ptr<Bitmap> b(new Bitmap(width, height));
  b->dc_ = CreateCompatibleDC(nullptr);
  BITMAPINFO info{};
  BITMAPINFOHEADER& h = info.bmiHeader;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = -height;  // negative: rows top to bottom
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  h.biSizeImage = DWORD(width) * DWORD(height) * 4;
  void* pixels = nullptr;
  b->bmp_ = CreateDIBSection(b->dc_, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  // Only the pixel pointer decides success; whichever handle was made is released, so a failed
  // bitmap holds no GDI objects.
  if (pixels == nullptr) {
    if (b->dc_ != nullptr) DeleteDC(b->dc_);
    if (b->bmp_ != nullptr) DeleteObject(b->bmp_);
    b->dc_ = nullptr;
    b->bmp_ = nullptr;
    return nullptr;
  }
  core::Logf("Bitmap: {}x{} -> {}", width, height, Handle32(b->dc_));
  // The stride is width * 4 because 32-bit rows are already a multiple of 4 bytes and carry no
  // padding.
  b->image_ = core::Image(core::PixelFormat::BGRA, core::Rect::Sized(0, 0, width, height),
                          static_cast<uint8_t*>(pixels), width * 4);
  return b;
}

Bitmap::~Bitmap() {
  Dispose();
}

void Bitmap::Clear(core::Color c) {
  ClearRect(c, image_.Bounds());
}

void Bitmap::ClearRect(core::Color c, const core::Rect& r) {
  // GDI may still hold drawing for this memory in its batch.
  GdiFlush();
  core::Fill(image_, r, c, core::DrawOp::Src);
}

void Bitmap::Dispose() {
  if (dc_ == nullptr) return;
  core::Log("Bitmap dispose");
  // The image is emptied before the handles go, so it never points at released pixel memory.
  image_ = core::Image();
  DeleteDC(dc_);
  DeleteObject(bmp_);
  dc_ = nullptr;
  bmp_ = nullptr;
}

HDC Bitmap::GetDC() {
  // Done on every call, so callers always get the section selected and the stretch mode set,
  // whatever was done to the DC before.
  SelectObject(dc_, bmp_);
  SetStretchBltMode(dc_, HALFTONE);
  // HALFTONE needs the brush origin set after the mode, or patterns come out misaligned.
  SetBrushOrgEx(dc_, 0, 0, nullptr);
  return dc_;
}

CapBitmap::CapBitmap() : cap_(Bitmap::New(16, 16)) {}

Bitmap* CapBitmap::Get(int width, int height) {
  // Example: holding 16 x 16, Get(800, 600) makes 800 x 600; Get(1024, 300) is wider, so it makes
  // exactly 1024 x 300, and a later Get(800, 600) replaces it again. A bitmap larger than
  // requested is returned as is.
  if (cap_ == nullptr || cap_->Width() < width || cap_->Height() < height) {
    if (cap_ != nullptr) cap_->Dispose();
    cap_ = Bitmap::New(width, height);
  }
  return cap_.get();
}

}  // namespace platform::windows
