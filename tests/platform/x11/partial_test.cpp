// Frames built from partial captures against frames built whole, on a real X server: after every
// change of the screen, the frame and the planes the encoder gets must be the same, pixel for
// pixel, and a still screen under a still pointer must be a frame where nothing changed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "capturing/tracking.h"
#include "encoder/convert.h"
#include "platform/frame_composer.h"
#include "platform/stream.h"
#include "platform/x11/adapter.h"
#include "support/x11.h"

namespace {

using capturing::Changes;
using core::Rect;
using x11test::Client;
using x11test::Xvfb;

constexpr int kW = 1280, kH = 720;

// Random pixels, so that a tile scaled from the wrong source pixels shows.
void noise(Client& c, Drawable d, const Rect& r, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> px(size_t(r.Dx()) * size_t(r.Dy()));
  for (auto& p : px) p = rng() & 0xFFFFFF;
  int screen = DefaultScreen(c.Dpy());
  XImage* img =
      XCreateImage(c.Dpy(), DefaultVisual(c.Dpy(), screen), unsigned(DefaultDepth(c.Dpy(), screen)), ZPixmap,
                   0, reinterpret_cast<char*>(px.data()), unsigned(r.Dx()), unsigned(r.Dy()), 32, 0);
  GC gc = XCreateGC(c.Dpy(), d, 0, nullptr);
  XPutImage(c.Dpy(), d, gc, img, 0, 0, r.Min.X, r.Min.Y, unsigned(r.Dx()), unsigned(r.Dy()));
  XFreeGC(c.Dpy(), gc);
  img->data = nullptr;  // the vector owns the pixels
  XDestroyImage(img);
  c.Sync();
}

struct Planes {
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kW) * kH),
                       u = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2)), v = u;
  encoder::I420Planes View() { return {y.data(), u.data(), v.data(), kW, kW / 2, kW / 2, kW, kH}; }
  bool operator==(const Planes&) const = default;
};

// The first row where two frames differ, or -1.
int firstDifferentRow(core::Image& a, core::Image& b) {
  for (int y = 0; y < kH; y++)
    if (std::memcmp(a.PixAt(0, y), b.PixAt(0, y), size_t(kW) * 4) != 0) return y;
  return -1;
}

int64_t area(const Changes& c) {
  if (c.All) return int64_t(kW) * kH;
  int64_t a = 0;
  for (auto& r : c.Rects) a += int64_t(r.Dx()) * r.Dy();
  return a;
}

// The same source composed twice: partially (what the stream does) and whole (today's path), into
// bitmaps whose alpha nobody reads, as the stream's.
struct Pair {
  std::shared_ptr<capturing::Adapter> adapter;
  std::shared_ptr<capturing::Cursor> cursor;
  std::unique_ptr<capturing::Bitmap> partialBitmap, wholeBitmap;
  std::unique_ptr<platform::FrameComposer> partial, whole;
  Planes planes;  // kept up to date from the partial frame's changes only

  Pair(std::shared_ptr<capturing::Adapter> a)
      : adapter(std::move(a)),
        cursor(adapter->CreateCursor()),
        partialBitmap(adapter->CreateBitmap(kW, kH)),
        wholeBitmap(adapter->CreateBitmap(kW, kH)) {
    partialBitmap->IgnoreAlpha();
    wholeBitmap->IgnoreAlpha();
    partialBitmap->Clear(platform::BackgroundColor);
    wholeBitmap->Clear(platform::BackgroundColor);
    partial =
        std::make_unique<platform::FrameComposer>(*partialBitmap, *cursor, platform::NewCursorArea(64), true);
    whole =
        std::make_unique<platform::FrameComposer>(*wholeBitmap, *cursor, platform::NewCursorArea(64), false);
  }

  // One frame of each; false with a message when they differ.
  ::testing::AssertionResult Frame(capturing::DisplaySource& src, const char* step) {
    cursor->Update();
    src.Update();
    if (auto st = partial->Capture(src); !st)
      return ::testing::AssertionFailure() << step << ": " << st.error().Text();
    partial->Decorate(true, true);
    if (auto st = whole->Capture(src); !st)
      return ::testing::AssertionFailure() << step << ": " << st.error().Text();
    whole->Decorate(true, true);
    if (int row = firstDifferentRow(partial->Frame(), whole->Frame()); row >= 0)
      return ::testing::AssertionFailure() << step << ": the frames differ from row " << row;
    if (!encoder::ConvertI420(partial->Frame(), partial->Changed(), planes.View()))
      return ::testing::AssertionFailure() << step << ": no conversion";
    Planes want;
    (void)encoder::ConvertI420(whole->Frame(), Changes::Everything(), want.View());
    if (!(planes == want)) return ::testing::AssertionFailure() << step << ": the planes differ";
    return ::testing::AssertionSuccess();
  }
};

enum class Kind { Screen, Window, Tracking };

// Every change of the scene, for a screen (scaled by 2/3), a window (scaled by 0.72) and the
// tracking source (unscaled, moving with the pointer).
TEST(PartialCapture, FramesEqualWholeCapturesThroughChanges) {
  for (Kind kind : {Kind::Screen, Kind::Window, Kind::Tracking}) {
    SCOPED_TRACE(int(kind));
    Xvfb x;
    Client c(x.Name());
    Window desk = c.Paint(Rect::Sized(0, 0, 1920, 1080), 0x203040);
    noise(c, desk, Rect::Sized(0, 0, 1920, 1080), 1);
    Window shared = c.Make(Rect::Sized(101, 51, 1500, 1000), 0x808080, "Shared");
    noise(c, shared, Rect::Sized(0, 0, 1500, 1000), 2);
    auto adapter = *platform::x11::NewAdapter({"agent"}, x11test::On(x.Name()));
    Pair pair(adapter);

    capturing::DisplaySourcePtr src;
    auto sources = adapter->GetDisplaySources();
    if (kind == Kind::Screen) src = sources[0];
    if (kind == Kind::Window)
      for (auto& s : sources)
        if (s->Name() == "Shared") src = s;
    if (kind == Kind::Tracking)
      src = std::make_shared<capturing::TrackingSource>(adapter->GetScreenSources(), pair.cursor, kW, kH);
    ASSERT_NE(src, nullptr);

    auto warp = [&](int px, int py) {
      XWarpPointer(c.Dpy(), None, c.Root(), 0, 0, 0, 0, px, py);
      c.Sync();
    };
    warp(700, 400);
    ASSERT_TRUE(pair.Frame(*src, "first"));
    EXPECT_TRUE(pair.partial->Changed().All);

    ASSERT_TRUE(pair.Frame(*src, "still"));
    // The cursor and its highlight drawn again where they were: nothing to convert or code.
    EXPECT_TRUE(pair.partial->Changed().Empty());

    noise(c, shared, Rect::Sized(333, 217, 7, 5), 3);
    ASSERT_TRUE(pair.Frame(*src, "a small region drawn"));
    EXPECT_FALSE(pair.partial->Changed().All);
    noise(c, shared, Rect::Sized(333, 217, 7, 5), 3);
    ASSERT_TRUE(pair.Frame(*src, "the same pixels drawn again"));
    EXPECT_TRUE(pair.partial->Changed().Empty());

    for (int i = 0; i < 4; i++) noise(c, shared, Rect::Sized(41 + 97 * i, 613 + i, 3, 17), 10 + i);
    ASSERT_TRUE(pair.Frame(*src, "typing in several places"));
    noise(c, shared, Rect::Sized(40, 450, 600, 16), 20);
    ASSERT_TRUE(pair.Frame(*src, "a line of text"));
    noise(c, shared, Rect::Sized(40, 450, 600, 16), 20);
    noise(c, shared, Rect::Sized(300, 453, 5, 9), 21);
    ASSERT_TRUE(pair.Frame(*src, "the line redrawn for one new character"));
    EXPECT_FALSE(pair.partial->Changed().Empty());
    EXPECT_LT(area(pair.partial->Changed()), 6 * 16 * 16);

    // Most rows but a small part of the area: grabbed whole, scaled and coded only where drawn.
    noise(c, shared, Rect::Sized(10, 0, 40, 1000), 22);
    ASSERT_TRUE(pair.Frame(*src, "a tall narrow strip drawn"));
    EXPECT_FALSE(pair.partial->Changed().All);
    EXPECT_LT(area(pair.partial->Changed()), int64_t(kW) * kH / 8);

    Window mover = c.Paint(Rect::Sized(600, 300, 211, 157), 0xC03020);
    noise(c, mover, Rect::Sized(0, 0, 211, 157), 4);
    ASSERT_TRUE(pair.Frame(*src, "a window opened"));
    XMoveWindow(c.Dpy(), mover, 917, 433);
    c.Sync();
    ASSERT_TRUE(pair.Frame(*src, "a window moved"));
    XDestroyWindow(c.Dpy(), mover);
    c.Sync();
    ASSERT_TRUE(pair.Frame(*src, "a window closed"));

    for (auto [px, py] :
         {std::pair{705, 401}, std::pair{1290, 800}, std::pair{30, 20}, std::pair{1919, 1079}}) {
      warp(px, py);
      ASSERT_TRUE(pair.Frame(*src, "the cursor moved over still content"));
    }
    warp(900, 500);
    ASSERT_TRUE(pair.Frame(*src, "the cursor back in the middle"));
    EXPECT_FALSE(pair.partial->Changed().Empty());
    ASSERT_TRUE(pair.Frame(*src, "the cursor still in the middle"));
    EXPECT_TRUE(pair.partial->Changed().Empty());
    noise(c, shared, Rect::Sized(900 - 101 - 12, 500 - 51 - 12, 24, 24), 6);
    ASSERT_TRUE(pair.Frame(*src, "drawn under the still cursor"));
    EXPECT_FALSE(pair.partial->Changed().Empty());
    EXPECT_LE(area(pair.partial->Changed()), 2 * 96 * 96);

    XMoveResizeWindow(c.Dpy(), shared, 201, 151, 1200, 700);
    c.Sync();
    ASSERT_TRUE(pair.Frame(*src, "the shared window moved and shrank"));

    c.ShrinkScreen(1600, 900);
    ASSERT_TRUE(pair.Frame(*src, "the screen shrank"));
    noise(c, desk, Rect::Sized(1500, 850, 50, 30), 5);
    ASSERT_TRUE(pair.Frame(*src, "drawn on the smaller screen"));
    ASSERT_TRUE(pair.Frame(*src, "still on the smaller screen"));
    // The tracking source captures whole after a resize (its grab says everything changed).
    if (kind != Kind::Tracking) {
      EXPECT_TRUE(pair.partial->Changed().Empty());
    }
  }
}

// While nearly everything changes at every capture, damage is not tracked for a while: the
// captures are whole (and still equal to whole captures), then damage is tracked again.
TEST(PartialCapture, DamageRestsWhileEverythingMovesAndIsTrackedAgain) {
  Xvfb x;
  Client c(x.Name());
  Window desk = c.Paint(Rect::Sized(0, 0, 1920, 1080), 0x203040);
  noise(c, desk, Rect::Sized(0, 0, 1920, 1080), 1);
  Window shared = c.Make(Rect::Sized(101, 51, 1500, 1000), 0x808080, "Shared");
  auto opts = x11test::On(x.Name());
  opts.Rest = {.Busy = 2, .Captures = 3};
  auto adapter = *platform::x11::NewAdapter({"agent"}, opts);
  Pair pair(adapter);
  auto src = adapter->GetScreenSources()[0];
  const int64_t whole = int64_t(kW) * kH;
  uint32_t seed = 100;
  auto moveAll = [&] { noise(c, shared, Rect::Sized(0, 0, 1500, 1000), seed++); };  // 72 % of the screen
  auto typeOne = [&] { noise(c, shared, Rect::Sized(500, 400, 8, 14), seed++); };

  ASSERT_TRUE(pair.Frame(*src, "first"));
  moveAll();
  ASSERT_TRUE(pair.Frame(*src, "most of the screen drawn"));
  EXPECT_LT(area(pair.partial->Changed()), whole) << "one busy capture is not yet a rest";
  moveAll();
  ASSERT_TRUE(pair.Frame(*src, "most of the screen drawn again: damage rests"));
  for (int i = 0; i < 3; i++) {
    typeOne();
    ASSERT_TRUE(pair.Frame(*src, "a character typed while damage rests"));
    EXPECT_EQ(area(pair.partial->Changed()), whole) << "resting capture " << i << " is whole";
  }
  typeOne();
  ASSERT_TRUE(pair.Frame(*src, "damage tracked again: this capture is whole"));
  EXPECT_EQ(area(pair.partial->Changed()), whole);
  typeOne();
  ASSERT_TRUE(pair.Frame(*src, "a character typed with damage tracked"));
  EXPECT_LE(area(pair.partial->Changed()), 4 * 16 * 16);

  // Right after a rest, a single busy capture rests it again.
  for (int i = 0; i < 2 + 3 + 1; i++) {  // two busy, three resting, the whole one that ends the rest
    moveAll();
    ASSERT_TRUE(pair.Frame(*src, "most of the screen drawn, again and again"));
  }
  moveAll();
  ASSERT_TRUE(pair.Frame(*src, "most of the screen drawn right after the rest"));
  EXPECT_LT(area(pair.partial->Changed()), whole);
  typeOne();
  ASSERT_TRUE(pair.Frame(*src, "a character typed in the second rest"));
  EXPECT_EQ(area(pair.partial->Changed()), whole);
}

// A capture that failed leaves the next frame to start over: everything counts as changed.
TEST(PartialCapture, AfterAFailedCaptureEverythingChanges) {
  Xvfb x;
  Client c(x.Name());
  Window w = c.Make(Rect::Sized(100, 100, 400, 300), 0x30A050, "Shared");
  auto adapter = *platform::x11::NewAdapter({"agent"}, x11test::On(x.Name()));
  Pair pair(adapter);
  capturing::DisplaySourcePtr src;
  for (auto& s : adapter->GetDisplaySources())
    if (s->Name() == "Shared") src = s;
  ASSERT_NE(src, nullptr);
  ASSERT_TRUE(pair.Frame(*src, "first"));
  ASSERT_TRUE(pair.Frame(*src, "still"));
  EXPECT_FALSE(pair.partial->Changed().All);
  XDestroyWindow(c.Dpy(), w);
  c.Sync();
  src->Update();
  EXPECT_FALSE(pair.partial->Capture(*src));
}

}  // namespace
