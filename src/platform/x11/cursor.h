#pragma once

#include "platform/x11/xlib.h"

#include "capturing/capturing.h"

namespace platform::x11 {

// Follows the pointer through XFixes on a connection of its own: the stream task updates it
// every frame and must not wait behind previews.
class Cursor : public capturing::Cursor {
 public:
  // `display` names the server; `origin` is the desktop origin in root coordinates. Without a
  // connection or XFixes the cursor stays at (0,0) with no shape.
  Cursor(const std::string& display, core::Point origin);
  ~Cursor() override;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  void Dispose() override;
  core::Point HotSpot() override { return hot_; }
  const core::Image* Image() override { return shape_ ? &image_ : nullptr; }
  // Draws the shape source-over with its top-left corner at `pos`.
  void Overlay(capturing::Bitmap& dest, core::Point pos) override;
  core::Point Position() override { return pos_; }
  // Reads the position; the shape only when the server announced a new one.
  void Update() override;

 private:
  Display* dpy_ = nullptr;
  Window root_ = None;
  int eventBase_ = 0;
  core::Point origin_;
  core::Point pos_;
  core::Point hot_;
  core::Image image_;
  bool shape_ = false;
  unsigned long serial_ = 0;
};

}  // namespace platform::x11
