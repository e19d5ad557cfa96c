/*
 * Tests change tracking for captures. TileGrid snaps marked rectangles to tiles aligned to its
 * bounds' corner and reads them back as joined runs. BlockDiffer compares each image with the one
 * it kept last and reports the changed blocks of an area. CaptureDiffed combines a capture call
 * with the differ and a damage hint from the caller. A Changes result either says All, lists
 * rectangles, or is empty.
 */
#include "capturing/changes.h"

#include <gtest/gtest.h>

#include "capturing/capturing.h"
#include "capturing/memory_bitmap.h"
#include "support/fakes.h"

namespace capturing {
namespace {

using core::Rect;

Rect R(int x0, int y0, int x1, int y1) {
  return Rect::FromCorners(x0, y0, x1, y1);
}

// In a 100x50 grid of 16-pixel tiles, a tile's Max is exclusive, so a mark ending at 32 touches
// only the tile from 16 to 32. Tiles in a row merge into one run, and a run below joins the one
// above only if it covers the same columns. Mark (90,40)-(500,500) starts in the tiles at x 80 and
// y 32 and is cut at the bounds, 100 and 50.
TEST(TileGrid, MarksReadBackAsJoinedRuns) {
  struct Case {
    const char* name;
    std::vector<Rect> marks;
    std::vector<Rect> want;
  } cases[] = {
      {"nothing", {}, {}},
      {"one pixel marks its tile", {R(17, 17, 18, 18)}, {R(16, 16, 32, 32)}},
      {"a tile's last pixel stays in it", {R(31, 0, 32, 1)}, {R(16, 0, 32, 16)}},
      {"a run along a row", {R(0, 0, 40, 5)}, {R(0, 0, 48, 16)}},
      {"same columns below are joined", {R(0, 0, 20, 40)}, {R(0, 0, 32, 48)}},
      {"other columns below stay apart",
       {R(0, 0, 20, 10), R(40, 20, 50, 30)},
       {R(0, 0, 32, 16), R(32, 16, 64, 32)}},
      {"clipped to the bounds' partial edge tiles", {R(90, 40, 500, 500)}, {R(80, 32, 100, 50)}},
      {"outside the bounds", {R(-50, -50, -1, -1), R(100, 0, 120, 10)}, {}},
  };
  for (const auto& c : cases) {
    TileGrid g(R(0, 0, 100, 50), 16);
    for (const auto& m : c.marks) g.Mark(m);
    EXPECT_EQ(g.Any(), !c.want.empty()) << c.name;
    auto got = g.Rects();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], c.want[i]) << c.name << " #" << i;
  }
}

TEST(TileGrid, TilesStartAtTheBoundsCorner) {
  // Tiles count from the bounds' Min (5,3), so pixel (21,19) lies exactly one tile in from the
  // corner and its tile starts there.
  TileGrid g(R(5, 3, 45, 43), 16);
  g.Mark(R(21, 19, 22, 20));
  ASSERT_EQ(g.Rects(), std::vector<Rect>{R(21, 19, 37, 35)});
  g.Clear();
  EXPECT_FALSE(g.Any());
}

// A 64x48 bitmap filled with a single colour, on which single pixels can be changed.
struct Picture {
  MemoryBitmap bmp{64, 48};
  Picture() { bmp.Clear({10, 20, 30, 255}); }
  void Dot(int x, int y, core::Color c = {200, 0, 0, 255}) { bmp.Image().Set(x, y, c); }
};

TEST(BlockDiffer, ReportsChangedBlocksOfTheArea) {
  // Blocks are aligned to the image origin in 16-pixel steps and cut to the area. A change at
  // (5,3) reports (4,2)-(16,16), and one at (59,45) reports (48,32)-(60,46).
  const Rect area = R(4, 2, 60, 46);
  struct Case {
    const char* name;
    std::vector<core::Point> dots;
    std::vector<Rect> want;
  } cases[] = {
      {"unchanged", {}, {}},
      {"one pixel: its block, clipped to the area", {{5, 3}}, {R(4, 2, 16, 16)}},
      {"two pixels in one block", {{20, 20}, {31, 31}}, {R(16, 16, 32, 32)}},
      {"outside the area is not looked at", {{1, 1}, {62, 47}}, {}},
      {"blocks on the right and bottom edge", {{59, 45}}, {R(48, 32, 60, 46)}},
  };
  for (const auto& c : cases) {
    Picture p;
    BlockDiffer d(16);
    EXPECT_TRUE(d.Diff(p.bmp.Image(), area).All) << c.name << ": the first picture is all new";
    for (auto pt : c.dots) p.Dot(pt.X, pt.Y);
    Changes got = d.Diff(p.bmp.Image(), area);
    ASSERT_FALSE(got.All) << c.name;
    EXPECT_EQ(got.Rects, c.want) << c.name;
    // What was reported is now the kept picture.
    EXPECT_TRUE(d.Diff(p.bmp.Image(), area).Empty()) << c.name;
  }
}

// The differ reports All whenever it has nothing to compare with: the first image, another area,
// after Reset, or another pixel format. An empty area reports nothing.
TEST(BlockDiffer, EverythingWhenItCannotCompare) {
  Picture p;
  BlockDiffer d(16);
  ASSERT_TRUE(d.Diff(p.bmp.Image(), R(0, 0, 64, 48)).All);
  EXPECT_TRUE(d.Diff(p.bmp.Image(), R(0, 0, 32, 48)).All) << "another area";
  EXPECT_TRUE(d.Diff(p.bmp.Image(), R(0, 0, 32, 48)).Empty());
  d.Reset();
  EXPECT_TRUE(d.Diff(p.bmp.Image(), R(0, 0, 32, 48)).All) << "after a reset";
  MemoryBitmap rgba(64, 48, core::PixelFormat::RGBA);
  EXPECT_TRUE(d.Diff(rgba.Image(), R(0, 0, 32, 48)).All) << "another format";
  EXPECT_TRUE(d.Diff(rgba.Image(), R(0, 0, 0, 0)).Empty()) << "an empty area";
}

TEST(CaptureDiffed, DiffsWholeCapturesAndStartsOverAfterFailure) {
  testsupport::FakeSource src("0100000001", "screen", R(0, 0, 640, 480));
  MemoryBitmap bmp(64, 48);
  BlockDiffer d(16);
  const Rect rect = R(0, 0, 64, 48);
  auto capture = [&] { return src.Capture(bmp, rect); };
  auto first = CaptureDiffed(d, bmp, rect, Changes::Everything(), capture);
  ASSERT_TRUE(first && first->All);
  auto same = CaptureDiffed(d, bmp, rect, Changes::Nothing(), capture);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Empty()) << "the same content again";
  // The caller drew over the bitmap: the whole capture repaired it, and the content is the same.
  bmp.ClearRect({1, 1, 1, 255}, R(0, 0, 8, 8));
  auto redrawn = CaptureDiffed(d, bmp, rect, Changes{false, {R(0, 0, 8, 8)}}, capture);
  ASSERT_TRUE(redrawn);
  EXPECT_TRUE(redrawn->Empty());
  // A hint of Everything comes back as All even though the pixels match the kept image.
  EXPECT_TRUE(CaptureDiffed(d, bmp, rect, Changes::Everything(), capture)->All) << "a new bitmap";
  src.FailWith("gone");
  // A failed capture returns an error instead of Changes, and the next successful capture reports
  // All.
  EXPECT_FALSE(CaptureDiffed(d, bmp, rect, Changes::Nothing(), capture));
  src.FailWith("");
  EXPECT_TRUE(CaptureDiffed(d, bmp, rect, Changes::Nothing(), capture)->All) << "after a failed capture";
}

}  // namespace
}  // namespace capturing
