#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "capturing/tracking.h"
#include "platform/x11/adapter.h"
#include "platform/x11/connection.h"
#include "platform/x11/cursor.h"
#include "support/x11.h"

namespace {

using core::Color;
using core::Point;
using core::Rect;
using x11test::Client;
using x11test::Eventually;
using x11test::Xvfb;

// A 16x16 two-colour cursor: red on the left half, blue on the right, the bottom four rows
// transparent; hot spot (4,6).
::Cursor makeCursor(Client& c) {
  unsigned char source[32], mask[32];
  for (int row = 0; row < 16; row++) {
    source[row * 2] = 0xFF;  // bits are LSB first: columns 0-7 take the foreground
    source[row * 2 + 1] = 0x00;
    mask[row * 2] = mask[row * 2 + 1] = row < 12 ? 0xFF : 0x00;
  }
  Pixmap src = XCreateBitmapFromData(c.Dpy(), c.Root(), reinterpret_cast<char*>(source), 16, 16);
  Pixmap msk = XCreateBitmapFromData(c.Dpy(), c.Root(), reinterpret_cast<char*>(mask), 16, 16);
  XColor fg{}, bg{};
  fg.red = 0xFFFF;
  bg.blue = 0xFFFF;
  fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
  ::Cursor cur = XCreatePixmapCursor(c.Dpy(), src, msk, &fg, &bg, 4, 6);
  XFreePixmap(c.Dpy(), src);
  XFreePixmap(c.Dpy(), msk);
  return cur;
}

TEST(X11Cursor, ShapeHotSpotPositionAndOverlay) {
  Xvfb x;
  auto adapter = platform::x11::NewAdapter({"agent"}, x11test::On(x.Name()));
  ASSERT_TRUE(adapter);
  Client c(x.Name());
  Window w = c.Make(Rect::Sized(0, 0, 400, 400), 0x808080, "Pointer here");
  XDefineCursor(c.Dpy(), w, makeCursor(c));
  XWarpPointer(c.Dpy(), None, c.Root(), 0, 0, 0, 0, 100, 100);
  c.Sync();

  auto cursor = (*adapter)->CreateCursor();
  ASSERT_TRUE(Eventually([&] {
    cursor->Update();
    const core::Image* img = cursor->Image();
    return img != nullptr && img->Bounds() == Rect::Sized(0, 0, 16, 16) && cursor->HotSpot() == Point{4, 6};
  }));
  EXPECT_EQ(cursor->Position(), (Point{100, 100}));
  const core::Image* img = cursor->Image();
  EXPECT_EQ(img->At(0, 0), (Color{255, 0, 0, 255}));
  EXPECT_EQ(img->At(12, 0), (Color{0, 0, 255, 255}));
  EXPECT_EQ(img->At(3, 14), (Color{0, 0, 0, 0}));

  XWarpPointer(c.Dpy(), None, c.Root(), 0, 0, 0, 0, 150, 120);
  c.Sync();
  cursor->Update();
  EXPECT_EQ(cursor->Position(), (Point{150, 120}));
  ASSERT_NE(cursor->Image(), nullptr);
  EXPECT_EQ(cursor->Image()->At(12, 0), (Color{0, 0, 255, 255})) << "same shape after a move";

  auto bmp = (*adapter)->CreateBitmap(40, 40);
  bmp->Clear(Color{0, 255, 0, 255});
  cursor->Overlay(*bmp, Point{10, 10});
  cursor->Overlay(*bmp, Point{-8, -8});  // partly outside: clipped
  EXPECT_EQ(bmp->Image().At(10, 10), (Color{255, 0, 0, 255}));
  EXPECT_EQ(bmp->Image().At(22, 10), (Color{0, 0, 255, 255}));
  EXPECT_EQ(bmp->Image().At(10, 24), (Color{0, 255, 0, 255})) << "transparent rows leave the picture";
  EXPECT_EQ(bmp->Image().At(0, 0), (Color{0, 0, 255, 255}));

  // Back over the root: the root's own cursor, a different shape.
  XWarpPointer(c.Dpy(), None, c.Root(), 0, 0, 0, 0, 800, 800);
  c.Sync();
  EXPECT_TRUE(Eventually([&] {
    cursor->Update();
    return cursor->Image() != nullptr && cursor->HotSpot() != Point{4, 6};
  }));
  EXPECT_EQ(cursor->Position(), (Point{800, 800}));
  cursor->Dispose();
  EXPECT_EQ(cursor->Image(), nullptr);
}

// The pointer position needs no connection of the cursor's own: the adapter's serves, and the
// source that follows the pointer still moves.
TEST(X11Cursor, PositionWithoutAConnectionOfItsOwn) {
  Xvfb x;
  auto conn = platform::x11::Connection::Open(x.Name(), false, false);
  ASSERT_TRUE(conn) << conn.error().Text();
  Client c(x.Name());
  platform::x11::Cursor cursor(":65000", Point{0, 0}, *conn);  // no server there
  for (Point p : {Point{100, 100}, Point{640, 360}}) {
    XWarpPointer(c.Dpy(), None, c.Root(), 0, 0, 0, 0, p.X, p.Y);
    c.Sync();
    cursor.Update();
    EXPECT_EQ(cursor.Position(), p);
  }
  EXPECT_EQ(cursor.Image(), nullptr) << "no shape without a connection of its own";
}

// Ends the process at once with the failures on standard error, one a line: status 0 when there
// are none. Nothing is closed: not one client leaves the server before another.
[[noreturn]] void exitWith(const std::string& failures) {
  std::fputs(failures.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

// Whether the tracking source follows the pointer on a server without XFixes; ends the process.
[[noreturn]] void followWithoutXFixes(const std::string& display) {
  std::string failures;
  auto fail = [&](const std::string& why) { failures += why + "\n"; };
  Client c(display);
  int event = 0, error = 0;
  if (XFixesQueryExtension(c.Dpy(), &event, &error)) exitWith("the server has XFixes\n");
  // Quadrants over the whole 1920x1080 screen.
  c.Paint(Rect::Sized(0, 0, 960, 540), 0xFF0000);
  c.Paint(Rect::Sized(960, 0, 960, 540), 0x00FF00);
  c.Paint(Rect::Sized(0, 540, 960, 540), 0x0000FF);
  c.Paint(Rect::Sized(960, 540, 960, 540), 0xFFFFFF);
  auto adapter = platform::x11::NewAdapter({"agent"}, x11test::On(display));
  if (!adapter) exitWith(adapter.error().Text() + "\n");
  auto cursor = (*adapter)->CreateCursor();
  capturing::TrackingSource tracking((*adapter)->GetScreenSources(), cursor, 640, 360);
  auto bmp = (*adapter)->CreateBitmap(64, 36);
  struct Step {
    Point pointer;
    Rect crop;     // 640x360 around the pointer, moved only past the dead zone, kept on the screen
    uint32_t rgb;  // the picture's middle
  };
  const Step steps[] = {
      {{100, 100}, Rect::Sized(0, 0, 640, 360), 0xFF0000},
      {{1800, 1000}, Rect::Sized(1280, 720, 640, 360), 0xFFFFFF},
      {{960, 540}, Rect::Sized(800, 450, 640, 360), 0xFFFFFF},
      {{500, 900}, Rect::Sized(340, 630, 640, 360), 0x0000FF},
  };
  for (const auto& st : steps) {
    XWarpPointer(c.Dpy(), None, c.Root(), 0, 0, 0, 0, st.pointer.X, st.pointer.Y);
    c.Sync();
    cursor->Update();
    tracking.Update();
    std::string at = fmt::format("at {},{}: ", st.pointer.X, st.pointer.Y);
    if (cursor->Position() != st.pointer)
      fail(at + fmt::format("the cursor is at {},{}", cursor->Position().X, cursor->Position().Y));
    if (tracking.Rect() != st.crop)
      fail(at + fmt::format("the source shows {},{} {}x{}", tracking.Rect().Min.X, tracking.Rect().Min.Y,
                            tracking.Rect().Dx(), tracking.Rect().Dy()));
    if (auto err = tracking.Capture(*bmp, bmp->Image().Bounds()); !err)
      fail(at + err.error().Text());
    else if (bmp->Image().At(32, 18) != x11test::Opaque(st.rgb))
      fail(at + "the picture is not the pointer's part of the screen");
  }
  if (cursor->Image() != nullptr) fail("a shape without XFixes");
  exitWith(failures);
}

// Without XFixes the cursor has no shape, but the pointer still moves the source that follows
// it. This server, with XFixes off, aborts as soon as one client leaves while others stay: the
// clients live in a child process that ends without closing them, and the server with the test.
TEST(X11CursorDeathTest, TrackingFollowsThePointerWithoutXFixes) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child is a fork: the server stays the parent's
  Xvfb x("1920x1080", {"-extension", "XFIXES"});
  EXPECT_EXIT(followWithoutXFixes(x.Name()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
