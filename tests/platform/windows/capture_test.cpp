#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capturing/memory_bitmap.h"
#include "platform/windows/adapter.h"
#include "platform/windows/bitmap.h"
#include "platform/windows/sources.h"
#include "win.h"

namespace {

using core::Color;
using core::Rect;
using platform::windows::Bitmap;
using platform::windows::CapBitmap;
using platform::windows::WindowSource;
using wintest::Near;
using wintest::Window;

constexpr uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF;
constexpr Color marker{1, 2, 3, 4};

std::unique_ptr<Bitmap> markedBitmap(int w, int h) {
  auto b = Bitmap::New(w, h);
  b->Clear(marker);
  return b;
}

// Every pixel of `r` near `rgb`, and (when given) every pixel outside it still the marker.
::testing::AssertionResult filled(Bitmap& b, const Rect& r, uint32_t rgb, bool restMarked = true) {
  const core::Image& img = b.Image();
  for (int y = 0; y < img.Bounds().Dy(); y++)
    for (int x = 0; x < img.Bounds().Dx(); x++) {
      Color c = img.At(x, y);
      if (r.Contains({x, y})) {
        if (auto ok = Near(c, rgb); !ok) return ok << " at " << x << "," << y;
      } else if (restMarked && c != marker) {
        return ::testing::AssertionFailure() << "outside the rectangle changed at " << x << "," << y;
      }
    }
  return ::testing::AssertionSuccess();
}

std::shared_ptr<WindowSource> source(const Window& w, std::shared_ptr<CapBitmap> cap) {
  auto s = std::make_shared<WindowSource>(w.Handle(), "t", std::move(cap));
  s->Update();
  return s;
}

TEST(WindowsCapture, WindowScaledIntoRect) {
  Window w({.title = "t:red", .rect = Rect::Sized(200, 100, 400, 300), .rgb = red});
  auto s = source(w, std::make_shared<CapBitmap>());
  ASSERT_EQ(s->Rect(), Rect::Sized(200, 100, 400, 300));
  auto dest = markedBitmap(100, 100);
  Rect into = Rect::FromCorners(10, 20, 90, 80);  // a fifth of 400x300
  EXPECT_TRUE(wintest::Eventually([&] { return s->Capture(*dest, into) && filled(*dest, into, red); }))
      << filled(*dest, into, red);

  // A screen copies the same desktop pixels at the window's place.
  auto adapter = platform::windows::NewAdapter({"agent.exe"});
  auto screen = adapter->GetScreenSources().at(0);
  auto crop = markedBitmap(40, 40);
  Rect all = Rect::Sized(0, 0, 40, 40);
  ASSERT_TRUE(screen->CaptureScreen(*crop, all, Rect::Sized(300, 200, 100, 100)));
  EXPECT_TRUE(filled(*crop, all, red));
}

TEST(WindowsCapture, CoveredWindowPreviewShowsItsOwnContent) {
  Window covered({.title = "t:covered", .rect = Rect::Sized(100, 100, 200, 200), .rgb = green});
  Window cover({.title = "t:cover", .rect = Rect::Sized(50, 50, 300, 300), .rgb = blue});
  auto s = source(covered, std::make_shared<CapBitmap>());
  auto dest = markedBitmap(64, 64);
  Rect into = Rect::Sized(8, 8, 48, 48);
  EXPECT_TRUE(wintest::Eventually([&] { return s->Capture(*dest, into) && filled(*dest, into, blue); }))
      << "a capture shows what covers the window: " << filled(*dest, into, blue);
  ASSERT_TRUE(s->Preview(*dest, into));
  EXPECT_TRUE(filled(*dest, into, green)) << "a preview shows the window itself";
}

// A window that cannot paint into the scratch bitmap (here: gone since the listing) shows
// black, never the thumbnail of the window previewed before it.
TEST(WindowsCapture, FailedPaintLeavesNoEarlierThumbnail) {
  auto cap = std::make_shared<CapBitmap>();
  Window first({.title = "t:first", .rect = Rect::Sized(100, 100, 120, 120), .rgb = red});
  Window gone({.title = "t:gone", .rect = Rect::Sized(300, 100, 120, 120), .rgb = green});
  auto a = source(first, cap), b = source(gone, cap);
  gone.Destroy();
  auto dest = markedBitmap(32, 32);
  Rect all = Rect::Sized(0, 0, 32, 32);
  ASSERT_TRUE(a->Preview(*dest, all));
  ASSERT_TRUE(filled(*dest, all, red));
  ASSERT_TRUE(b->Preview(*dest, all));
  EXPECT_TRUE(filled(*dest, all, 0x000000));
}

TEST(WindowsCapture, MinimizedWindow) {
  HICON icon = wintest::MakeIcon(16, red, blue);
  Window w({.title = "t:minimized",
            .rect = Rect::Sized(100, 100, 300, 200),
            .minimized = true,
            .style = WS_OVERLAPPEDWINDOW,
            .classIcon = icon});
  auto s = source(w, std::make_shared<CapBitmap>());
  ASSERT_EQ(s->Rect(), Rect::Sized(0, 0, 16, 16));

  auto dest = markedBitmap(64, 64);
  ASSERT_TRUE(s->Capture(*dest, Rect::Sized(0, 0, 64, 64)));
  EXPECT_TRUE(filled(*dest, Rect{}, 0)) << "a capture leaves the picture as it was";

  // The whole 16x16 icon, stretched: red left half, blue right half.
  ASSERT_TRUE(s->Preview(*dest, Rect::Sized(0, 0, 64, 64)));
  EXPECT_TRUE(filled(*dest, Rect::Sized(0, 0, 28, 64), red, false));
  EXPECT_TRUE(filled(*dest, Rect::Sized(36, 0, 28, 64), blue, false));
  DestroyIcon(icon);
}

TEST(WindowsCapture, ForeignBitmapIsIncompatible) {
  Window w({.title = "t:any", .rect = Rect::Sized(100, 100, 50, 50), .rgb = red});
  auto win = source(w, std::make_shared<CapBitmap>());
  auto screen = platform::windows::NewAdapter({"agent.exe"})->GetScreenSources().at(0);
  capturing::MemoryBitmap foreign(32, 32);
  Rect r = Rect::Sized(0, 0, 32, 32);
  std::vector<core::Status> results = {win->Capture(foreign, r), win->Preview(foreign, r),
                                       screen->Capture(foreign, r), screen->Preview(foreign, r),
                                       screen->CaptureScreen(foreign, r, r)};
  for (auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "Incompatible bitmap");
  }
  EXPECT_EQ(foreign.Image().At(5, 5), Color{});
}

}  // namespace
