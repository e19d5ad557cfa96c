#include "platform/frame_composer.h"

#include <cstring>

#include "capturing/fit_rect.h"
#include "platform/stream.h"

namespace platform {

FrameComposer::FrameComposer(capturing::Bitmap& bitmap, capturing::Cursor& cursor, core::Image area,
                             bool partial)
    : bitmap_(bitmap), cursor_(cursor), area_(std::move(area)), partial_(partial) {}

core::Status FrameComposer::Capture(capturing::DisplaySource& source) {
  const core::Rect bounds = bitmap_.Image().Bounds();
  changed_ = capturing::Changes::Nothing();
  // The areas kept describe the previous frame only if it was decorated.
  comparable_ = decorated_;
  decorated_ = false;
  src_ = source.Rect();
  core::Rect target = capturing::FitRect(src_, bounds).Intersect(bounds);
  bool moved = target != dst_;
  if (moved) {
    // The source shrank or moved inside the frame: its old area is blanked once.
    bitmap_.ClearRect(BackgroundColor, dst_);
    changed_.Add(dst_);
    dst_ = target;
  }
  // What the capture must write even where the source did not change: the decorations drawn
  // over it, and the part of the decorations' blanked area that lies on it.
  capturing::Changes redraw = capturing::Changes::Nothing();
  // The decorations' areas are kept apart from the source's changes until Decorate knows
  // whether they were drawn again the same.
  capturing::Changes undrawn = capturing::Changes::Nothing();
  if (!dirty_.Empty()) {
    bitmap_.ClearRect(BackgroundColor, dirty_);
    undrawn.Add(dirty_);
    redraw.Add(dirty_.Intersect(dst_));
    dirty_ = core::Rect{};
  }
  for (const auto& d : drawn_) {
    undrawn.Add(d);
    redraw.Add(d.Intersect(dst_));
  }
  drawn_.clear();
  if (moved || fresh_) redraw = capturing::Changes::Everything();

  if (!partial_) {
    if (auto st = source.Capture(bitmap_, dst_); !st) {
      fresh_ = true;
      return st;
    }
    changed_ = capturing::Changes::Everything();
    base_ = changed_;
    fresh_ = false;
    return {};
  }
  auto captured = source.CaptureChanges(bitmap_, dst_, redraw);
  if (!captured) {
    fresh_ = true;
    return core::Fail(captured.error());
  }
  if (captured->All)
    changed_.Add(dst_);
  else
    changed_.Add(*captured);
  // The first frame, or the first after a failure: the frames between were never sent.
  if (fresh_) changed_ = capturing::Changes::Everything();
  fresh_ = false;
  base_ = changed_;
  changed_.Add(undrawn);
  return {};
}

void FrameComposer::Decorate(bool showCursor, bool showArea) {
  draw(showCursor, showArea);
  // Decorations drawn where they were before, over content that did not change, leave the frame
  // as it was: a still screen under a still pointer is a frame with nothing changed. Everything
  // written since the previous frame outside the source's changes lies in the areas kept, so
  // comparing those is enough.
  if (partial_ && comparable_ && !base_.All && drawn_ == keptRects_ && sameAsKept()) {
    changed_ = base_;
  } else {
    for (const auto& d : drawn_) changed_.Add(d);
  }
  // Decorations inside the source's area are overwritten by the next capture anyway.
  if (!dirty_.Empty() && dst_.Union(dirty_) == dst_) dirty_ = core::Rect{};
  keep();
  decorated_ = true;
}

void FrameComposer::keep() {
  const core::Image& frame = bitmap_.Image();
  keptRects_ = drawn_;
  kept_.clear();
  keptAreas_ = drawn_;
  if (core::Rect d = dirty_.Intersect(frame.Bounds()); !d.Empty()) keptAreas_.push_back(d);
  for (const auto& r : keptAreas_)
    for (int y = r.Min.Y; y < r.Max.Y; y++)
      kept_.insert(kept_.end(), frame.PixAt(r.Min.X, y), frame.PixAt(r.Max.X, y));
}

bool FrameComposer::sameAsKept() const {
  const core::Image& frame = bitmap_.Image();
  size_t at = 0;
  for (const auto& r : keptAreas_) {
    if (r.Intersect(frame.Bounds()) != r) return false;
    const size_t row = size_t(r.Dx()) * 4;
    for (int y = r.Min.Y; y < r.Max.Y; y++, at += row)
      if (at + row > kept_.size() || std::memcmp(frame.PixAt(r.Min.X, y), kept_.data() + at, row) != 0)
        return false;
  }
  return true;
}

void FrameComposer::draw(bool showCursor, bool showArea) {
  core::Image& frame = bitmap_.Image();
  const core::Rect& r = src_;
  core::Point p = cursor_.Position();
  double scale = r.Dx() != 0 ? double(dst_.Dx()) / double(r.Dx()) : 0;
  core::Point c{dst_.Min.X + int((p.X - r.Min.X) * scale), dst_.Min.Y + int((p.Y - r.Min.Y) * scale)};
  if (!dst_.Contains(c)) return;
  if (showArea) {
    core::Point at{c.X - area_.Bounds().Dx() / 2, c.Y - area_.Bounds().Dy() / 2};
    core::Draw(frame, at, area_, core::DrawOp::Over);
    core::Rect covered = area_.Bounds().Add(at);
    dirty_ = dirty_.Union(covered);
    drawn_.push_back(covered.Intersect(frame.Bounds()));
  }
  if (const core::Image* img = showCursor ? cursor_.Image() : nullptr) {
    core::Point hot = cursor_.HotSpot();
    core::Point at{c.X - hot.X, c.Y - hot.Y};
    cursor_.Overlay(bitmap_, at);
    core::Rect covered = img->Bounds().Sub(img->Bounds().Min).Add(at);
    dirty_ = dirty_.Union(covered);
    drawn_.push_back(covered.Intersect(frame.Bounds()));
  }
}

}  // namespace platform
