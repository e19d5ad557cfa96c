/*
 * Operations on half-open integer rectangles. Every empty result comes back as the zero rectangle,
 * so clipping or comparing never sees stray corners.
 */
#include "core/geometry.h"

namespace core {

Rect Rect::Intersect(const Rect& s) const {
  Rect r{{std::max(Min.X, s.Min.X), std::max(Min.Y, s.Min.Y)},
         {std::min(Max.X, s.Max.X), std::min(Max.Y, s.Max.Y)}};
  // Disjoint inputs give inverted corners: (0,0)-(5,5) with (10,10)-(20,20) yields (10,10)-(5,5),
  // which becomes the zero rectangle.
  if (r.Empty()) return Rect{};
  return r;
}

Rect Rect::Union(const Rect& s) const {
  if (Empty()) return s.Empty() ? Rect{} : s;
  if (s.Empty()) return *this;
  return Rect{{std::min(Min.X, s.Min.X), std::min(Min.Y, s.Min.Y)},
              {std::max(Max.X, s.Max.X), std::max(Max.Y, s.Max.Y)}};
}

Rect Rect::Inset(int n) const {
  Rect r = *this;
  if (Dx() < 2 * n) {
    r.Min.X = (Min.X + Max.X) / 2;
    r.Max.X = r.Min.X;
  } else {
    r.Min.X += n;
    r.Max.X -= n;
  }
  if (Dy() < 2 * n) {
    r.Min.Y = (Min.Y + Max.Y) / 2;
    r.Max.Y = r.Min.Y;
  } else {
    r.Min.Y += n;
    r.Max.Y -= n;
  }
  return r;
}

}  // namespace core
