/*
 * Checks the Windows bitmap wrapper. Bitmap::New makes a top-down BGRA image that shares its
 * memory with a GDI device context. Clear and ClearRect write bytes directly and are clipped to
 * the image. Empty or oversized requests return null, Dispose takes effect once, and CapBitmap
 * reuses its bitmap until a request is wider or taller than it.
 */
#include "platform/windows/bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/log.h"

namespace {

using platform::windows::Bitmap;
using platform::windows::CapBitmap;

TEST(WindowsBitmap, NewIsTopDownBgraOverTheDibMemory) {
  core::LogCapture log;
  auto b = Bitmap::New(16, 16);
  ASSERT_NE(b, nullptr);
  core::Image& img = b->Image();
  EXPECT_EQ(img.Bounds(), core::Rect::Sized(0, 0, 16, 16));
  // Four bytes per pixel and no row padding: 16 × 4 = 64.
  EXPECT_EQ(img.Stride(), 64);
  EXPECT_EQ(img.Format(), core::PixelFormat::BGRA);
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(::testing::MatchesRegex("Bitmap: 16x16 -> \\d+")));

  // GDI drawing lands in the image's memory, first row first: it is the DIB section's memory.
  HDC dc = b->GetDC();
  RECT row{0, 0, 16, 1};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &row, red);
  DeleteObject(red);
  // GDI may batch drawing calls, so flushing makes the fill reach memory before the bytes are
  // read.
  GdiFlush();
  EXPECT_EQ(img.Pixels()[0], 0);    // blue
  EXPECT_EQ(img.Pixels()[2], 255);  // red
  // Row 1 is untouched, which shows that the GDI top row is image row 0.
  EXPECT_EQ(img.At(0, 1).R, 0);
}

TEST(WindowsBitmap, ClearAndClearRectBytes) {
  auto b = Bitmap::New(4, 4);
  ASSERT_NE(b, nullptr);
  b->Clear(core::Color{255, 255, 255, 255});
  const uint8_t* px = b->Image().Pixels();
  for (int i = 0; i < 4 * 4 * 4; i++) ASSERT_EQ(px[i], 255) << i;

  // Clipped to the image; blue, green, red, alpha.
  b->ClearRect(core::Color{0, 0, 0, 255}, core::Rect::FromCorners(1, 1, 3, 3));
  // Clipping corners (3,3)-(9,9) to the 4x4 image leaves only pixel (3,3), whose bytes become 30,
  // 20, 10, 255.
  b->ClearRect(core::Color{10, 20, 30, 255}, core::Rect::FromCorners(3, 3, 9, 9));
  int black = 0;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      const uint8_t* p = px + y * 16 + x * 4;
      if (x >= 1 && x < 3 && y >= 1 && y < 3) {
        EXPECT_EQ(std::memcmp(p, "\x00\x00\x00\xff", 4), 0);
        black++;
      } else if (x == 3 && y == 3) {
        EXPECT_EQ(std::memcmp(p, "\x1e\x14\x0a\xff", 4), 0);
      } else {
        EXPECT_EQ(std::memcmp(p, "\xff\xff\xff\xff", 4), 0) << x << "," << y;
      }
    }
  // Far corners are exclusive, so (1,1)-(3,3) covers 2x2 = 4 pixels.
  EXPECT_EQ(black, 4);
}

TEST(WindowsBitmap, NoBitmapForEmptyOrHugeSizes) {
  // 100000x100000 pixels at four bytes each would need 40,000,000,000 bytes.
  for (auto [w, h] : {std::pair{0, 16}, {16, 0}, {-1, 16}, {100000, 100000}})
    EXPECT_EQ(Bitmap::New(w, h), nullptr) << w << "x" << h;
}

TEST(WindowsBitmap, DisposeOnceFreesTheDc) {
  auto b = Bitmap::New(8, 8);
  ASSERT_NE(b, nullptr);
  HDC dc = b->GetDC();
  // Capturing starts after GetDC, so only disposal is logged; the second Dispose and the reset add
  // no line.
  core::LogCapture log;
  b->Dispose();
  b->Dispose();
  b.reset();
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("Bitmap dispose"));
  EXPECT_EQ(GetObjectType(dc), 0u) << "the memory context is deleted";
}

TEST(WindowsCapBitmap, GrowsOnlyWhenTooNarrowOrTooLow) {
  CapBitmap cap;
  std::lock_guard lock(cap.Mutex());
  struct Step {
    int w, h;
    int wantW, wantH;
    bool replaced;
  } steps[] = {
      {10, 10, 16, 16, false},  {100, 50, 100, 50, true},  {80, 40, 100, 50, false},
      {120, 10, 120, 10, true}, {120, 10, 120, 10, false}, {60, 11, 60, 11, true},
  };
  // A request that fits reuses the bitmap. A wider or taller request replaces it with exactly the
  // requested size, so 120x10 drops the earlier height 50, and 60x11 then grows again on height
  // alone.
  Bitmap* last = cap.Get(16, 16);
  for (const auto& s : steps) {
    core::LogCapture log;
    Bitmap* b = cap.Get(s.w, s.h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Width(), s.wantW) << s.w << "x" << s.h;
    EXPECT_EQ(b->Height(), s.wantH) << s.w << "x" << s.h;
    // Replacing the bitmap disposes the old one, which is what the log reveals.
    EXPECT_EQ(log.Contains("Bitmap dispose"), s.replaced) << s.w << "x" << s.h;
    if (!s.replaced) {
      EXPECT_EQ(b, last);
    }
    last = b;
  }
}

}  // namespace
