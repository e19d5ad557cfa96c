/*
 * Update reads the pointer, moves the window centre out of the dead zone, picks the screen under
 * the pointer, and slides the window back inside that screen. It then stores the clipped crop
 * under mu_. Capture and CaptureChanges take the screen and crop as one pair through current() and
 * pass them to that screen's capture.
 */
#include "capturing/tracking.h"

namespace capturing {

TrackingSource::TrackingSource(std::vector<ScreenSourcePtr> screens, std::shared_ptr<Cursor> cursor,
                               int width, int height)
    : screens_(std::move(screens)), cursor_(std::move(cursor)), width_(width), height_(height) {}

std::pair<ScreenSourcePtr, core::Rect> TrackingSource::current() {
  std::lock_guard lock(mu_);
  return {screen_, rect_};
}

core::Status TrackingSource::Capture(Bitmap& dest, const core::Rect& rect) {
  auto [screen, crop] = current();
  // Until the first Update picks a screen, every capture fails.
  if (!screen) return core::Fail("No screen");
  return screen->CaptureScreen(dest, rect, crop);
}

core::Result<Changes> TrackingSource::CaptureChanges(Bitmap& dest, const core::Rect& rect,
                                                     const Changes& redraw) {
  auto [screen, crop] = current();
  if (!screen) return core::Fail("No screen");
  // Another screen's previous capture says nothing about what the bitmap holds now.
  bool other = screen != changesFrom_;
  changesFrom_ = screen;
  return screen->CaptureScreenChanges(dest, rect, crop, other ? Changes::Everything() : redraw);
}

core::Rect TrackingSource::Rect() {
  std::lock_guard lock(mu_);
  return rect_;
}

core::Point TrackingSource::Track() {
  std::lock_guard lock(mu_);
  return track_;
}

void TrackingSource::Update() {
  core::Point p = cursor_->Position();
  std::lock_guard lock(mu_);

  // Follow the pointer only once it leaves the dead zone around the centre.
  int qw = width_ >> 2, qh = height_ >> 2;
  // The centre moves just enough to put the pointer on the dead zone's edge. With width 1280, qw =
  // 320, so a centre at 1000 and a pointer at 1400 moves the centre to 1080.
  if (p.X < track_.X - qw)
    track_.X = p.X + qw;
  else if (p.X > track_.X + qw)
    track_.X = p.X - qw;
  if (p.Y < track_.Y - qh)
    track_.Y = p.Y + qh;
  else if (p.Y > track_.Y + qh)
    track_.Y = p.Y - qh;

  // The screen under the pointer; outside every screen, the last one followed (or the first).
  for (const auto& s : screens_) {
    // The first screen containing p wins. The `!screen_` test takes the first screen only while
    // none is followed yet; after that, a pointer outside every screen keeps the current one.
    if (s->Rect().Contains(p) || !screen_) {
      screen_ = s;
      break;
    }
  }
  if (!screen_) {
    rect_ = core::Rect{};
    return;
  }

  int hx = width_ >> 1, hy = height_ >> 1;
  auto window = [&] {
    return core::Rect::FromCorners(track_.X - hx, track_.Y - hy, track_.X + hx, track_.Y + hy);
  };
  core::Rect s = screen_->Rect();
  core::Rect w = window();
  // Shifts the centre so the window lies within the screen, trying the left or top edge first. A
  // window larger than the screen is aligned to its left or top edge and cut by the Intersect
  // below.
  if (s.Min.X > w.Min.X)
    track_.X += s.Min.X - w.Min.X;
  else if (w.Max.X > s.Max.X)
    track_.X -= w.Max.X - s.Max.X;
  if (s.Min.Y > w.Min.Y)
    track_.Y += s.Min.Y - w.Min.Y;
  else if (w.Max.Y > s.Max.Y)
    track_.Y -= w.Max.Y - s.Max.Y;
  rect_ = window().Intersect(s);
}

}  // namespace capturing
