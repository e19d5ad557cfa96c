#pragma once

#include "platform/x11/xlib.h"

#include <memory>

#include "capturing/capturing.h"

namespace platform::x11 {

class Connection;

// Follows the pointer on a connection of its own, its shape through XFixes: the stream task
// updates it every frame and must not wait behind previews.
class Cursor : public capturing::Cursor {
 public:
  // `display` names the server; `origin` is the desktop origin in root coordinates. Without
  // XFixes the cursor has no shape but still moves; without a connection of its own it reads
  // the position through `shared` (under its lock), where given.
  Cursor(const std::string& display, core::Point origin, std::shared_ptr<Connection> shared = nullptr);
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
  bool fixes_ = false;  // XFixes on dpy_: the shape can be read
  int eventBase_ = 0;
  std::shared_ptr<Connection> shared_;  // only where dpy_ could not be opened
  core::Point origin_;
  core::Point pos_;
  core::Point hot_;
  core::Image image_;
  bool shape_ = false;
  unsigned long serial_ = 0;
};

}  // namespace platform::x11
