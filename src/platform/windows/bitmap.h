#pragma once

#include "platform/windows/win32.h"

#include <memory>
#include <mutex>

#include "capturing/capturing.h"

namespace platform::windows {

// A 32-bit top-down DIB section whose pixel memory is the image itself: BGRA, rows top to
// bottom, width * 4 bytes a row. GDI copies land in it without any conversion.
class Bitmap : public capturing::Bitmap {
 public:
  // Null for a size of 0 or less, or when the system gives no pixel memory.
  static std::unique_ptr<Bitmap> New(int width, int height);
  ~Bitmap() override;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  void Clear(core::Color c) override;
  void ClearRect(core::Color c, const core::Rect& r) override;
  // Logs "Bitmap dispose" and frees the GDI objects; later calls do nothing.
  void Dispose() override;
  core::Image& Image() override { return image_; }

  // The memory context ready for drawing: the DIB section selected, HALFTONE stretching.
  HDC GetDC();
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  Bitmap(int width, int height) : width_(width), height_(height) {}

  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bmp_ = nullptr;
  core::Image image_;
};

// The scratch bitmap that windows paint themselves into for thumbnails. It starts at 16 x 16
// and is only replaced, never shrunk: a request wider or higher than it makes a new one of
// exactly the requested size.
class CapBitmap {
 public:
  CapBitmap();

  // Held while the scratch bitmap is in use: previews may come from more than one task.
  std::mutex& Mutex() { return mu_; }
  // Null when a needed replacement cannot be made; the next call tries again.
  Bitmap* Get(int width, int height);

 private:
  std::mutex mu_;
  std::unique_ptr<Bitmap> cap_;  // guarded by mu_
};

// The capturing operations accept only bitmaps of this package.
inline Bitmap* Ours(capturing::Bitmap& b) {
  return dynamic_cast<Bitmap*>(&b);
}

}  // namespace platform::windows
