#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "support/process.h"

// Pictures of which only a part changed: x264 is told which macroblocks stayed the same, and a
// decoder must still see every change.
namespace encoder {
namespace {

using core::Color;
using core::Rect;

// A light square walking over a flat desktop, to odd positions too; what changed each time is
// where it was and where it is.
TEST(PartialEncode, DecodedPicturesFollowEveryChange) {
  const int w = 320, h = 240, n = 24, side = 23;
  auto enc = NewEncoder({w, h, 25, 10, 1500}, false);
  ASSERT_TRUE(enc) << enc.error().Text();
  core::Image frame(core::PixelFormat::BGRA, Rect::Sized(0, 0, w, h));
  const Color desk{40, 90, 160, 255}, light{250, 250, 250, 255};
  core::Fill(frame, frame.Bounds(), desk, core::DrawOp::Src);
  std::string annexB;
  Rect square;
  for (int i = 0; i < n; i++) {
    capturing::Changes changed = capturing::Changes::Nothing();
    changed.Add(square);
    core::Fill(frame, square, desk, core::DrawOp::Src);
    square = Rect::Sized(9 + i * 11, 7 + i * 7, side, side);
    core::Fill(frame, square, light, core::DrawOp::Src);
    changed.Add(square);
    auto p = (*enc)->Encode(frame, i * 40, 1500, i == 0 ? capturing::Changes::Everything() : changed);
    ASSERT_TRUE(p) << p.error().Text();
    for (auto& u : p->Payload) {
      annexB.append("\0\0\0\1", 4);
      annexB.append(reinterpret_cast<const char*>(u.data()) + 4, u.size() - 4);
    }
  }
  testsupport::TempDir dir;
  std::string in = dir.Path() + "/partial.h264", out = dir.Path() + "/partial.rgb";
  std::ofstream(in, std::ios::binary).write(annexB.data(), std::streamsize(annexB.size()));
  auto r =
      testsupport::Run({"ffmpeg", "-v", "error", "-i", in, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", out},
                       std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string rgb = testsupport::ReadFile(out);
  const size_t frameBytes = size_t(w) * h * 3;
  ASSERT_GE(rgb.size(), frameBytes);
  ASSERT_EQ(rgb.size() % frameBytes, 0u);
  // The last picture out (x264 may hold the very last one back) is compared with its source.
  size_t frames = rgb.size() / frameBytes;
  int last = int(frames) - 1;
  Rect at = Rect::Sized(9 + last * 11, 7 + last * 7, side, side);
  auto px = [&](int x, int y, int c) {
    return int(uint8_t(rgb[size_t(last) * frameBytes + (size_t(y) * w + x) * 3 + c]));
  };
  for (int y = 0; y < h; y += 3) {
    for (int x = 0; x < w; x += 3) {
      // Away from the square's edges, where the coding blurs.
      Rect inner = at.Inset(3),
           outer = Rect::FromCorners(at.Min.X - 3, at.Min.Y - 3, at.Max.X + 3, at.Max.Y + 3);
      if (!inner.Contains({x, y}) && outer.Contains({x, y})) continue;
      Color want = inner.Contains({x, y}) ? light : desk;
      ASSERT_NEAR(px(x, y, 0), want.R, 24) << "picture " << last << " at " << x << "," << y;
      ASSERT_NEAR(px(x, y, 2), want.B, 24) << "picture " << last << " at " << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace encoder
