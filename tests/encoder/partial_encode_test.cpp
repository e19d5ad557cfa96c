#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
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

// A stream where most pictures repeat the previous one, as a still screen gives: a square that
// moves in every picture at first, then jumps now and then. Pictures come every 10 ms at a
// nominal 25 per second with a keyframe interval of 1 s: x264 counts 25 pictures of its own
// and starts an intra refresh wave (160x128 has 10 macroblock columns, a wave of 9 pictures)
// long before the time rule asks for an IDR picture, and frame numbers wrap in between.
class StillStream : public ::testing::Test {
 protected:
  static constexpr int kW = 160, kH = 128, kPictures = 150, kStep = 10;
  static constexpr Color kDesk{40, 90, 160, 255}, kLight{250, 250, 250, 255};

  static bool moves(int i) { return i <= 25 || i == 60 || i == 61 || i == 90 || i == 120 || i == 140; }

  void SetUp() override {
    auto enc = NewEncoder({kW, kH, 25, 1, 1000}, false);
    ASSERT_TRUE(enc) << enc.error().Text();
    core::Image frame(core::PixelFormat::BGRA, Rect::Sized(0, 0, kW, kH));
    Rect square;
    for (int i = 0; i < kPictures; i++) {
      capturing::Changes changed = capturing::Changes::Nothing();
      if (moves(i)) {
        core::Fill(frame, frame.Bounds(), kDesk, core::DrawOp::Src);
        changed.Add(square);
        square = Rect::Sized(5 + (i * 37) % (kW - 40), 3 + (i * 23) % (kH - 40), 29, 27);
        core::Fill(frame, square, kLight, core::DrawOp::Src);
        changed.Add(square);
      }
      squares.push_back(square);
      auto p = (*enc)->Encode(frame, i * kStep, 1000, i == 0 ? capturing::Changes::Everything() : changed);
      ASSERT_TRUE(p) << p.error().Text();
      ASSERT_FALSE(p->Payload.empty()) << "picture " << i << ": nothing is held back";
      EXPECT_EQ(p->Pts, i * kStep);
      pics.push_back(std::move(*p));
    }
  }

  // Made here rather than by x264: one small non-IDR slice.
  static bool skipped(const capturing::H264Picture& p) {
    return p.Payload.size() == 1 && p.Payload[0].size() < 24 && (p.Payload[0][4] & 0x1f) == 1;
  }

  std::string annexB(int from, int to) {
    std::string out;
    for (int i = from; i < to; i++) {
      for (auto& u : pics[size_t(i)].Payload) {
        out.append("\0\0\0\1", 4);
        out.append(reinterpret_cast<const char*>(u.data()) + 4, u.size() - 4);
      }
    }
    std::string path = dir.Path() + "/still-" + std::to_string(from) + ".h264";
    std::ofstream(path, std::ios::binary).write(out.data(), std::streamsize(out.size()));
    return path;
  }

  // Every decoded picture as packed RGB; `err` gets what the decoder said.
  std::vector<std::string> decode(const std::string& path, std::string* err = nullptr) {
    std::string raw = path + ".rgb";
    auto r = testsupport::Run(
        {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw},
        std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    if (err != nullptr) *err = r.err;
    std::string rgb = testsupport::ReadFile(raw);
    const size_t frameBytes = size_t(kW) * kH * 3;
    EXPECT_EQ(rgb.size() % frameBytes, 0u);
    std::vector<std::string> frames;
    for (size_t at = 0; at + frameBytes <= rgb.size(); at += frameBytes)
      frames.push_back(rgb.substr(at, frameBytes));
    return frames;
  }

  // The mean difference of a decoded picture from picture `i` as drawn, over every channel.
  double distance(const std::string& rgb, int i) {
    double sum = 0;
    for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
        Color want = squares[size_t(i)].Contains({x, y}) ? kLight : kDesk;
        const auto* px = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(y) * kW + x) * 3;
        sum += std::abs(px[0] - want.R) + std::abs(px[1] - want.G) + std::abs(px[2] - want.B);
      }
    }
    return sum / (double(kW) * kH * 3);
  }

  testsupport::TempDir dir;
  std::vector<capturing::H264Picture> pics;
  std::vector<Rect> squares;  // where the square is in each picture
};

TEST_F(StillStream, UnchangedPicturesRepeatThePreviousOneExactly) {
  int skips = 0;
  for (int i = 0; i < kPictures; i++) {
    if (!skipped(pics[size_t(i)])) continue;
    skips++;
    EXPECT_FALSE(moves(i)) << "picture " << i << " changed but was skipped";
  }
  // All but a wave, an IDR picture and the first after a change cost a few bytes.
  EXPECT_GT(skips, 80);

  std::string err;
  auto frames = decode(annexB(0, kPictures), &err);
  EXPECT_EQ(err, "");  // nothing for the decoder to complain about
  ASSERT_EQ(frames.size(), size_t(kPictures));
  for (int i = 0; i < kPictures; i++) {
    EXPECT_LT(distance(frames[size_t(i)], i), 3.0) << "picture " << i;
    if (skipped(pics[size_t(i)])) {
      EXPECT_EQ(frames[size_t(i)], frames[size_t(i) - 1]) << "picture " << i;
    }
  }
}

// Read by another parser, the frame numbers go up by one picture after picture, across the
// skipped pictures and x264's renumbered ones, and wrap.
TEST_F(StillStream, FrameNumbersStayConsecutive) {
  auto r = testsupport::Run({"ffmpeg", "-v", "info", "-i", annexB(0, kPictures), "-c:v", "copy", "-bsf:v",
                             "trace_headers", "-f", "null", "-"},
                            std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  auto field = [](const std::string& line) { return std::atoi(line.substr(line.rfind('=') + 1).c_str()); };
  int maxFrameNum = 0, nalType = -1, firstMb = -1, prev = -1, pictures = 0, wraps = 0;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" log2_max_frame_num_minus4 ") != std::string::npos) maxFrameNum = 1 << (field(line) + 4);
    if (line.find(" nal_unit_type ") != std::string::npos) nalType = field(line);
    if (line.find(" first_mb_in_slice ") != std::string::npos) firstMb = field(line);
    if (line.find(" frame_num ") == std::string::npos || firstMb != 0) continue;
    int f = field(line);
    ASSERT_GT(maxFrameNum, 0);
    if (nalType == 5)
      EXPECT_EQ(f, 0) << "picture " << pictures;
    else
      EXPECT_EQ(f, (prev + 1) % maxFrameNum) << "picture " << pictures;
    wraps += f < prev;
    prev = f;
    pictures++;
  }
  EXPECT_EQ(pictures, kPictures);
  EXPECT_GE(wraps, 1);
}

// A viewer that joins at the start of a refresh wave while the screen stands still sees it
// whole once the wave has passed: the wave goes on although nothing changes.
TEST_F(StillStream, ALateJoinerOnAStillScreenIsRefreshed) {
  int from = -1;
  for (int i = 1; i < 60 && from < 0; i++)
    if (pics[size_t(i)].KeyFrame) from = i;
  ASSERT_GE(from, 0) << "no keyframe before picture 60";
  const auto& first = pics[size_t(from)].Payload;
  ASSERT_TRUE(std::none_of(first.begin(), first.end(), [](auto& u) { return (u[4] & 0x1f) == 5; }))
      << "picture " << from << " starts a wave, not an IDR picture";
  int after = 0;  // skipped pictures once the wave is over
  for (int i = from + 12; i < 60; i++) after += skipped(pics[size_t(i)]);
  EXPECT_GT(after, 0);
  auto frames = decode(annexB(from, 60));
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(distance(frames.back(), 59), 3.0);
}
}  // namespace
}  // namespace encoder
