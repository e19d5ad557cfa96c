#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "capturing/capturing.h"

namespace capturing {

// A virtual source: a window of the video size cut out of the screen that holds the pointer,
// following the pointer with a dead zone of a quarter of the window. Copied pixel for pixel,
// never scaled, since it is never larger than the video.
class TrackingSource : public DisplaySource {
 public:
  TrackingSource(std::vector<ScreenSourcePtr> screens, std::shared_ptr<Cursor> cursor, int width, int height);

  void Activate() override {}
  core::Status Capture(Bitmap& dest, const core::Rect& rect) override;
  core::Result<Changes> CaptureChanges(Bitmap& dest, const core::Rect& rect, const Changes& redraw) override;
  std::string ID() override { return "tracking"; }
  std::string Name() override { return "tracking"; }
  core::Status Preview(Bitmap& dest, const core::Rect& rect) override { return Capture(dest, rect); }
  core::Rect Rect() override;
  SourceType Type() override { return SourceType::Tracking; }
  void Update() override;

  // The window's centre in desktop coordinates.
  core::Point Track();

 private:
  // The followed screen and the part of it to capture, read together under mu_.
  std::pair<ScreenSourcePtr, core::Rect> current();
  std::mutex mu_;
  std::vector<ScreenSourcePtr> screens_;
  ScreenSourcePtr screen_;       // followed screen; null at first
  ScreenSourcePtr changesFrom_;  // the screen of the previous CaptureChanges; stream task only
  std::shared_ptr<Cursor> cursor_;
  int width_;
  int height_;
  core::Point track_;
  core::Rect rect_;
};

}  // namespace capturing
