#include <gtest/gtest.h>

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
// source that follows the pointer still moves. (The same holds without XFixes, but this Xvfb
// aborts as soon as a client leaves while XFixes is off, so no test runs there.)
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

}  // namespace
