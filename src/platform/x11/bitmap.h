#pragma once

#include "platform/x11/xlib.h"

#include <memory>

#include "capturing/capturing.h"
#include "platform/x11/connection.h"

namespace platform::x11 {

// A 32-bit BGRA picture, rows top to bottom without padding. Its pixels are in shared memory
// attached to the X server where MIT-SHM works, so that an unscaled full-width grab lands in
// it directly; in ordinary memory otherwise.
class Bitmap : public capturing::Bitmap {
 public:
  // Null for a size of 0 or less, or when no memory can be had.
  static std::unique_ptr<Bitmap> New(std::shared_ptr<Connection> conn, int width, int height);
  ~Bitmap() override;

  void Clear(core::Color c) override;
  void ClearRect(core::Color c, const core::Rect& r) override;
  void Dispose() override;
  core::Image& Image() override { return image_; }
  void IgnoreAlpha() override { alphaIgnored_ = true; }
  // Whether captures must make the pixels they write opaque.
  bool WantsOpaque() const { return !alphaIgnored_; }

  // The attached segment and the connection it is attached on, or null for ordinary memory.
  const XShmSegmentInfo* Shm(const Connection& conn) const {
    return shm_.shmaddr != nullptr && conn_.get() == &conn ? &shm_ : nullptr;
  }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  Bitmap(std::shared_ptr<Connection> conn, int width, int height)
      : conn_(std::move(conn)), width_(width), height_(height) {}

  std::shared_ptr<Connection> conn_;
  int width_, height_;
  XShmSegmentInfo shm_{};
  std::unique_ptr<uint8_t[]> plain_;
  core::Image image_;
  bool disposed_ = false;
  bool alphaIgnored_ = false;
};

}  // namespace platform::x11
