/*
 * Checks Rect through table cases: FromCorners orders any two corners into Min and Max, and any
 * rect with zero or negative width or height equals every other empty rect whatever its corners.
 * Intersect, Union, Inset and Add are also checked. The helper R builds each case from two
 * corners, so its argument order never matters.
 */
#include "core/geometry.h"

#include <gtest/gtest.h>

namespace core {
namespace {

Rect R(int x0, int y0, int x1, int y1) { return Rect::FromCorners(x0, y0, x1, y1); }

TEST(Rect, CanonicalFromAnyCorners) {
  // Corners (10,20) and (-5,3) give Min (-5,3) and Max (10,20), so Dx is 10-(-5)=15 and Dy is
  // 20-3=17.
  Rect r = Rect::FromCorners(10, 20, -5, 3);
  EXPECT_EQ(r.Min, (Point{-5, 3}));
  EXPECT_EQ(r.Max, (Point{10, 20}));
  EXPECT_EQ(r.Dx(), 15);
  EXPECT_EQ(r.Dy(), 17);
}

TEST(Rect, EmptinessAndEquality) {
  struct Case {
    Rect a, b;
    bool equal;
  } cases[] = {
      {Rect{}, Rect{}, true},
      {Rect{{5, 5}, {5, 9}}, Rect{}, true},         // zero width
      {Rect{{5, 5}, {9, 5}}, Rect{{1, 1}, {1, 1}}, true},  // zero height against another empty
      {Rect{{5, 5}, {3, 9}}, Rect{}, true},         // negative width counts as empty
      {R(0, 0, 1, 1), R(0, 0, 1, 1), true},
      {R(0, 0, 1, 1), R(0, 0, 1, 2), false},
      {R(0, 0, 1, 1), Rect{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << fmt::format("{} vs {}", c.a, c.b);
  }
  // Equality cannot tell one empty rect from another, so Empty is asked directly of the
  // negative-width rect.
  EXPECT_TRUE((Rect{{5, 5}, {3, 9}}).Empty());
}

TEST(Rect, Operations) {
  struct Case {
    const char* name;
    Rect got, want;
  } cases[] = {
      {"intersect overlap", R(0, 0, 10, 10).Intersect(R(5, 5, 20, 20)), R(5, 5, 10, 10)},
      {"intersect disjoint", R(0, 0, 10, 10).Intersect(R(20, 20, 30, 30)), Rect{}},
      {"intersect touching edge", R(0, 0, 10, 10).Intersect(R(10, 0, 20, 10)), Rect{}},
      {"union", R(0, 0, 10, 10).Union(R(-5, 5, 3, 20)), R(-5, 0, 10, 20)},
      {"union ignores empty left", Rect{{100, 100}, {100, 100}}.Union(R(1, 2, 3, 4)), R(1, 2, 3, 4)},
      {"union ignores empty right", R(1, 2, 3, 4).Union(Rect{{-50, -50}, {-50, 7}}), R(1, 2, 3, 4)},
      {"inset", R(0, 0, 10, 20).Inset(2), R(2, 2, 8, 18)},
      {"inset negative grows", R(0, 0, 10, 10).Inset(-1), R(-1, -1, 11, 11)},
      {"translate", R(0, 0, 10, 10).Add({-3, 4}), R(-3, 4, 7, 14)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name << ": " << fmt::format("{}", c.got);
    // Equality between empty rects ignores their corners, so Min and Max are compared only when
    // the wanted rect has area.
    if (!c.want.Empty()) {
      EXPECT_EQ(c.got.Min, c.want.Min) << c.name;
      EXPECT_EQ(c.got.Max, c.want.Max) << c.name;
    }
  }
}

TEST(Rect, InsetTooSmallCollapsesAtCentre) {
  // Insetting 0..3 by 2 would cross the Y edges. They meet at 1 instead, the midpoint 3/2 rounded
  // down, while X still shrinks from 0..10 to 2..8.
  Rect r = R(0, 0, 10, 3).Inset(2);  // height 3 < 4
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Min.Y, 1);
  EXPECT_EQ(r.Max.Y, 1);
  EXPECT_EQ(r.Min.X, 2);
  EXPECT_EQ(r.Max.X, 8);
}

}  // namespace
}  // namespace core
