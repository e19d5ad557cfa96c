/*
 * Makes BGRA bitmaps whose pixels sit in a shared-memory segment attached on the connection when
 * MIT-SHM works, or in heap memory otherwise, and releases them again; Dispose is idempotent, and
 * the destructor reaches it too.
 */
#include "platform/x11/bitmap.h"

#include <limits>
#include <new>

#include "core/log.h"

namespace platform::x11 {

std::unique_ptr<Bitmap> Bitmap::New(std::shared_ptr<Connection> conn, int width, int height) {
  // The stride is an int, so row and total byte counts must fit one: 30000 x 20000 needs 2.4e9
  // bytes, past INT_MAX, and gives null.
  if (width <= 0 || height <= 0 || int64_t(width) * 4 > std::numeric_limits<int>::max() ||
      int64_t(width) * height * 4 > std::numeric_limits<int>::max())
    return nullptr;
  size_t bytes = size_t(width) * size_t(height) * 4;
  std::unique_ptr<Bitmap> b(new Bitmap(conn, width, height));
  uint8_t* pixels = nullptr;
  unsigned long handle = 0;
  {
    // AttachShm makes Xlib calls, which need Mu.
    std::lock_guard lock(conn->Mu);
    if (conn->Shm && AttachShm(*conn, b->shm_, bytes)) {
      pixels = reinterpret_cast<uint8_t*>(b->shm_.shmaddr);
      handle = b->shm_.shmseg;
    }
  }
  if (pixels == nullptr) {
    // Nothrow: a failed allocation returns null, as the header promises.
    b->plain_.reset(new (std::nothrow) uint8_t[bytes]);
    if (!b->plain_) return nullptr;
    pixels = b->plain_.get();
  }
  b->image_ = core::Image(core::PixelFormat::BGRA, core::Rect::Sized(0, 0, width, height), pixels, width * 4);
  // The logged handle stays 0 for heap memory.
  core::Logf("Bitmap: {}x{} -> {}", width, height, handle);
  return b;
}

Bitmap::~Bitmap() {
  Dispose();
}

void Bitmap::Clear(core::Color c) {
  core::Fill(image_, image_.Bounds(), c, core::DrawOp::Src);
}

void Bitmap::ClearRect(core::Color c, const core::Rect& r) {
  core::Fill(image_, r, c, core::DrawOp::Src);
}

void Bitmap::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  core::Log("Bitmap dispose");
  // The image is emptied before the memory under it goes.
  image_ = core::Image();
  if (shm_.shmaddr != nullptr) {
    std::lock_guard lock(conn_->Mu);
    DetachShm(*conn_, shm_);
  }
  plain_.reset();
}

}  // namespace platform::x11
