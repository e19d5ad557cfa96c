/*
 * Tests the Windows pointer reader. On Update it takes the position and the shape that the
 * foreground window's thread set, together with the shape's hot spot. It renders a new image only
 * when the shape changes, and it overlays that image onto our bitmaps and onto foreign ones. A
 * hidden pointer keeps the last shape.
 */
#include "platform/windows/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capturing/memory_bitmap.h"
#include "core/log.h"
#include "win.h"

namespace {

using core::Point;
using core::Rect;
using wintest::Window;

// The pointer's shape is the one its window's thread set while that window has the input.
struct PointerOver {
  // A white 400x400 window at the origin covers the pointer at (100,200), so its thread owns the
  // shape.
  Window w{{.title = "t:pointer", .rect = Rect::Sized(0, 0, 400, 400), .rgb = 0xFFFFFF}};
  PointerOver() {
    SetForegroundWindow(w.Handle());
    SetCursorPos(100, 200);
    wintest::Pump();
  }
  void Show(HCURSOR c) {
    SetCursor(c);
    wintest::Pump();
  }
};

TEST(WindowsCursor, ShapeHotSpotAndPosition) {
  PointerOver p;
  // The monochrome cursor's mask is 32x64 with its hot spot at (5,7), but the image must be 32x32.
  HCURSOR mono = HCURSOR(wintest::MakeMonochrome(32, true, {5, 7}));
  HCURSOR colour = HCURSOR(wintest::MakeIcon(24, 0xFF0000, 0x0000FF, true, {3, 4}));
  p.Show(mono);
  platform::windows::Cursor c;
  // Position changes arrive asynchronously, so Update is retried until the pointer is seen at
  // (100,200).
  ASSERT_TRUE(wintest::Eventually([&] {
    c.Update();
    return c.Position() == Point{100, 200};
  }));
  ASSERT_NE(c.Image(), nullptr);
  EXPECT_EQ(c.HotSpot(), (Point{5, 7}));
  EXPECT_EQ(c.Image()->Bounds(), Rect::Sized(0, 0, 32, 32)) << "a monochrome mask holds two masks";
  EXPECT_EQ(c.Image()->At(0, 0).R, 0) << "black outline";

  {
    core::LogCapture log;
    SetCursorPos(150, 250);
    c.Update();
    EXPECT_EQ(c.Position(), (Point{150, 250}));
    // Only the position changed, so no bitmap is created or disposed.
    EXPECT_TRUE(log.Lines().empty()) << "the same shape is not rendered again";
  }

  core::LogCapture log;
  p.Show(colour);
  c.Update();
  // A new shape disposes the old 32x32 bitmap before making the 24x24 one.
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("Bitmap dispose", ::testing::MatchesRegex("Bitmap: 24x24 -> \\d+")));
  EXPECT_EQ(c.HotSpot(), (Point{3, 4}));
  ASSERT_NE(c.Image(), nullptr);
  // The colour icon is red on its left half and blue on its right, sampled at x 2 and x 20.
  EXPECT_TRUE(wintest::Near(c.Image()->At(2, 12), 0xFF0000));
  EXPECT_TRUE(wintest::Near(c.Image()->At(20, 12), 0x0000FF));

  // Drawn with its top-left corner at the given point, into ours and into any other bitmap.
  auto ours = platform::windows::Bitmap::New(64, 64);
  ours->Clear(core::Color{0, 0, 0, 255});
  // The cursor's pixel (2,10) lands at (12,30) and (20,10) at (30,30), while column 9 lies left of
  // the cursor and stays black.
  c.Overlay(*ours, Point{10, 20});
  EXPECT_TRUE(wintest::Near(ours->Image().At(12, 30), 0xFF0000));
  EXPECT_TRUE(wintest::Near(ours->Image().At(30, 30), 0x0000FF));
  EXPECT_TRUE(wintest::Near(ours->Image().At(9, 30), 0x000000));
  capturing::MemoryBitmap other(64, 64);
  c.Overlay(other, Point{10, 20});
  EXPECT_EQ(other.Image().At(12, 30).R, ours->Image().At(12, 30).R);
  // Outside the cursor the foreign bitmap keeps its initial default colour.
  EXPECT_EQ(other.Image().At(9, 30), core::Color{});

  c.Dispose();
  EXPECT_EQ(c.Image(), nullptr);
  DestroyCursor(mono);
  DestroyCursor(colour);
}

// A hidden pointer has no shape handle: the last shape stays.
TEST(WindowsCursor, HiddenPointerKeepsTheLastShape) {
  PointerOver p;
  HCURSOR colour = HCURSOR(wintest::MakeIcon(24, 0x00FF00, 0x00FF00, true, {1, 1}));
  p.Show(colour);
  platform::windows::Cursor c;
  // Construction already reads the current shape, without an Update.
  ASSERT_NE(c.Image(), nullptr);
  p.Show(nullptr);
  c.Update();
  ASSERT_NE(c.Image(), nullptr);
  EXPECT_EQ(c.Image()->Bounds(), Rect::Sized(0, 0, 24, 24));
  EXPECT_EQ(c.HotSpot(), (Point{1, 1}));
  DestroyCursor(colour);
}

}  // namespace
