#include "capturing/timecode.h"

#include <gtest/gtest.h>

namespace capturing {
namespace {

using namespace std::chrono_literals;
using Clock = Timecode::Clock;

TEST(Timecode, StartsAtZeroAndCountsMilliseconds) {
  auto t0 = Clock::now();
  Timecode tc(t0);
  struct Step {
    Clock::duration at;
    int64_t want;
  } steps[] = {
      {0ns, 0},
      {999'999ns, 0},       // truncated, not rounded
      {1'000'000ns, 1},
      {1'500'000ns, 1},     // same millisecond, same value
      {40ms, 40},
      {1h + 7ms, 3'600'007},
  };
  for (const auto& s : steps) EXPECT_EQ(tc.GetTimeAt(t0 + s.at), s.want);
}

TEST(Timecode, NeverGoesBackwardsAndResumesFromTheLastValue) {
  auto t0 = Clock::now();
  Timecode tc(t0);
  EXPECT_EQ(tc.GetTimeAt(t0 + 100ms), 100);
  // An earlier instant (a clock that stepped back) holds the last value ...
  EXPECT_EQ(tc.GetTimeAt(t0 + 30ms), 100);
  // ... and time then goes on from there rather than jumping.
  EXPECT_EQ(tc.GetTimeAt(t0 + 40ms), 110);
  EXPECT_EQ(tc.GetTimeAt(t0 + 1030ms), 1100);
}

TEST(Timecode, RealClockIsSmallAtOnceAndMonotonic) {
  Timecode tc;
  int64_t first = tc.GetTime();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 50);
  int64_t prev = first;
  for (int i = 0; i < 1000; i++) {
    int64_t v = tc.GetTime();
    ASSERT_GE(v, prev);
    prev = v;
  }
}

}  // namespace
}  // namespace capturing
