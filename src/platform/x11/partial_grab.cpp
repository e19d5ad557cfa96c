#include "platform/x11/partial_grab.h"

#include <algorithm>
#include <cstring>

#include "platform/x11/bitmap.h"

namespace platform::x11 {

namespace {

// libyuv's row functions read a few pixels past the last one a clipped scale needs.
constexpr size_t kCopySlack = 256;
// Bands of changed rows this close are grabbed as one.
constexpr int kBandGap = 16;

int64_t floorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

core::Rect DifferingPart(const uint8_t* a, const uint8_t* b, size_t stride, const core::Rect& r) {
  int x0 = r.Max.X, x1 = r.Min.X, y0 = r.Max.Y, y1 = r.Min.Y;
  const size_t bytes = size_t(r.Dx()) * 4;
  for (int y = r.Min.Y; y < r.Max.Y; y++) {
    const uint8_t* pa = a + size_t(y) * stride + size_t(r.Min.X) * 4;
    const uint8_t* pb = b + size_t(y) * stride + size_t(r.Min.X) * 4;
    if (std::memcmp(pa, pb, bytes) == 0) continue;
    y0 = std::min(y0, y);
    y1 = y + 1;
    int first = 0, last = r.Dx() - 1;
    while (std::memcmp(pa + size_t(first) * 4, pb + size_t(first) * 4, 4) == 0) first++;
    while (std::memcmp(pa + size_t(last) * 4, pb + size_t(last) * 4, 4) == 0) last--;
    x0 = std::min(x0, r.Min.X + first);
    x1 = std::max(x1, r.Min.X + last + 1);
  }
  if (y0 >= y1) return {};
  return core::Rect::FromCorners(x0, y0, x1, y1);
}

std::pair<int, int> ReachOf(int a, int b, int sw, int dw) {
  if (sw == dw) return {a, b};
  int lo = int(floorDiv(int64_t(a - 3) * dw, sw)) - 1;
  int hi = int(-floorDiv(-int64_t(b + 3) * dw, sw)) + 1;
  return {std::clamp(lo, 0, dw), std::clamp(hi, 0, dw)};
}

PartialGrab::~PartialGrab() {
  Drop();
}

void PartialGrab::untrack() {
  if (damage_ != None) XDamageDestroy(conn_.Dpy, damage_);
  if (region_ != None) XFixesDestroyRegion(conn_.Dpy, region_);
  damage_ = None;
  region_ = None;
}

void PartialGrab::Drop() {
  valid_ = false;
  busy_ = 0;
  resting_ = 0;
  untrack();
  DetachShm(conn_, copy_);
  copySize_ = 0;
  DetachShm(conn_, band_);
  bandSize_ = 0;
}

bool PartialGrab::grow(XShmSegmentInfo& seg, size_t& size, size_t bytes) {
  if (bytes <= size) return true;
  DetachShm(conn_, seg);
  size = 0;
  if (!AttachShm(conn_, seg, bytes)) return false;
  size = bytes;
  return true;
}

std::vector<core::Rect> PartialGrab::takeDamage() {
  std::vector<core::Rect> out;
  XDamageSubtract(conn_.Dpy, damage_, None, region_);
  int n = 0;
  XRectangle* rs = XFixesFetchRegion(conn_.Dpy, region_, &n);
  for (int i = 0; i < n; i++) out.push_back(core::Rect::Sized(rs[i].x, rs[i].y, rs[i].width, rs[i].height));
  if (rs != nullptr) XFree(rs);
  // One notice each time the damage turns non-empty; what it says was just read.
  XEvent e;
  while (XCheckTypedEvent(conn_.Dpy, conn_.DamageEvent + XDamageNotify, &e)) {
  }
  return out;
}

core::Result<capturing::Changes> PartialGrab::Capture(const core::Rect& src, Bitmap& dest,
                                                      const core::Rect& rect,
                                                      const capturing::Changes& redraw,
                                                      std::string_view failure) {
  core::Image& img = dest.Image();
  const bool opaque = dest.WantsOpaque();
  const core::Rect extent = conn_.RootExtent();
  const Visual* v = conn_.RootVisual;
  bool usable = conn_.Damage && conn_.Shm && !src.Empty() && !rect.Empty() && img.Pixels() != nullptr &&
                src.Intersect(extent) == src && rect.Intersect(img.Bounds()) == rect &&
                v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF &&
                ImageByteOrder(conn_.Dpy) == LSBFirst;
  if (!usable) {
    Drop();
    if (auto st = conn_.GrabScaled(conn_.Root, extent, src, dest, rect, true, failure); !st)
      return core::Fail(st.error());
    return capturing::Changes::Everything();
  }
  const int w = src.Dx(), h = src.Dy();
  const size_t stride = size_t(w) * 4;
  if (!grow(copy_, copySize_, stride * size_t(h) + kCopySlack)) {
    Drop();
    return core::Fail(std::string(failure));
  }
  auto grabRows = [&](int y0, int y1) {
    XImage hdr = ShmImage(conn_, copy_, copy_.shmaddr + size_t(y0) * stride, w, y1 - y0);
    return XShmGetImage(conn_.Dpy, conn_.Root, &hdr, src.Min.X, src.Min.Y + y0, AllPlanes) != 0;
  };
  auto pix = reinterpret_cast<uint8_t*>(copy_.shmaddr);
  // A new area or a new bitmap: the whole capture, in one grab and one scale.
  auto whole = [&]() -> core::Result<capturing::Changes> {
    valid_ = false;
    if (!grabRows(0, h)) return core::Fail(std::string(failure));
    if (auto st = ScaleInto(pix, int(stride), w, h, img, rect, opaque); !st) return core::Fail(st.error());
    valid_ = true;
    src_ = src;
    rect_ = rect;
    return capturing::Changes::Everything();
  };

  if (resting_ > 0) {
    resting_--;
    return whole();
  }
  if (damage_ == None) {
    // Created before the grab that the next capture's damage is counted from.
    damage_ = XDamageCreate(conn_.Dpy, conn_.Root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(conn_.Dpy, nullptr, 0);
    valid_ = false;
  }
  // Taken before the grab: whatever is drawn meanwhile is grabbed again next time.
  std::vector<core::Rect> damage = takeDamage();

  // Damaged rects, relative to src, and their rows as merged bands.
  std::vector<core::Rect> damaged;
  std::vector<std::pair<int, int>> bands;
  for (const auto& d : damage) {
    core::Rect c = d.Intersect(src);
    if (c.Empty()) continue;
    damaged.push_back(c.Sub(src.Min));
    bands.emplace_back(c.Min.Y - src.Min.Y, c.Max.Y - src.Min.Y);
  }
  std::sort(bands.begin(), bands.end());
  std::vector<std::pair<int, int>> merged;
  int rows = 0;
  for (auto b : bands) {
    if (!merged.empty() && b.first <= merged.back().second + kBandGap)
      merged.back().second = std::max(merged.back().second, b.second);
    else
      merged.push_back(b);
  }
  for (auto b : merged) rows += b.second - b.first;

  if (!valid_ || !(src == src_) || !(rect == rect_) || redraw.All) return whole();

  std::vector<core::Rect> changed;
  if (rows * 4 >= h * 3) {
    // Most rows changed (windows moving side by side): one grab of the whole area is cheaper than
    // a grab and a comparison per band, but only the damaged parts are scaled and coded again.
    if (!grabRows(0, h)) {
      valid_ = false;
      return core::Fail(std::string(failure));
    }
    changed = std::move(damaged);
  } else {
    // Each band goes through a scratch segment and is compared with the copy: damage says where
    // something was drawn, not that it differs (a caret drawn again at each tick, a line of text
    // redrawn for one new character). What did not change is neither scaled nor coded again.
    for (auto b : merged) {
      const int rowsIn = b.second - b.first;
      if (!grow(band_, bandSize_, stride * size_t(rowsIn))) {
        Drop();
        return core::Fail(std::string(failure));
      }
      XImage hdr = ShmImage(conn_, band_, band_.shmaddr, w, rowsIn);
      if (XShmGetImage(conn_.Dpy, conn_.Root, &hdr, src.Min.X, src.Min.Y + b.first, AllPlanes) == 0) {
        valid_ = false;
        return core::Fail(std::string(failure));
      }
      const auto* fresh = reinterpret_cast<const uint8_t*>(band_.shmaddr);
      for (const auto& d : damaged) {
        if (d.Min.Y < b.first || d.Max.Y > b.second) continue;  // in another band
        if (auto diff =
                DifferingPart(pix + size_t(d.Min.Y) * stride, fresh + size_t(d.Min.Y - b.first) * stride,
                              stride, d.Sub(core::Point{0, d.Min.Y}));
            !diff.Empty())
          changed.push_back(diff.Add(core::Point{0, d.Min.Y}));
      }
      std::memcpy(pix + size_t(b.first) * stride, fresh, stride * size_t(rowsIn));
    }
  }
  // Frame tiles that the changed pixels reach, and those the caller drew over: both are scaled
  // again, but only the first hold content that differs from the previous capture.
  capturing::TileGrid tiles(img.Bounds(), kTile), differ(img.Bounds(), kTile);
  for (const auto& c : changed) {
    auto [x0, x1] = ReachOf(c.Min.X, c.Max.X, w, rect.Dx());
    auto [y0, y1] = ReachOf(c.Min.Y, c.Max.Y, h, rect.Dy());
    core::Rect reach = core::Rect::FromCorners(x0, y0, x1, y1).Add(rect.Min);
    tiles.Mark(reach);
    differ.Mark(reach);
  }
  for (const auto& r : redraw.Rects) tiles.Mark(r.Intersect(rect));
  const std::vector<core::Rect> parts = tiles.Rects();
  int64_t area = 0;
  for (const auto& t : parts) area += int64_t(t.Dx()) * t.Dy();
  const int64_t all = int64_t(rect.Dx()) * rect.Dy();
  // Two thirds of the picture scaled and converted in parts cost about as much as all of it.
  if (area * 3 < all * 2) {
    busy_ = 0;
  } else if (++busy_ >= conn_.Rest.Busy && conn_.Rest.Captures > 0) {
    untrack();
    resting_ = conn_.Rest.Captures;
    busy_ = conn_.Rest.Busy - 1;  // once tracked again, one busy capture rests it again
  }
  // Nearly everything to scale again (a compositing manager may report every drawing as the
  // whole screen): one whole scale costs less than many parts.
  if (area * 10 >= all * 9) {
    if (auto st = ScaleInto(pix, int(stride), w, h, img, rect, opaque); !st) {
      valid_ = false;
      return core::Fail(st.error());
    }
    return capturing::Changes::Everything();
  }
  for (const auto& t : parts) {
    core::Rect part = t.Intersect(rect);
    if (part.Empty()) continue;
    if (auto st = ScalePart(pix, int(stride), w, h, img, rect, part, opaque); !st) {
      valid_ = false;
      return core::Fail(st.error());
    }
  }
  capturing::Changes out = capturing::Changes::Nothing();
  for (const auto& t : differ.Rects()) out.Add(t.Intersect(rect));
  return out;
}

}  // namespace platform::x11
