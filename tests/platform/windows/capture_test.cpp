#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capturing/memory_bitmap.h"
#include "platform/windows/adapter.h"
#include "platform/windows/bitmap.h"
#include "platform/windows/sources.h"
#include "win.h"

namespace {

using namespace std::chrono_literals;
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

// A window closed during a share: both ways of capturing it say its source is gone (the kind
// that ends the share rather than publishing empty pictures) and draw nothing.
TEST(WindowsCapture, ClosedWindowIsGone) {
  Window w({.title = "t:closing", .rect = Rect::Sized(100, 100, 120, 120), .rgb = red});
  auto s = source(w, std::make_shared<CapBitmap>());
  Rect all = Rect::Sized(0, 0, 32, 32);
  auto dest = markedBitmap(32, 32);
  ASSERT_TRUE(s->Capture(*dest, all));
  w.Destroy();
  s->Update();
  dest->Clear(marker);
  core::Status plain = s->Capture(*dest, all);
  auto changes = s->CaptureChanges(*dest, all, capturing::Changes::Everything());
  for (const core::Error* e : {plain ? nullptr : &plain.error(), changes ? nullptr : &changes.error()}) {
    ASSERT_NE(e, nullptr) << "a capture of a closed window succeeded";
    EXPECT_EQ(e->Text(), "Window is gone");
    EXPECT_EQ(e->Kind(), core::ErrorKind::Closed);
  }
  EXPECT_TRUE(filled(*dest, Rect{}, 0)) << "nothing drawn";
}

// A window on a thread of its own, which handles its messages until told to fall silent and
// again once let go.
class ThreadWindow {
 public:
  explicit ThreadWindow(const wintest::WindowParams& p) {
    std::promise<HWND> made;
    thread_ = std::thread([&, p] {
      Window w(p);
      made.set_value(w.Handle());
      for (;;) {
        HANDLE wake[] = {quit_, silence_};
        DWORD r = MsgWaitForMultipleObjects(2, wake, FALSE, INFINITE, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) return;
        if (r == WAIT_OBJECT_0 + 1) {
          ResetEvent(silence_);
          SetEvent(silent_);
          WaitForSingleObject(letGo_, INFINITE);  // handles no message meanwhile
          ResetEvent(letGo_);
        }
        wintest::Pump();
      }
    });
    h_ = made.get_future().get();
  }
  ~ThreadWindow() {
    SetEvent(letGo_);
    SetEvent(quit_);
    thread_.join();
    for (HANDLE e : {quit_, silence_, silent_, letGo_}) CloseHandle(e);
  }
  HWND Handle() const { return h_; }
  // Returns once the thread has stopped handling messages.
  void Silence() {
    SetEvent(silence_);
    WaitForSingleObject(silent_, INFINITE);
    ResetEvent(silent_);
  }
  void LetGo() { SetEvent(letGo_); }

 private:
  HANDLE quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE silence_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE silent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE letGo_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
  HWND h_ = nullptr;
};

// A window whose thread has stopped handling messages (busy, or waiting on something) cannot
// paint itself for a thumbnail. Its preview does not wait for it: it shows what the screen
// shows at the window's place, here the window that covers it. Before and after, the window
// paints its own thumbnail.
TEST(WindowsCapture, SilentWindowPreviewShowsTheScreen) {
  ThreadWindow w({.title = "t:silent", .rect = Rect::Sized(100, 100, 200, 200), .rgb = green});
  Window cover({.title = "t:cover", .rect = Rect::Sized(50, 50, 300, 300), .rgb = blue});
  auto screen = platform::windows::NewAdapter({"agent.exe"})->GetScreenSources().at(0);
  auto probe = markedBitmap(16, 16);
  Rect all16 = Rect::Sized(0, 0, 16, 16);
  ASSERT_TRUE(wintest::Eventually([&] {
    return screen->CaptureScreen(*probe, all16, Rect::Sized(150, 150, 100, 100)) &&
           filled(*probe, all16, blue);
  })) << "the cover never reached the screen";

  auto s = std::make_shared<WindowSource>(w.Handle(), "t:silent", std::make_shared<CapBitmap>(), 50ms);
  s->Update();
  ASSERT_EQ(s->Rect(), Rect::Sized(100, 100, 200, 200));
  auto dest = markedBitmap(64, 64);
  Rect into = Rect::Sized(8, 8, 48, 48);
  // Off the test's thread, so that a preview stuck in the window's painting fails the test
  // instead of holding it.
  auto preview = [&](uint32_t want, const char* when) {
    dest->Clear(marker);
    auto done = std::async(std::launch::async, [&] { return s->Preview(*dest, into); });
    if (done.wait_for(20s) != std::future_status::ready) {
      w.LetGo();  // lets the stuck preview end
      return ::testing::AssertionFailure() << when << ": the preview waited for the window";
    }
    if (auto st = done.get(); !st) return ::testing::AssertionFailure() << when << ": " << st.error().Text();
    return filled(*dest, into, want) << " " << when;
  };
  EXPECT_TRUE(preview(green, "answering"));
  w.Silence();
  EXPECT_TRUE(preview(blue, "silent"));
  w.LetGo();
  EXPECT_TRUE(preview(green, "answering again"));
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
