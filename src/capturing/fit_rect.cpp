/*
 * Places w's shape in f: centred at its own size when it fits, otherwise scaled down to f's full
 * width or height, depending on which ratio is wider. For example, 1920x1080 in 1280x1024 becomes
 * 1280x720 at top 152.
 */
#include "capturing/fit_rect.h"

namespace capturing {

core::Rect FitRect(const core::Rect& w, const core::Rect& f) {
  int ww = w.Dx(), wh = w.Dy(), fw = f.Dx(), fh = f.Dy();
  if (ww == 0 || wh == 0 || fw == 0 || fh == 0) return core::Rect{};
  if (fw >= ww && fh >= wh) {
    int left = f.Min.X + (fw - ww) / 2;
    int top = f.Min.Y + (fh - wh) / 2;
    return core::Rect::FromCorners(left, top, left + ww, top + wh);
  }
  double r = double(ww) / double(wh);
  if (r < double(fw) / double(fh)) {
    int w2 = int(double(fh) * r);
    int left = f.Min.X + (fw - w2) / 2;
    return core::Rect::FromCorners(left, f.Min.Y, left + w2, f.Max.Y);
  }
  int h2 = int(double(fw) / r);
  int top = f.Min.Y + (fh - h2) / 2;
  return core::Rect::FromCorners(f.Min.X, top, f.Max.X, top + h2);
}

}  // namespace capturing
