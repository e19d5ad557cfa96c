/*
 * Exercises Image in two pixel formats. Set and At turn a Color into and out of the format's byte
 * order, PixAt exposes the raw bytes, and Draw and Fill copy or blend into a destination clipped
 * to its bounds. Pixels are addressed in the image's own rectangle, which need not start at the
 * origin. An Image can also wrap memory it does not own, with a row stride wider than its pixels.
 */
#include "core/image.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Image, ChannelOrderFollowsFormat) {
  Image rgba(PixelFormat::RGBA, Rect::Sized(0, 0, 2, 1));
  Image bgra(PixelFormat::BGRA, Rect::Sized(0, 0, 2, 1));
  Color c{10, 20, 30, 255};
  rgba.Set(0, 0, c);
  bgra.Set(0, 0, c);
  const uint8_t* p = rgba.PixAt(0, 0);
  EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), (std::array<uint8_t, 4>{10, 20, 30, 255}));
  p = bgra.PixAt(0, 0);
  // BGRA swaps red and blue in memory, so 10,20,30 is stored as 30,20,10, yet At still returns the
  // original Color.
  EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), (std::array<uint8_t, 4>{30, 20, 10, 255}));
  EXPECT_EQ(bgra.At(0, 0), c);
  EXPECT_EQ(bgra.At(5, 5), Color{});  // outside reads as transparent
}

TEST(Image, DrawCopiesAcrossFormatsAndClipsToOverlap) {
  Image src(PixelFormat::RGBA, Rect::Sized(0, 0, 3, 3));
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) src.Set(x, y, Color{uint8_t(x * 10), uint8_t(y * 10), 7, 255});
  Image dst(PixelFormat::BGRA, Rect::Sized(0, 0, 4, 4));
  Fill(dst, dst.Bounds(), Color{1, 2, 3, 255}, DrawOp::Src);
  // Offset (2,-1) puts src row 1 on dst row 0 and src columns 0..1 on dst columns 2..3. So
  // dst(2,0) takes src(0,1)=(0,10,7) and dst(3,1) takes src(1,2)=(10,20,7).
  Draw(dst, {2, -1}, src, DrawOp::Src);  // only the 2x2 lower-left part of src lands
  EXPECT_EQ(dst.At(2, 0), (Color{0, 10, 7, 255}));
  EXPECT_EQ(dst.At(3, 1), (Color{10, 20, 7, 255}));
  EXPECT_EQ(dst.At(1, 0), (Color{1, 2, 3, 255}));  // untouched
  EXPECT_EQ(dst.At(2, 2), (Color{1, 2, 3, 255}));
}

TEST(Image, SourceOverPremultiplied) {
  struct Case {
    Color dst, src, want;
  } cases[] = {
      {{200, 100, 0, 255}, {0, 0, 0, 0}, {200, 100, 0, 255}},        // transparent leaves it
      {{200, 100, 0, 255}, {10, 20, 30, 255}, {10, 20, 30, 255}},     // opaque replaces
      {{200, 100, 0, 255}, {64, 0, 0, 128}, {64 + 100, 50, 0, 255}},  // half-covering red
      {{0, 0, 0, 0}, {64, 0, 0, 128}, {64, 0, 0, 128}},               // onto transparent
  };
  for (const auto& c : cases) {
    Image d(PixelFormat::RGBA, Rect::Sized(0, 0, 1, 1));
    // A BGRA source placed at (5,5) makes the blend cross formats and rectangle origins as well.
    Image s(PixelFormat::BGRA, Rect::Sized(5, 5, 1, 1));
    d.Set(0, 0, c.dst);
    s.Set(5, 5, c.src);
    Draw(d, {0, 0}, s, DrawOp::Over);
    Color got = d.At(0, 0);
    // The tolerance allows for rounding in the premultiplied sum. With alpha 128, red is 64 +
    // 200*127/255 ≈ 164 and alpha is 128 + 255*127/255 = 255.
    EXPECT_NEAR(got.R, c.want.R, 1);
    EXPECT_NEAR(got.G, c.want.G, 1);
    EXPECT_NEAR(got.B, c.want.B, 1);
    EXPECT_NEAR(got.A, c.want.A, 1);

    Image f(PixelFormat::RGBA, Rect::Sized(0, 0, 1, 1));
    f.Set(0, 0, c.dst);
    Fill(f, f.Bounds(), c.src, DrawOp::Over);
    EXPECT_EQ(f.At(0, 0), got) << "fill and draw blend alike";
  }
}

TEST(Image, ViewOverForeignMemoryWithStride) {
  std::vector<uint8_t> mem(2 * 16, 0);  // 2 rows of 4 pixels, 16-byte stride, 3 pixels used
  Image v(PixelFormat::BGRA, Rect::Sized(10, 20, 3, 2), mem.data(), 16);
  // The fill rectangle reaches far past the view and is clipped to its bounds, x 10..12 and y
  // 20..21, so writes stay inside the 12 used bytes of each row.
  Fill(v, Rect::Sized(0, 0, 100, 100), Color{9, 8, 7, 255}, DrawOp::Src);
  EXPECT_EQ(mem[16 + 8], 7);   // row 1, pixel 2, blue first
  EXPECT_EQ(mem[12], 0);        // padding beyond the width is untouched
  EXPECT_EQ(v.At(12, 21), (Color{9, 8, 7, 255}));
}

}  // namespace
}  // namespace core
