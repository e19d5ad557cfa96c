#include "platform/sprite.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/fakes.h"
#include "support/jpeg.h"

namespace platform {
namespace {

using core::Color;
using core::Rect;
using testsupport::FakeAdapter;
using testsupport::FakeSource;

constexpr Color kBlack{0, 0, 0, 255};

std::shared_ptr<FakeSource> screen(int i, Rect r, Color c = {255, 0, 0, 255}) {
  auto s = std::make_shared<FakeSource>(fmt::format("01{:08x}", i), "screen", r, c);
  s->Screen(i + 1, i == 0);
  return s;
}

std::shared_ptr<FakeSource> window(int i, Rect r, Color c = {0, 255, 0, 255}) {
  return std::make_shared<FakeSource>(fmt::format("02{:08x}", i), "window", r, c);
}

struct Fixture {
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  Sprite sprite{adapter, 340, 200};
};

TEST(Sprite, OneScreen) {
  Fixture f;
  auto s = screen(0, Rect::Sized(0, 0, 1920, 1080));
  auto d = f.sprite.Draw({s});
  ASSERT_NE(d.Image, nullptr);
  EXPECT_EQ(d.Image->Bounds(), Rect::Sized(0, 0, 688, 408));
  ASSERT_EQ(d.Sources.size(), 1u);
  const auto& info = d.Sources[0];
  EXPECT_EQ(info.at("id"), "0100000000");
  EXPECT_EQ(info.at("name"), "0100000000 name");
  EXPECT_EQ(info.at("type"), "screen");
  EXPECT_EQ(info.at("bounds"), "0:0:1920:1080");
  EXPECT_EQ(info.at("sprite"), "2:6:340:191");
  EXPECT_EQ(info.at("number"), 1);
  EXPECT_EQ(info.at("main"), true);
  // The thumbnail is drawn; around it, and in the empty cells, opaque black.
  EXPECT_EQ(d.Image->At(2, 6), (Color{255, 0, 0, 255}));
  EXPECT_EQ(d.Image->At(341, 196), (Color{255, 0, 0, 255}));
  EXPECT_EQ(d.Image->At(1, 6), kBlack);
  EXPECT_EQ(d.Image->At(2, 5), kBlack);
  EXPECT_EQ(d.Image->At(342, 6), kBlack);
  EXPECT_EQ(d.Image->At(500, 300), kBlack);
  EXPECT_EQ(f.adapter->PreviewPasses(), 1);
  EXPECT_EQ(f.adapter->OpenPreviews(), 0);
}

TEST(Sprite, FourSourcesAndSmallWindowsCentred) {
  Fixture f;
  auto d = f.sprite.Draw({screen(0, Rect::Sized(0, 0, 1920, 1080)), window(1, Rect::Sized(0, 0, 800, 600)),
                          window(2, Rect::Sized(0, 0, 800, 600)), window(3, Rect::Sized(50, 50, 100, 50))});
  ASSERT_NE(d.Image, nullptr);
  EXPECT_EQ(d.Image->Bounds(), Rect::Sized(0, 0, 1032, 612));
  ASSERT_EQ(d.Sources.size(), 4u);
  // The fourth source sits in column 0, row 1: cell (0,204)-(344,408); a 100x50 window is
  // drawn at its own size in the middle of the 340x200 area.
  EXPECT_EQ(d.Sources[3].at("sprite"), "122:281:100:50");
  EXPECT_EQ(d.Sources[3].at("bounds"), "50:50:100:50");
  EXPECT_FALSE(d.Sources[3].contains("number")) << "windows carry no screen fields";
  EXPECT_FALSE(d.Sources[3].contains("main"));
  EXPECT_EQ(d.Sources[1].at("sprite"), "383:2:266:200") << "column 1 of row 0";
}

TEST(Sprite, GrowsButNeverShrinks) {
  Fixture f;
  std::vector<capturing::DisplaySourcePtr> ten;
  for (int i = 0; i < 10; i++) ten.push_back(window(i, Rect::Sized(0, 0, 340, 200), {0, 0, 255, 255}));
  auto d = f.sprite.Draw(ten);
  ASSERT_NE(d.Image, nullptr);
  EXPECT_EQ(d.Image->Bounds(), Rect::Sized(0, 0, 1376, 816));
  EXPECT_EQ(d.Sources[9].at("sprite"), "346:410:340:200") << "n = 4: column 1, row 2";
  int made = f.adapter->bitmaps_;

  auto two = f.sprite.Draw({window(0, Rect::Sized(0, 0, 340, 200)), window(1, Rect::Sized(0, 0, 340, 200))});
  ASSERT_NE(two.Image, nullptr);
  EXPECT_EQ(two.Image->Bounds(), Rect::Sized(0, 0, 1376, 816)) << "the large bitmap stays";
  EXPECT_EQ(f.adapter->bitmaps_, made);
  EXPECT_EQ(two.Sources[1].at("sprite"), "346:2:340:200") << "laid out with n = 2";
  EXPECT_EQ(two.Image->At(346 + 170, 410 + 100), kBlack) << "the rest is cleared";
  EXPECT_EQ(two.Image->At(1100, 700), kBlack);
}

TEST(Sprite, FailingPreviewKeepsTheOthersInTheirCells) {
  Fixture f;
  core::LogCapture log;
  auto bad = window(1, Rect::Sized(0, 0, 340, 200));
  bad->FailWith("Window is minimized");
  auto d = f.sprite.Draw({screen(0, Rect::Sized(0, 0, 340, 200)), bad, window(2, Rect::Sized(0, 0, 340, 200))});
  ASSERT_EQ(d.Sources.size(), 2u);
  EXPECT_EQ(d.Sources[0].at("id"), "0100000000");
  EXPECT_EQ(d.Sources[1].at("id"), "0200000002");
  EXPECT_EQ(d.Sources[1].at("sprite"), "2:206:340:200") << "cell of list position 2, not of success 1";
  EXPECT_TRUE(log.Contains("Capture: Window is minimized"));
  EXPECT_EQ(d.Image->At(344 + 170, 100), kBlack) << "the failed cell stays black";

  bad->FailWith("gone");
  auto all = f.sprite.Draw({bad});
  EXPECT_TRUE(all.Sources.empty());
  EXPECT_EQ(f.adapter->OpenPreviews(), 0) << "previews are closed however the pass ends";
}

TEST(Sprite, NoBitmapNoDrawing) {
  Fixture f;
  f.adapter->FailBitmaps(true);
  auto d = f.sprite.Draw({screen(0, Rect::Sized(0, 0, 100, 100))});
  EXPECT_EQ(d.Image, nullptr);
  EXPECT_TRUE(d.Sources.empty());
}

TEST(Sprite, JpegKeepsTheThumbnails) {
  Fixture f;
  auto d = f.sprite.Draw({screen(0, Rect::Sized(0, 0, 1920, 1080), {200, 40, 40, 255}),
                          window(1, Rect::Sized(0, 0, 640, 480), {30, 180, 60, 255})});
  auto jpeg = EncodeJPEG(*d.Image, 75);
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  ASSERT_GT(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  auto img = testsupport::DecodeJPEG(std::string(jpeg->begin(), jpeg->end()));
  ASSERT_EQ(img.Bounds(), Rect::Sized(0, 0, 688, 408));
  auto near = [](Color a, Color b) { return std::abs(a.R - b.R) < 12 && std::abs(a.G - b.G) < 12 && std::abs(a.B - b.B) < 12; };
  EXPECT_TRUE(near(img.At(172, 100), {200, 40, 40, 255}));
  EXPECT_TRUE(near(img.At(344 + 172, 102), {30, 180, 60, 255}));
  EXPECT_TRUE(near(img.At(172, 300), {0, 0, 0, 255}));
}

}  // namespace
}  // namespace platform
