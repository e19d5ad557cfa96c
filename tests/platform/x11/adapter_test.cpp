/*
 * Tests the X11 capture adapter against a virtual X server: listing screens and windows, capturing
 * and previewing them into adapter bitmaps, and the errors it reports. Each test starts its own
 * server and opens an adapter with open, which turns shared memory and compositing on unless a
 * case disables them. A separate Client connection creates windows and sets the root and window
 * properties the adapter reads. Results are checked through bitmap pixels, source IDs, rectangles
 * and captured log lines. Bitmaps are often cleared to marker first, so pixels still equal to it
 * show where a capture wrote nothing.
 */
#include "platform/x11/adapter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "capturing/fit_rect.h"
#include "capturing/memory_bitmap.h"
#include "core/log.h"
#include "support/x11.h"

namespace {

using core::Color;
using core::Point;
using core::Rect;
using x11test::Client;
using x11test::Eventually;
using x11test::Near;
using x11test::Opaque;
using x11test::Xvfb;

// Colours are 0xRRGGBB, turned into opaque Colors by Opaque.
constexpr uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF, yellow = 0xFFFF00;
// Its alpha of 4 differs from the 255 of every Opaque colour, so a pixel equal to marker was left
// alone.
constexpr Color marker{1, 2, 3, 4};

// Throws with the adapter's error text, so a test stops at once instead of using an empty result.
std::shared_ptr<capturing::Adapter> open(const Xvfb& x, bool shm = true, bool composite = true) {
  platform::x11::Options o;
  o.Display = x.Name();
  o.UseShm = shm;
  o.UseComposite = composite;
  auto a = platform::x11::NewAdapter({"agent", "https://link.example/"}, o);
  if (!a) throw std::runtime_error(a.error().Text());
  return *a;
}

std::vector<std::string> names(const std::vector<capturing::DisplaySourcePtr>& sources) {
  std::vector<std::string> out;
  for (auto& s : sources) out.push_back(s->Name());
  return out;
}

capturing::DisplaySourcePtr byName(const std::vector<capturing::DisplaySourcePtr>& sources,
                                   const std::string& n) {
  for (auto& s : sources)
    if (s->Name() == n) return s;
  return nullptr;
}

// The expected window ID is "02" followed by the XID as eight lowercase hex digits: XID 0x1200005
// gives "0201200005".
std::string windowID(Window w) {
  return fmt::format("02{:08x}", w);
}

// Where two images of one size first differ in colour (alpha aside), or nothing.
std::optional<Point> firstColourDifference(core::Image& a, core::Image& b) {
  const Rect r = a.Bounds();
  for (int y = r.Min.Y; y < r.Max.Y; y++) {
    const uint8_t *pa = a.PixAt(r.Min.X, y), *pb = b.PixAt(r.Min.X, y);
    // Only the first three bytes of each 4-byte BGRA pixel are compared. Rows come from PixAt, so
    // stride padding is skipped.
    for (int x = 0; x < r.Dx(); x++)
      if (std::memcmp(pa + 4 * x, pb + 4 * x, 3) != 0) return Point{r.Min.X + x, y};
  }
  return std::nullopt;
}

// Four quadrants over the whole 1920x1080 screen, in windows no one would list.
void paintQuadrants(Client& c) {
  // Each quadrant is 960x540, so screen (960,540) is the first pixel of the white quadrant.
  c.Paint(Rect::Sized(0, 0, 960, 540), red);
  c.Paint(Rect::Sized(960, 0, 960, 540), green);
  c.Paint(Rect::Sized(0, 540, 960, 540), blue);
  c.Paint(Rect::Sized(960, 540, 960, 540), white);
}

// No client list is set on the root, so the adapter lists the root's children. Expected to be
// dropped: the untitled window, the transient dialog, the window typed UTILITY first, the unmapped
// one and the Paint window, even though it is named. The window whose first type is NORMAL stays
// under its _NET_WM_NAME.
TEST(X11Listing, RootChildrenFiltered) {
  Xvfb x;
  auto adapter = open(x);
  Client c(x.Name());
  Window plain = c.Make(Rect::Sized(100, 120, 200, 150), red, "Plain");
  c.Make(Rect::Sized(50, 50, 80, 80), red);  // untitled
  Window dialog = c.Make(Rect::Sized(60, 60, 80, 80), red, "Owned dialog", false);
  XSetTransientForHint(c.Dpy(), dialog, plain);
  XMapWindow(c.Dpy(), dialog);
  Window palette = c.Make(Rect::Sized(70, 70, 80, 80), red, "Palette", false);
  c.SetAtoms(palette, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_NORMAL"});
  XMapWindow(c.Dpy(), palette);
  c.Make(Rect::Sized(80, 80, 80, 80), red, "Never mapped", false);
  Window tip = c.Paint(Rect::Sized(90, 90, 80, 80), red);
  XStoreName(c.Dpy(), tip, "Tooltip");
  Window mini = c.Make(Rect::Sized(400, 400, 300, 200), green, "Minimized");
  // _NET_WM_ICON holds width, height and width*height ARGB values per image: 16x16 opaque black,
  // then 32x32 opaque white, 1284 longs in all.
  c.SetLongs(mini, "_NET_WM_ICON", XA_CARDINAL, [] {
    std::vector<long> v{16, 16};
    v.resize(2 + 16 * 16, 0xFF000000);
    v.insert(v.end(), {32, 32});
    v.resize(v.size() + 32 * 32, 0xFFFFFFFF);
    return v;
  }());
  c.Iconify(mini);
  Window typed = c.Make(Rect::Sized(500, 10, 100, 50), blue, "fallback name");
  c.SetUtf8(typed, "_NET_WM_NAME", "Ünïcode ✓");
  c.SetAtoms(typed, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_UTILITY"});
  c.Sync();

  core::LogCapture log;
  auto sources = adapter->GetDisplaySources();
  // Screens first; windows topmost first.
  EXPECT_THAT(names(sources), ::testing::ElementsAre("screen", "Ünïcode ✓", "Minimized", "Plain"));
  ASSERT_EQ(sources.size(), 4u);

  auto screen = std::dynamic_pointer_cast<capturing::ScreenSource>(sources[0]);
  ASSERT_NE(screen, nullptr);
  Atom screenAtom = c.Intern("screen");
  // The screen ID is "01" followed by the hex value of the atom interned for the monitor's name.
  EXPECT_EQ(screen->ID(), fmt::format("01{:08x}", screenAtom));
  EXPECT_EQ(screen->Type(), capturing::SourceType::Screen);
  EXPECT_EQ(screen->Number(), 1);
  EXPECT_TRUE(screen->IsMainScreen()) << "the only monitor is the main one, marked primary or not";
  EXPECT_EQ(screen->Rect(), Rect::Sized(0, 0, 1920, 1080));

  EXPECT_EQ(sources[3]->ID(), windowID(plain));
  EXPECT_THAT(sources[3]->ID(), ::testing::MatchesRegex("^02[0-9a-f]{8}$"));
  EXPECT_EQ(sources[3]->Type(), capturing::SourceType::Window);
  EXPECT_EQ(sources[3]->Rect(), Rect::Sized(100, 120, 200, 150));
  EXPECT_EQ(sources[2]->ID(), windowID(mini));
  EXPECT_EQ(sources[2]->Rect(), Rect::Sized(0, 0, 32, 32)) << "a minimized window reports its largest icon";
  EXPECT_EQ(sources[1]->ID(), windowID(typed));

  // Each listed source logs its numeric XID or atom and its name.
  EXPECT_TRUE(log.Contains(fmt::format("Screen: {} -> screen", screenAtom)));
  EXPECT_TRUE(log.Contains(fmt::format("Window: {} -> Plain", plain)));
  EXPECT_TRUE(log.Contains(fmt::format("Window: {} -> Minimized", mini)));
}

// When the root carries _NET_CLIENT_LIST, only listed windows appear, in the list's order: Beta,
// Hidden, Alpha. This is the list minus the untitled window and the destroyed one, and the
// unlisted "Not managed" window never shows.
TEST(X11Listing, ClientListOfTheWindowManager) {
  Xvfb x;
  auto adapter = open(x);
  Client c(x.Name());
  Window alpha = c.Make(Rect::Sized(10, 10, 100, 100), red, "Alpha");
  Window beta = c.Make(Rect::Sized(20, 20, 100, 100), red, "Beta");
  Window untitled = c.Make(Rect::Sized(30, 30, 100, 100), red);
  c.Make(Rect::Sized(40, 40, 100, 100), red, "Not managed");
  Window hidden = c.Make(Rect::Sized(50, 50, 100, 100), red, "Hidden");
  c.Iconify(hidden, true);
  Window gone = c.Make(Rect::Sized(60, 60, 100, 100), red, "Gone");
  c.SetLongs(c.Root(), "_NET_CLIENT_LIST", XA_WINDOW,
             {long(beta), long(untitled), long(hidden), long(gone), long(alpha)});
  XDestroyWindow(c.Dpy(), gone);  // a client that vanished before the manager updated its list
  c.Sync();

  auto sources = adapter->GetDisplaySources();
  EXPECT_THAT(names(sources), ::testing::ElementsAre("screen", "Beta", "Hidden", "Alpha"));
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[1]->ID(), windowID(beta));
  EXPECT_EQ(sources[2]->Rect(), Rect::Sized(50, 50, 100, 100)) << "minimized without an icon keeps its place";
}

// Screens are cached across listings: the same object, logged once. Window sources are new objects
// each time, logged on each listing. GetScreenSources builds a new screen with the same ID and
// logs nothing.
TEST(X11Listing, ScreensCachedWindowsFresh) {
  Xvfb x;
  auto adapter = open(x);
  Client c(x.Name());
  Window w = c.Make(Rect::Sized(10, 10, 100, 100), red, "Win");

  core::LogCapture log;
  auto first = adapter->GetDisplaySources();
  auto second = adapter->GetDisplaySources();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0], second[0]) << "the same screen object";
  EXPECT_NE(first[1], second[1]) << "new window objects";
  auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Screen: "); }), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), fmt::format("Window: {} -> Win", w)), 2);

  auto fresh = adapter->GetScreenSources();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(std::static_pointer_cast<capturing::DisplaySource>(fresh[0]), first[0]);
  EXPECT_EQ(fresh[0]->ID(), first[0]->ID());
  EXPECT_EQ(log.Lines().size(), lines.size()) << "fresh screen listings are not logged";
}

// A display setting changes the screen's size: the next listing has the same screen at its new
// bounds, and captures of it go on.
TEST(X11Listing, ResizedScreenListedAgainWithItsNewBounds) {
  Xvfb x;
  Client c(x.Name());
  paintQuadrants(c);
  auto adapter = open(x);
  core::LogCapture log;
  auto before = adapter->GetDisplaySources();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0]->Rect(), Rect::Sized(0, 0, 1920, 1080));
  auto bmp = adapter->CreateBitmap(192, 108);
  ASSERT_TRUE(bmp);

  // FitRect keeps the screen's aspect, so a 16:9 screen fills the 192x108 bitmap. At 1280x720 the
  // scale is 1280/192, so bitmap (150,90) is screen (1000,600), past (960,540) and inside white.
  // At 960x540 the scale is 5, giving (750,450), inside red.
  struct Step {
    int w, h;
    Point probe;  // a pixel of the bitmap when the whole screen fills it unscaled-aspect
    uint32_t rgb;
  };
  const Step steps[] = {
      {1280, 720, {150, 90}, white},  // screen (1000,600)
      {960, 540, {150, 90}, red},     // screen (750,450): the red quadrant fills the screen
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(fmt::format("{}x{}", st.w, st.h));
    c.ShrinkScreen(st.w, st.h);
    auto now = adapter->GetDisplaySources();
    ASSERT_EQ(now.size(), 1u) << "the screen stays in the listing";
    EXPECT_EQ(now[0], before[0]) << "the same screen object, so a running share keeps it";
    EXPECT_EQ(now[0]->Rect(), Rect::Sized(0, 0, st.w, st.h));
    Rect all = bmp->Image().Bounds();
    ASSERT_TRUE(now[0]->Capture(*bmp, capturing::FitRect(now[0]->Rect(), all)));
    EXPECT_TRUE(Near(bmp->Image().At(st.probe.X, st.probe.Y), Opaque(st.rgb)));
  }
  auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Screen: "); }), 1)
      << "a screen that only changed its size is not listed as a new one";
}

// The primary is listed first as number 1, and desktop coordinates start at its top-left. LEFT's
// root origin (0,0) therefore becomes (-1920,0), and the window at root (100,100) becomes
// (-1820,100).
TEST(X11Listing, TwoMonitorsPrimaryOnTheRight) {
  Xvfb x("3840x1080");
  Client c(x.Name());
  c.SetMonitor("LEFT", false, Rect::Sized(0, 0, 1920, 1080), true);  // takes over the server's one output
  c.SetMonitor("RIGHT", true, Rect::Sized(1920, 0, 1920, 1080));
  c.Paint(Rect::Sized(0, 0, 1920, 1080), red);
  c.Paint(Rect::Sized(1920, 0, 1920, 1080), green);
  Window w = c.Make(Rect::Sized(100, 100, 50, 40), blue, "On the left");
  // Root (1930,20) lies 10 pixels into RIGHT, so the cursor check at the end expects (10,20) in
  // shifted coordinates.
  XWarpPointer(c.Dpy(), None, c.Root(), 0, 0, 0, 0, 1930, 20);
  c.Sync();

  auto adapter = open(x);
  auto sources = adapter->GetDisplaySources();
  ASSERT_EQ(sources.size(), 3u);
  auto primary = std::dynamic_pointer_cast<capturing::ScreenSource>(sources[0]);
  auto second = std::dynamic_pointer_cast<capturing::ScreenSource>(sources[1]);
  ASSERT_TRUE(primary && second);
  EXPECT_EQ(primary->Name(), "RIGHT");
  EXPECT_EQ(primary->Number(), 1);
  EXPECT_TRUE(primary->IsMainScreen());
  EXPECT_EQ(primary->ID(), fmt::format("01{:08x}", c.Intern("RIGHT")));
  EXPECT_EQ(primary->Rect(), Rect::Sized(0, 0, 1920, 1080)) << "desktop coordinates start at the primary";
  EXPECT_EQ(second->Name(), "LEFT");
  EXPECT_EQ(second->Number(), 2);
  EXPECT_FALSE(second->IsMainScreen());
  EXPECT_EQ(second->Rect(), Rect::Sized(-1920, 0, 1920, 1080));
  EXPECT_EQ(sources[2]->Rect(), Rect::Sized(-1820, 100, 50, 40)) << "windows too";
  // Update must keep the shifted bounds.
  second->Update();
  EXPECT_EQ(second->Rect(), Rect::Sized(-1920, 0, 1920, 1080));

  auto bmp = adapter->CreateBitmap(192, 108);
  ASSERT_TRUE(bmp);
  Rect all = bmp->Image().Bounds();
  ASSERT_TRUE(primary->Capture(*bmp, all));
  EXPECT_EQ(bmp->Image().At(96, 54), Opaque(green));
  // A crop on the other monitor comes from that monitor.
  ASSERT_TRUE(primary->CaptureScreen(*bmp, all, second->Rect()));
  EXPECT_EQ(bmp->Image().At(96, 54), Opaque(red));
  // Straddling both: the left half from LEFT, the right half from RIGHT.
  ASSERT_TRUE(primary->CaptureScreen(*bmp, all, Rect::Sized(-960, 0, 1920, 1080)));
  EXPECT_EQ(bmp->Image().At(20, 54), Opaque(red));
  EXPECT_EQ(bmp->Image().At(170, 54), Opaque(green));

  auto cursor = adapter->CreateCursor();
  EXPECT_EQ(cursor->Position(), (Point{10, 20}));
  (void)w;
}

// While outputs change, a monitor may reach past the root for a while. Such a screen is
// listed, updated and captured as the part of it the root holds: its picture goes on.
TEST(X11Listing, MonitorReachingPastTheRootIsClipped) {
  Xvfb x("1280x720");
  Client c(x.Name());
  c.Paint(Rect::Sized(0, 0, 640, 720), red);
  c.Paint(Rect::Sized(640, 0, 640, 720), green);
  c.SetMonitor("LEFT", true, Rect::Sized(0, 0, 640, 720), true);
  c.SetMonitor("RIGHT", false, Rect::Sized(640, 0, 640, 720));
  auto adapter = open(x);
  auto right =
      std::dynamic_pointer_cast<capturing::ScreenSource>(byName(adapter->GetDisplaySources(), "RIGHT"));
  ASSERT_NE(right, nullptr);
  ASSERT_EQ(right->Rect(), Rect::Sized(640, 0, 640, 720));
  auto bmp = adapter->CreateBitmap(64, 72);
  ASSERT_TRUE(bmp);
  Rect all = bmp->Image().Bounds();

  const Rect clipped = Rect::Sized(640, 0, 640, 720);
  const Rect past[] = {
      Rect::Sized(640, 0, 960, 720),    // past the right edge
      Rect::Sized(640, 0, 640, 900),    // past the bottom
      Rect::Sized(640, 0, 1280, 1440),  // past both
  };
  // Each rectangle starts at root x 640 and, clipped to the 1280x720 root, leaves the same 640x720
  // area. The bounds, the green corners of both capture paths, and the clipped rect in fresh
  // listings therefore stay the same.
  for (const Rect& r : past) {
    SCOPED_TRACE(fmt::format("{}x{}", r.Dx(), r.Dy()));
    c.SetMonitor("RIGHT", false, r);
    right->Update();  // as a running share does every frame
    EXPECT_EQ(right->Rect(), clipped);
    // Clearing to marker first shows that the probed pixels were written by this capture.
    bmp->Clear(marker);
    ASSERT_TRUE(right->Capture(*bmp, all));
    EXPECT_EQ(bmp->Image().At(5, 5), Opaque(green));
    EXPECT_EQ(bmp->Image().At(58, 66), Opaque(green));
    bmp->Clear(marker);
    auto changes = right->CaptureChanges(*bmp, all, capturing::Changes::Everything());
    ASSERT_TRUE(changes) << changes.error().Text();
    EXPECT_EQ(bmp->Image().At(58, 66), Opaque(green));

    // A new listing reports the clipped bounds, on the same screen object.
    auto again = byName(adapter->GetDisplaySources(), "RIGHT");
    EXPECT_EQ(again, right);
    EXPECT_EQ(again->Rect(), clipped);
    auto fresh = adapter->GetScreenSources();
    // LEFT is primary and listed first, so RIGHT is fresh[1].
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[1]->Rect(), clipped);
  }
}

// A bitmap size, the rectangle the screen is scaled into, and expected pixels; marker entries must
// stay untouched.
struct CaptureCase {
  const char* name;
  int width, height;
  Rect rect;
  std::vector<std::pair<Point, Color>> want;
};

TEST(X11Capture, ScreenPatternScaledIntoRectangle) {
  Xvfb x;
  Client c(x.Name());
  paintQuadrants(c);
  // In the first case the screen is halved into (20,30,960,540): the red centre (480,270) lands at
  // (260,165), and the last pixel is (979,569). In the clipped case, bitmap (370,210) is
  // rect-relative (470,260), which is screen (940,520), red; (799,399) is screen (1798,898),
  // white.
  const CaptureCase cases[] = {
      {"scaled, margins untouched",
       1000,
       600,
       Rect::Sized(20, 30, 960, 540),
       {{{260, 165}, Opaque(red)},
        {{740, 165}, Opaque(green)},
        {{260, 435}, Opaque(blue)},
        {{740, 435}, Opaque(white)},
        {{20, 30}, Opaque(red)},
        {{979, 569}, Opaque(white)},
        {{19, 30}, marker},
        {{20, 29}, marker},
        {{980, 300}, marker},
        {{500, 570}, marker}}},
      {"unscaled, the whole bitmap",
       1920,
       1080,
       Rect::Sized(0, 0, 1920, 1080),
       {{{0, 0}, Opaque(red)},
        {{959, 539}, Opaque(red)},
        {{960, 0}, Opaque(green)},
        {{0, 540}, Opaque(blue)},
        {{960, 540}, Opaque(white)},
        {{1919, 1079}, Opaque(white)}}},
      {"unscaled, offset",
       2000,
       1100,
       Rect::Sized(40, 10, 1920, 1080),
       {{{40, 10}, Opaque(red)}, {{1959, 1089}, Opaque(white)}, {{39, 10}, marker}, {{1960, 1089}, marker}}},
      {"clipped by the bitmap",
       800,
       400,
       Rect::Sized(-100, -50, 960, 540),
       {{{0, 0}, Opaque(red)},
        {{370, 210}, Opaque(red)},
        {{799, 399}, Opaque(white)},
        {{300, 399}, Opaque(blue)}}},
  };
  // Each case runs with and without shared memory, each through a new adapter on the same server.
  for (bool shm : {true, false}) {
    auto adapter = open(x, shm);
    auto screen = adapter->GetScreenSources().at(0);
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{} shm={}", tc.name, shm));
      auto bmp = adapter->CreateBitmap(tc.width, tc.height);
      ASSERT_TRUE(bmp);
      bmp->Clear(marker);
      ASSERT_TRUE(screen->Capture(*bmp, tc.rect));
      for (auto& [p, want] : tc.want) EXPECT_EQ(bmp->Image().At(p.X, p.Y), want) << fmt::format("at {}", p);
      // A bitmap whose alpha nobody reads (a stream's frame) gets the very same colours.
      auto colourOnly = adapter->CreateBitmap(tc.width, tc.height);
      ASSERT_TRUE(colourOnly);
      colourOnly->IgnoreAlpha();
      colourOnly->Clear(marker);
      ASSERT_TRUE(screen->Capture(*colourOnly, tc.rect));
      // A bitmap with IgnoreAlpha must produce exactly the same colour bytes as the normal bitmap.
      EXPECT_EQ(firstColourDifference(bmp->Image(), colourOnly->Image()), std::nullopt);
    }
  }
}

// A window capture shows the screen inside the window's rectangle: of 240x160 at (1800,1000), only
// 120x80 lies on the 1920x1080 screen, and the rest is black.
TEST(X11Capture, WindowAsTheScreenShowsItClippedToTheScreen) {
  Xvfb x;
  auto adapter = open(x);
  Client c(x.Name());
  Window win = c.Make(Rect::Sized(1800, 1000, 240, 160), red, "Off the edge");
  auto w = byName(adapter->GetDisplaySources(), "Off the edge");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Rect(), Rect::Sized(1800, 1000, 240, 160));
  auto bmp = adapter->CreateBitmap(240, 160);
  bmp->Clear(marker);
  ASSERT_TRUE(w->Capture(*bmp, bmp->Image().Bounds()));
  EXPECT_EQ(bmp->Image().At(0, 0), Opaque(red));
  EXPECT_EQ(bmp->Image().At(119, 79), Opaque(red));
  EXPECT_EQ(bmp->Image().At(120, 0), Opaque(0)) << "beyond the screen is black";
  EXPECT_EQ(bmp->Image().At(0, 80), Opaque(0));

  // Moved entirely off the screen: a black picture, not a failure.
  XMoveWindow(c.Dpy(), win, 3000, 2000);
  c.Sync();
  // Update refreshes the source, so the new position is reported before the capture.
  w->Update();
  EXPECT_EQ(w->Rect(), Rect::Sized(3000, 2000, 240, 160));
  bmp->Clear(marker);
  ASSERT_TRUE(w->Capture(*bmp, bmp->Image().Bounds()));
  EXPECT_EQ(bmp->Image().At(5, 5), Opaque(0));

  // Closed: the capture says the window is gone, so that the share ends.
  XDestroyWindow(c.Dpy(), win);
  c.Sync();
  w->Update();
  // After the window is destroyed and Update runs, the capture fails with kind Closed.
  auto gone = w->Capture(*bmp, bmp->Image().Bounds());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "Window is gone");
  EXPECT_EQ(gone.error().Kind(), core::ErrorKind::Closed);
}

TEST(X11Preview, CoveredWindowShowsItself) {
  Xvfb x;
  struct {
    bool composite;
    uint32_t preview;
  } cases[] = {{true, blue}, {false, yellow}};
  // With compositing the preview shows the covered window's own blue. Without it, the preview
  // shows the yellow Paint window that lies on top. A capture shows yellow either way.
  for (auto tc : cases) {
    SCOPED_TRACE(fmt::format("composite={}", tc.composite));
    auto adapter = open(x, true, tc.composite);
    Client c(x.Name());
    c.Make(Rect::Sized(200, 200, 400, 300), blue, "Covered");
    c.Paint(Rect::Sized(100, 100, 800, 600), yellow);
    auto w = byName(adapter->GetDisplaySources(), "Covered");
    ASSERT_TRUE(w);
    auto bmp = adapter->CreateBitmap(344, 204);
    // The window is fitted inside a 2-pixel border of the 344x204 bitmap, and the marker check at
    // r.Min.X-1 shows nothing was drawn outside it.
    Rect r = capturing::FitRect(w->Rect(), Rect::Sized(2, 2, 340, 200));
    auto centre = [&] { return bmp->Image().At(r.Min.X + r.Dx() / 2, r.Min.Y + r.Dy() / 2); };
    EXPECT_TRUE(Eventually([&] {
      bmp->Clear(marker);
      return w->Preview(*bmp, r) && Near(centre(), Opaque(tc.preview));
    }));
    EXPECT_TRUE(Near(centre(), Opaque(tc.preview)));
    EXPECT_EQ(bmp->Image().At(r.Min.X - 1, r.Min.Y), marker);
    // Streaming shows what the screen shows.
    bmp->Clear(marker);
    ASSERT_TRUE(w->Capture(*bmp, r));
    EXPECT_TRUE(Near(bmp->Image().At(r.Min.X + 5, r.Min.Y + 5), Opaque(yellow)));
  }
}

// Redirected windows make the server copy every drawing of every window to the screen, which a
// stream's screen capture pays for at every frame. A stream's capture ends the redirection, so
// previews of covered windows show the screen meanwhile; once captures have rested, previews
// redirect again and show the windows' own pixels. Previews alone never end it.
TEST(X11Preview, StreamCapturesPauseRedirection) {
  Xvfb x;
  enum Step { CaptureScreen, CaptureWindow, PreviewScreen };
  // CaptureRest is how long captures must rest before previews redirect again: one hour keeps the
  // pause for the whole test, and zero ends it at once.
  const struct {
    const char* name;
    Step step;
    std::chrono::milliseconds rest;
    uint32_t preview;  // what the covered window's preview shows afterwards
  } cases[] = {
      {"screen captured, stream running", CaptureScreen, std::chrono::hours(1), yellow},
      {"window captured, stream running", CaptureWindow, std::chrono::hours(1), yellow},
      {"screen captured, stream rested", CaptureScreen, std::chrono::milliseconds(0), blue},
      {"screen previewed only", PreviewScreen, std::chrono::hours(1), blue},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::x11::Options o;
    o.Display = x.Name();
    o.CaptureRest = tc.rest;
    auto adapter = platform::x11::NewAdapter({"agent"}, o);
    ASSERT_TRUE(adapter);
    Client c(x.Name());
    c.Make(Rect::Sized(200, 200, 400, 300), blue, "Covered");
    c.Paint(Rect::Sized(100, 100, 800, 600), yellow);
    auto sources = (*adapter)->GetDisplaySources();
    auto w = byName(sources, "Covered");
    ASSERT_TRUE(w);
    auto bmp = (*adapter)->CreateBitmap(344, 204);
    auto frame = (*adapter)->CreateBitmap(640, 360);
    Rect r = capturing::FitRect(w->Rect(), Rect::Sized(2, 2, 340, 200));
    auto preview = [&] {
      bmp->Clear(marker);
      EXPECT_TRUE(w->Preview(*bmp, r));
      return bmp->Image().At(r.Min.X + r.Dx() / 2, r.Min.Y + r.Dy() / 2);
    };
    ASSERT_TRUE(Eventually([&] { return Near(preview(), Opaque(blue)); })) << "redirected from the start";

    switch (tc.step) {
      case CaptureScreen:
        ASSERT_TRUE(sources.at(0)->Capture(*frame, frame->Image().Bounds()));
        break;
      case CaptureWindow:
        ASSERT_TRUE(w->Capture(*frame, frame->Image().Bounds()));
        break;
      case PreviewScreen:
        ASSERT_TRUE(sources.at(0)->Preview(*frame, frame->Image().Bounds()));
        break;
    }
    // The two yellow previews in a row show that the first preview did not resume redirection.
    if (tc.preview == yellow) {
      EXPECT_TRUE(Near(preview(), Opaque(yellow)));
      EXPECT_TRUE(Near(preview(), Opaque(yellow))) << "a preview does not end the stream's pause";
    } else {
      EXPECT_TRUE(Eventually([&] { return Near(preview(), Opaque(blue)); }));
    }
  }
}

// The icon's left 16 columns are opaque red and its right 16 are blue with alpha 0x80. On black
// this blends to blue 128, the Color{0,0,128,255} expected below.
TEST(X11Preview, MinimizedShowsIconAndCapturesNothing) {
  Xvfb x;
  auto adapter = open(x);
  Client c(x.Name());
  Window mini = c.Make(Rect::Sized(300, 300, 200, 100), green, "Mini");
  std::vector<long> icon{32, 32};
  for (int y = 0; y < 32; y++)
    for (int i = 0; i < 32; i++) icon.push_back(i < 16 ? long(0xFFFF0000) : long(0x800000FF));
  c.SetLongs(mini, "_NET_WM_ICON", XA_CARDINAL, icon);
  c.Iconify(mini);
  Window bare = c.Make(Rect::Sized(50, 60, 70, 80), green, "No icon");
  c.Iconify(bare);

  auto sources = adapter->GetDisplaySources();
  auto w = byName(sources, "Mini");
  auto noIcon = byName(sources, "No icon");
  ASSERT_TRUE(w && noIcon);
  ASSERT_EQ(w->Rect(), Rect::Sized(0, 0, 32, 32));
  auto bmp = adapter->CreateBitmap(100, 100);
  bmp->Clear(marker);
  // At scale 2, bitmap x 12 is icon x 1, red, and x 70 is icon x 30, blue; x 9 lies outside the
  // rectangle.
  ASSERT_TRUE(w->Preview(*bmp, Rect::Sized(10, 10, 64, 64)));  // stretched 2x
  EXPECT_TRUE(Near(bmp->Image().At(12, 40), Opaque(red)));
  EXPECT_TRUE(Near(bmp->Image().At(70, 40), Color{0, 0, 128, 255})) << "half-transparent blue on black";
  EXPECT_EQ(bmp->Image().At(9, 40), marker);

  bmp->Clear(marker);
  ASSERT_TRUE(w->Capture(*bmp, Rect::Sized(0, 0, 100, 100)));
  EXPECT_EQ(bmp->Image().At(50, 50), marker) << "streaming a minimized window draws nothing";

  EXPECT_EQ(noIcon->Rect(), Rect::Sized(50, 60, 70, 80));
  ASSERT_TRUE(noIcon->Preview(*bmp, Rect::Sized(0, 0, 70, 80)));
  // A minimized window without an icon previews as black, at its own rect.
  EXPECT_EQ(bmp->Image().At(35, 40), Opaque(0)) << "black, not another window's pixels";

  // After restore, Update reports the window's real rect again, and Eventually waits for its
  // pixels to reach the screen.
  c.Restore(mini);
  w->Update();
  EXPECT_EQ(w->Rect(), Rect::Sized(300, 300, 200, 100));
  EXPECT_TRUE(Eventually([&] {
    bmp->Clear(marker);
    return w->Capture(*bmp, Rect::Sized(0, 0, 100, 50)) && bmp->Image().At(50, 25) == Opaque(green);
  }));
}

TEST(X11Source, ActivateRaisesAndRestores) {
  Xvfb x;
  auto adapter = open(x);
  Client c(x.Name());
  Window under = c.Make(Rect::Sized(100, 100, 300, 300), red, "Under");
  Window over = c.Make(Rect::Sized(150, 150, 300, 300), blue, "Over");
  Window mini = c.Make(Rect::Sized(500, 500, 100, 100), green, "Mini");
  c.Iconify(mini);
  auto sources = adapter->GetDisplaySources();
  // XQueryTree lists children from bottom to top, so a larger index means higher in the stack;
  // true when Under is above Over.
  auto topmost = [&] {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(c.Dpy(), c.Root(), &root, &parent, &children, &n);
    std::vector<Window> v(children, children + n);
    XFree(children);
    auto pos = [&](Window w) { return std::find(v.begin(), v.end(), w) - v.begin(); };
    return pos(under) > pos(over);
  };
  ASSERT_FALSE(topmost());
  byName(sources, "Under")->Activate();
  EXPECT_TRUE(Eventually(topmost));
  byName(sources, "Mini")->Activate();
  EXPECT_TRUE(Eventually([&] {
    XWindowAttributes a{};
    XGetWindowAttributes(c.Dpy(), mini, &a);
    return a.map_state == IsViewable;
  }));
}

TEST(X11Bitmap, PixelsAndErrors) {
  Xvfb x;
  for (bool shm : {true, false}) {
    SCOPED_TRACE(fmt::format("shm={}", shm));
    auto adapter = open(x, shm);
    core::LogCapture log;
    auto bmp = adapter->CreateBitmap(4, 4);
    ASSERT_TRUE(bmp);
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith("Bitmap: 4x4 -> ")));
    core::Image& img = bmp->Image();
    EXPECT_EQ(img.Bounds(), Rect::Sized(0, 0, 4, 4));
    EXPECT_EQ(img.Format(), core::PixelFormat::BGRA);
    EXPECT_EQ(img.Stride(), 16);
    bmp->Clear(Color{255, 255, 255, 255});
    bmp->ClearRect(Color{0, 0, 0, 255}, Rect::Sized(1, 1, 2, 2));
    int black = 0;
    // Steps 4 bytes over 64 bytes, visiting all 16 pixels of the 4x4 bitmap once. Only the 2x2
    // square should be black.
    for (int i = 0; i < 64; i += 4) {
      const uint8_t* p = img.Pixels() + i;
      bool isBlack = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
      black += isBlack;
      if (!isBlack) {
        EXPECT_TRUE(p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255);
      }
    }
    EXPECT_EQ(black, 4);
    bmp->Dispose();
    EXPECT_TRUE(log.Contains("Bitmap dispose"));

    // Zero, negative and overflowing sizes all yield null instead of a bitmap.
    EXPECT_EQ(adapter->CreateBitmap(0, 10), nullptr);
    EXPECT_EQ(adapter->CreateBitmap(10, -1), nullptr);
    EXPECT_EQ(adapter->CreateBitmap(1 << 30, 1 << 30), nullptr);
  }

  auto adapter = open(x);
  Client c(x.Name());
  c.Make(Rect::Sized(10, 10, 50, 50), red, "Win");
  auto sources = adapter->GetDisplaySources();
  auto screen = std::dynamic_pointer_cast<capturing::ScreenSource>(sources.at(0));
  // A MemoryBitmap not made by this adapter is refused with "Incompatible bitmap" by capture,
  // preview and CaptureScreen of every source.
  capturing::MemoryBitmap foreign(10, 10);
  Rect r = Rect::Sized(0, 0, 10, 10);
  for (auto& s : sources) {
    EXPECT_EQ(s->Capture(foreign, r).error().Text(), "Incompatible bitmap");
    EXPECT_EQ(s->Preview(foreign, r).error().Text(), "Incompatible bitmap");
  }
  EXPECT_EQ(screen->CaptureScreen(foreign, r, r).error().Text(), "Incompatible bitmap");
  auto bmp = adapter->CreateBitmap(10, 10);
  // An empty crop rectangle is refused with "Screen is not captured".
  EXPECT_EQ(screen->CaptureScreen(*bmp, r, Rect{}).error().Text(), "Screen is not captured");
}

TEST(X11Adapter, DisplayErrorsAndLink) {
  auto missing = platform::x11::NewAdapter({"agent"}, x11test::On(":64999"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Cannot open display \":64999\"");

  // DISPLAY is restored straight after each NewAdapter call, before any ASSERT can end the test.
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  auto unset = platform::x11::NewAdapter({"agent"});
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Text(), "DISPLAY is not set");

  Xvfb x;
  setenv("DISPLAY", x.Name().c_str(), 1);
  auto fromEnv = platform::x11::NewAdapter({"agent", "https://a.example/x"});
  if (saved)
    setenv("DISPLAY", keep.c_str(), 1);
  else
    unsetenv("DISPLAY");
  ASSERT_TRUE(fromEnv);
  // The second item of the first argument becomes the link, and without it GetLink is empty.
  EXPECT_EQ((*fromEnv)->GetLink(), "https://a.example/x");
  EXPECT_EQ(open(x)->GetLink(), "https://link.example/");
  auto noLink = platform::x11::NewAdapter({"agent"}, x11test::On(x.Name()));
  EXPECT_EQ((*noLink)->GetLink(), "");
  bool ran = false;
  (*noLink)->Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The stream task captures a screen while the control task lists and previews the same one.
TEST(X11Adapter, TwoTasksShareSources) {
  Xvfb x;
  auto adapter = open(x);
  Client c(x.Name());
  paintQuadrants(c);
  c.Make(Rect::Sized(100, 100, 300, 200), yellow, "Win");
  auto sources = adapter->GetDisplaySources();
  auto screen = sources.at(0);
  std::atomic<int> failures{0};
  // The stream thread updates and captures 40 frames while this thread lists and previews 10
  // times. Every failed call adds to failures, and join finishes before the count is read.
  std::jthread stream([&] {
    auto bmp = adapter->CreateBitmap(1280, 720);
    for (int i = 0; i < 40; i++) {
      screen->Update();
      if (!screen->Capture(*bmp, bmp->Image().Bounds())) failures++;
    }
  });
  auto sprite = adapter->CreateBitmap(688, 408);
  for (int i = 0; i < 10; i++) {
    for (auto& s : adapter->GetDisplaySources()) {
      if (!s->Preview(*sprite, capturing::FitRect(s->Rect(), Rect::Sized(2, 2, 340, 200)))) failures++;
      (void)s->Rect();
    }
  }
  stream.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
