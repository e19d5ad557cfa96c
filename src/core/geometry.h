#pragma once

#include <fmt/format.h>

#include <algorithm>

// Integer geometry in pixels. Rectangles are half-open: Min.X <= x < Max.X, Min.Y <= y < Max.Y.
namespace core {

struct Point {
  int X = 0;
  int Y = 0;

  Point operator+(Point o) const { return {X + o.X, Y + o.Y}; }
  Point operator-(Point o) const { return {X - o.X, Y - o.Y}; }
  bool operator==(const Point&) const = default;
};

struct Rect {
  Point Min;
  Point Max;

  // Canonical rectangle from two corners in any order.
  static Rect FromCorners(int x0, int y0, int x1, int y1) {
    return Rect{{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
  }
  static Rect Sized(int x, int y, int w, int h) { return FromCorners(x, y, x + w, y + h); }

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }

  Rect Intersect(const Rect& s) const;
  // Smallest rectangle holding both; an empty operand is ignored.
  Rect Union(const Rect& s) const;
  // Every side moved inwards by n; too small a dimension collapses to an empty rectangle at its centre.
  Rect Inset(int n) const;
  Rect Add(Point p) const { return Rect{Min + p, Max + p}; }
  Rect Sub(Point p) const { return Rect{Min - p, Max - p}; }
  bool Contains(Point p) const { return Min.X <= p.X && p.X < Max.X && Min.Y <= p.Y && p.Y < Max.Y; }
  bool Overlaps(const Rect& s) const { return !Intersect(s).Empty(); }

  // All empty rectangles are equal.
  bool operator==(const Rect& s) const {
    if (Empty() || s.Empty()) return Empty() && s.Empty();
    return Min == s.Min && Max == s.Max;
  }
};

}  // namespace core

template <>
struct fmt::formatter<core::Point> : fmt::formatter<std::string_view> {
  auto format(const core::Point& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({},{})", p.X, p.Y);
  }
};

template <>
struct fmt::formatter<core::Rect> : fmt::formatter<std::string_view> {
  auto format(const core::Rect& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({},{})-({},{})", r.Min.X, r.Min.Y, r.Max.X, r.Max.Y);
  }
};
