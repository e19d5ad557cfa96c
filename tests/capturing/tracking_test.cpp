#include "capturing/tracking.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace capturing {
namespace {

using core::Point;
using core::Rect;
using testsupport::FakeCursor;
using testsupport::FakeSource;

Rect R(int x0, int y0, int x1, int y1) { return Rect::FromCorners(x0, y0, x1, y1); }

struct Desk {
  std::shared_ptr<FakeCursor> cursor = std::make_shared<FakeCursor>();
  std::vector<std::shared_ptr<FakeSource>> screens;

  Desk(std::initializer_list<Rect> rects) {
    int i = 0;
    for (const Rect& r : rects) screens.push_back(std::make_shared<FakeSource>("01" + std::to_string(i++), "screen", r));
  }
  TrackingSource Source(int w, int h) {
    return TrackingSource({screens.begin(), screens.end()}, cursor, w, h);
  }
};

TEST(Tracking, DeadZoneFollowingAndClamping) {
  Desk desk{R(0, 0, 1920, 1080)};
  auto src = desk.Source(1280, 720);
  struct Step {
    Point pointer;
    Rect want;
    Point track;
  } steps[] = {
      {{960, 540}, R(0, 0, 1280, 720), {640, 360}},          // first update: follows to the zone's edge
      {{900, 500}, R(0, 0, 1280, 720), {640, 360}},          // within the dead zone: stays
      {{1900, 1060}, R(640, 360, 1920, 1080), {1280, 720}},  // pushed off the screen, moved back
      {{-50, -50}, R(0, 0, 1280, 720), {640, 360}},          // left of and above the screen
  };
  for (const auto& s : steps) {
    desk.cursor->MoveTo(s.pointer);
    src.Update();
    EXPECT_EQ(src.Rect().Min, s.want.Min) << fmt::format("{}", s.pointer);
    EXPECT_EQ(src.Rect().Max, s.want.Max) << fmt::format("{}", s.pointer);
    EXPECT_EQ(src.Track(), s.track) << fmt::format("{}", s.pointer);
  }
}

TEST(Tracking, SmallScreenClipsTheWindow) {
  Desk desk{R(0, 0, 1024, 768)};
  auto src = desk.Source(1280, 720);
  desk.cursor->MoveTo({512, 384});
  src.Update();
  Rect r = src.Rect();
  EXPECT_EQ(r.Dx(), 1024) << fmt::format("{}", r);
  EXPECT_EQ(r.Dy(), 720);
  EXPECT_TRUE(R(0, 0, 1024, 768).Intersect(r) == r) << "inside the screen";
}

TEST(Tracking, FollowsOntoAnotherScreen) {
  Desk desk{R(0, 0, 1920, 1080), R(1920, 0, 3840, 1080)};
  auto src = desk.Source(1280, 720);
  // A stream started with the pointer already on the second screen cuts its first window from
  // the first screen, then moves over.
  desk.cursor->MoveTo({2500, 500});
  src.Update();
  EXPECT_EQ(src.Rect(), R(640, 0, 1920, 720));
  src.Update();
  EXPECT_EQ(src.Rect(), R(1920, 0, 3200, 720));

  MemoryBitmap bm(1280, 720);
  ASSERT_TRUE(src.Capture(bm, R(0, 0, 1280, 720)));
  EXPECT_EQ(desk.screens[1]->LastCrop(), R(1920, 0, 3200, 720)) << "the followed screen captures the window";
  EXPECT_EQ(desk.screens[1]->Captures(), 1);
  EXPECT_EQ(desk.screens[0]->Captures(), 0);
}

TEST(Tracking, PointerInAGapStaysOnTheLastScreen) {
  // A tall screen beside a short one leaves a gap below the short one.
  Desk desk{R(0, 0, 1920, 1080), R(1920, 0, 3200, 720)};
  auto src = desk.Source(640, 360);
  desk.cursor->MoveTo({2000, 100});
  src.Update();
  src.Update();
  EXPECT_EQ(src.Rect(), R(1920, 0, 2560, 360));
  desk.cursor->MoveTo({2500, 900});  // below the second screen, on no screen
  src.Update();
  Rect r = src.Rect();
  EXPECT_EQ(r, R(2020, 360, 2660, 720)) << fmt::format("{}", r);
}

TEST(Tracking, WithoutScreensEveryCaptureFails) {
  Desk desk{};
  auto src = desk.Source(1280, 720);
  desk.cursor->MoveTo({10, 10});
  src.Update();
  EXPECT_TRUE(src.Rect().Empty());
  MemoryBitmap bm(16, 16);
  auto err = src.Capture(bm, R(0, 0, 16, 16));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "No screen");
  EXPECT_EQ(src.ID(), "tracking");
  EXPECT_EQ(src.Type(), capturing::SourceType::Tracking);
}

}  // namespace
}  // namespace capturing
