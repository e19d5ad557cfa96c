/*
 * Tracks the pointer's position, relative to the desktop origin, and its shape, and draws the
 * shape onto bitmaps. With a display connection of its own, Update asks the pointer position,
 * drains XFixes cursor notices and fetches a new image only when the shape's serial changed.
 * Without one, it asks position alone over the shared connection under its Mu and never has a
 * shape, so Overlay then draws nothing.
 */
#include "platform/x11/cursor.h"

#include "platform/x11/xlib.h"

#include <cstdint>
#include <mutex>

#include "platform/x11/connection.h"

namespace platform::x11 {

Cursor::Cursor(const std::string& display, core::Point origin, std::shared_ptr<Connection> shared)
    : origin_(origin) {
  // Its events are read only here, without the shared connection's Mu.
  dpy_ = XOpenDisplay(display.c_str());
  if (dpy_ == nullptr) {
    shared_ = std::move(shared);
    Update();
    return;
  }
  root_ = DefaultRootWindow(dpy_);
  int err = 0;
  fixes_ = XFixesQueryExtension(dpy_, &eventBase_, &err);
  if (fixes_) {
    int major = 0, minor = 0;
    // The version query must precede other XFixes requests.
    XFixesQueryVersion(dpy_, &major, &minor);
    XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
  }
  Update();
}

Cursor::~Cursor() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

void Cursor::Dispose() {
  image_ = core::Image();
  shape_ = false;
}

void Cursor::Update() {
  // The position needs neither XFixes nor a connection of the cursor's own.
  Window root = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (dpy_ == nullptr) {
    if (shared_ == nullptr) return;
    std::lock_guard lock(shared_->Mu);
    if (XQueryPointer(shared_->Dpy, shared_->Root, &root, &child, &rx, &ry, &wx, &wy, &mask))
      pos_ = core::Point{rx, ry} - origin_;
    return;
  }
  if (XQueryPointer(dpy_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask))
    pos_ = core::Point{rx, ry} - origin_;
  if (!fixes_) return;

  // The reply above came after every notice the server sent before it.
  bool changed = !shape_;
  while (XPending(dpy_) > 0) {
    XEvent e;
    XNextEvent(dpy_, &e);
    // A notice carrying the serial already shown is ignored.
    if (e.type == eventBase_ + XFixesCursorNotify &&
        reinterpret_cast<XFixesCursorNotifyEvent*>(&e)->cursor_serial != serial_)
      changed = true;
  }
  if (!changed) return;

  XFixesCursorImage* ci = XFixesGetCursorImage(dpy_);
  if (ci == nullptr) return;  // the last shape stays
  serial_ = ci->cursor_serial;
  hot_ = core::Point{ci->xhot, ci->yhot};
  // Premultiplied ARGB, one pixel in the low 32 bits of each long.
  image_ = core::Image(core::PixelFormat::BGRA, core::Rect::Sized(0, 0, ci->width, ci->height));
  const unsigned long* px = ci->pixels;
  for (int y = 0; y < ci->height; y++) {
    for (int x = 0; x < ci->width; x++) {
      // Each long holds one ARGB pixel; the shifts split it into red, green, blue and alpha.
      auto v = uint32_t(*px++);
      image_.Set(x, y, core::Color{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), uint8_t(v >> 24)});
    }
  }
  shape_ = true;
  XFree(ci);
}

void Cursor::Overlay(capturing::Bitmap& dest, core::Point pos) {
  // Nothing is drawn until a shape was fetched, or after Dispose.
  if (!shape_) return;
  core::Draw(dest.Image(), pos, image_, core::DrawOp::Over);
}

}  // namespace platform::x11
