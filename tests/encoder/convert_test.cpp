/*
 * Checks ConvertI420, which writes into I420 planes held in vectors. Converting only the
 * rectangles listed in Changes, step after step, must leave the same planes as a fresh whole
 * conversion. Changes::Nothing must write nothing. A bitmap smaller than the planes must be
 * refused with an error.
 */
#include "encoder/convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace encoder {
namespace {

using capturing::Changes;
using core::Rect;

// I420 planes in vectors, odd sizes included.
struct Planes {
  int w, h;
  std::vector<uint8_t> y, u, v;
  // Chroma planes are half size rounded up, so 97x61 gives 49x31 chroma, that is 1519 bytes each.
  Planes(int w, int h) : w(w), h(h), y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
  I420Planes View() { return {y.data(), u.data(), v.data(), w, (w + 1) / 2, (w + 1) / 2, w, h}; }
  bool operator==(const Planes& o) const { return y == o.y && u == o.u && v == o.v; }
};

void scribble(core::Image& img, const Rect& r, std::mt19937& rng) {
  Rect c = r.Intersect(img.Bounds());
  for (int y = c.Min.Y; y < c.Max.Y; y++)
    for (int x = c.Min.X; x < c.Max.X; x++)
      img.Set(x, y, core::Color{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255});
}

// Converting only what changed, frame after frame, gives what a whole conversion of each frame
// gives: parts at odd coordinates and on the odd right and bottom edges included.
TEST(ConvertI420, ChangedPartsMatchWholeConversion) {
  for (auto format : {core::PixelFormat::BGRA, core::PixelFormat::RGBA}) {
    for (auto [w, h] : {std::pair{96, 64}, std::pair{97, 61}}) {
      // A fixed seed makes each format and size replay the same pixels and rectangles.
      std::mt19937 rng(7);
      core::Image frame(format, Rect::Sized(0, 0, w, h));
      scribble(frame, frame.Bounds(), rng);
      Planes partial(w, h);
      // The partial planes start from a whole conversion, so each later step only has to update
      // what changed.
      ASSERT_TRUE(ConvertI420(frame, Changes::Everything(), partial.View()));
      for (int step = 0; step < 40; step++) {
        Changes changed = Changes::Nothing();
        for (int n = 0; n < 1 + step % 3; n++) {
          // Any position, odd ones included, with sides of 1 to 9 pixels.
          int x = int(rng() % unsigned(w)), y = int(rng() % unsigned(h));
          Rect r = Rect::Sized(x, y, 1 + int(rng() % 9), 1 + int(rng() % 9));
          scribble(frame, r, rng);
          changed.Add(r);
        }
        ASSERT_TRUE(ConvertI420(frame, changed, partial.View()));
        Planes whole(w, h);
        ASSERT_TRUE(ConvertI420(frame, Changes::Everything(), whole.View()));
        ASSERT_TRUE(partial == whole) << w << "x" << h << " step " << step;
      }
      // Nothing changed: nothing is written.
      Planes untouched(w, h);
      ASSERT_TRUE(ConvertI420(frame, Changes::Nothing(), untouched.View()));
      // The vectors start zero-filled, so any written byte would make them differ.
      EXPECT_TRUE(untouched == Planes(w, h));
    }
  }
}

TEST(ConvertI420, RefusesABitmapSmallerThanThePlanes) {
  core::Image frame(core::PixelFormat::BGRA, Rect::Sized(0, 0, 32, 16));
  // Two rows taller than the 32x16 bitmap.
  Planes p(32, 18);
  auto st = ConvertI420(frame, Changes::Everything(), p.View());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bitmap smaller than frame");
}

}  // namespace
}  // namespace encoder
