#pragma once

#include <vector>

#include "capturing/capturing.h"

namespace platform {

// Builds the frames of one session in one bitmap: the source fitted into the frame on black,
// the highlight and the cursor on top. With `partial`, each capture rewrites only what the
// source says changed (plus what the decorations covered), and the composer tells which parts
// of the frame differ from the previous one, so that only those are converted and coded again.
// Used by the stream's task only.
class FrameComposer {
 public:
  FrameComposer(capturing::Bitmap& bitmap, capturing::Cursor& cursor, core::Image area, bool partial);

  // Captures `source` (updated by the caller) into the frame. After a failure the frame is
  // not sent, and the next capture starts over with everything.
  core::Status Capture(capturing::DisplaySource& source);
  // Draws the highlight and the cursor over the capture, as the switches ask.
  void Decorate(bool showCursor, bool showArea);

  core::Image& Frame() { return bitmap_.Image(); }
  // The parts of the frame that differ from the previous frame sent; everything for the first.
  const capturing::Changes& Changed() const { return changed_; }

 private:
  void draw(bool showCursor, bool showArea);
  // Keeps the pixels of what the decorations touched, to compare with the next frame's.
  void keep();
  bool sameAsKept() const;

  capturing::Bitmap& bitmap_;
  capturing::Cursor& cursor_;
  const core::Image area_;
  const bool partial_;
  core::Rect src_;                 // the source's rect at the last capture
  core::Rect dst_;                 // the part of the frame the source was last drawn into
  core::Rect dirty_;               // decorations outside dst_, cleared before the next capture
  std::vector<core::Rect> drawn_;  // what the last decorations covered
  bool fresh_ = true;              // the bitmap holds no capture to build on
  capturing::Changes changed_;
  capturing::Changes base_;            // what changed apart from the decorations
  std::vector<core::Rect> keptRects_;  // drawn_ as of the previous frame
  std::vector<core::Rect> keptAreas_;  // everything that frame's decorations may have written
  std::vector<uint8_t> kept_;          // their pixels, row after row
  bool decorated_ = false;             // Decorate ran after the last capture
  bool comparable_ = false;            // the kept areas are those of the frame before this one
};

}  // namespace platform
