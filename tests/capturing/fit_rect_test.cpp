/*
 * Tests FitRect, which scales a source rectangle into a frame while keeping its aspect ratio,
 * never enlarges it, and centres it in the frame; the source's position plays no part.
 */
#include "capturing/fit_rect.h"

#include <gtest/gtest.h>

namespace capturing {
namespace {

using core::Rect;

Rect R(int x0, int y0, int x1, int y1) { return Rect::FromCorners(x0, y0, x1, y1); }

// 1920x1080 into 340x200 scales the height to 191.25, which is kept as 191. The 9 spare rows split
// as 4 above, so y runs from 4 to 195.
TEST(FitRect, Table) {
  struct Case {
    const char* name;
    Rect w, f, want;
  } cases[] = {
      {"wide into sprite cell", R(0, 0, 1920, 1080), R(0, 0, 340, 200), R(0, 4, 340, 195)},
      {"wide into offset cell", R(0, 0, 1920, 1080), R(2, 2, 342, 202), R(2, 6, 342, 197)},
      {"small source is centred, never enlarged", R(0, 0, 100, 50), R(0, 0, 340, 200), R(120, 75, 220, 125)},
      {"portrait into landscape spans the height", R(0, 0, 1080, 1920), R(0, 0, 1280, 720), R(437, 0, 842, 720)},
      {"16:10 into 16:9 spans the height", R(0, 0, 1920, 1200), R(0, 0, 1280, 720), R(64, 0, 1216, 720)},
      {"position of the source does not matter", R(-1920, 0, 0, 1080), R(0, 0, 1280, 720), R(0, 0, 1280, 720)},
      {"same aspect, larger", R(0, 0, 2560, 1440), R(10, 20, 1290, 740), R(10, 20, 1290, 740)},
      {"exact fit", R(0, 0, 340, 200), R(0, 0, 340, 200), R(0, 0, 340, 200)},
      {"wider than frame only", R(0, 0, 400, 100), R(0, 0, 340, 200), R(0, 57, 340, 142)},
  };
  for (const auto& c : cases) {
    Rect got = FitRect(c.w, c.f);
    EXPECT_EQ(got.Min, c.want.Min) << c.name << ": " << fmt::format("{}", got);
    EXPECT_EQ(got.Max, c.want.Max) << c.name << ": " << fmt::format("{}", got);
  }
}

// A source or frame with zero width or height gives an empty result; a zero source places it at
// the origin.
TEST(FitRect, ZeroSizeGivesEmpty) {
  const Rect zeros[] = {R(0, 0, 0, 1080), R(0, 0, 1920, 0), Rect{}};
  for (const Rect& z : zeros) {
    EXPECT_TRUE(FitRect(z, R(0, 0, 100000, 100000)).Empty());
    EXPECT_TRUE(FitRect(R(0, 0, 100000, 100000), z).Empty());
    EXPECT_EQ(FitRect(z, R(0, 0, 50, 50)).Min, core::Point{});
  }
}

}  // namespace
}  // namespace capturing
