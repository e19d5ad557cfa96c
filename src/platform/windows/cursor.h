#pragma once

#include "platform/windows/win32.h"

#include <memory>

#include "capturing/capturing.h"
#include "platform/windows/bitmap.h"

namespace platform::windows {

// Follows the pointer. The shape is rendered again only when the system's cursor handle changes.
class Cursor : public capturing::Cursor {
 public:
  // Updated once.
  Cursor();
  ~Cursor() override;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  void Dispose() override;
  core::Point HotSpot() override { return hot_; }
  const core::Image* Image() override { return bitmap_ ? &bitmap_->Image() : nullptr; }
  // Into a bitmap of this package the system draws the current cursor itself (masks and alpha);
  // into any other the last rendered shape is drawn source-over.
  void Overlay(capturing::Bitmap& dest, core::Point pos) override;
  core::Point Position() override { return pos_; }
  void Update() override;

 private:
  HCURSOR icon_ = nullptr;
  std::unique_ptr<Bitmap> bitmap_;
  core::Point pos_;
  core::Point hot_;
};

}  // namespace platform::windows
