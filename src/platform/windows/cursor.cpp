/*
 * Tracks the pointer's position and shape. Update reads the system cursor each time and re-renders
 * the shape into a package bitmap only for a new handle. Overlay draws either the live cursor
 * through GDI or that rendered copy.
 */
#include "platform/windows/cursor.h"

#include "platform/windows/sources.h"

namespace platform::windows {

Cursor::Cursor() {
  Update();
}

Cursor::~Cursor() {
  Dispose();
}

void Cursor::Dispose() {
  if (bitmap_) bitmap_->Dispose();
  bitmap_.reset();
}

void Cursor::Update() {
  CURSORINFO info{};
  info.cbSize = sizeof info;
  GetCursorInfo(&info);
  pos_ = core::Point{info.ptScreenPos.x, info.ptScreenPos.y};
  // Same handle as the rendered shape: only the position was refreshed.
  if (bitmap_ && info.hCursor == icon_) return;
  icon_ = info.hCursor;
  // A hidden pointer has no handle: the last shape stays.
  core::Point size, hot;
  if (!IconSize(icon_, &size, &hot)) return;
  hot_ = hot;
  // The old bitmap is freed only once the new size is known.
  Dispose();
  bitmap_ = Bitmap::New(size.X, size.Y);
  if (!bitmap_) return;
  DrawIconEx(bitmap_->GetDC(), 0, 0, icon_, 0, 0, 0, nullptr, DI_NORMAL);
  GdiFlush();
}

void Cursor::Overlay(capturing::Bitmap& dest, core::Point pos) {
  if (Bitmap* d = Ours(dest)) {
    // `pos` is where the icon's top-left goes; the hot spot is not subtracted here.
    DrawIconEx(d->GetDC(), pos.X, pos.Y, icon_, 0, 0, 0, nullptr, DI_NORMAL);
    GdiFlush();
  } else if (bitmap_) {
    core::Draw(dest.Image(), pos, bitmap_->Image(), core::DrawOp::Over);
  }
}

}  // namespace platform::windows
