#include "encoder/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/process.h"

// The encoder's output is checked with a real decoder: ffprobe and ffmpeg read an Annex B
// file made from the length-prefixed records.
namespace encoder {
namespace {

using capturing::H264Picture;
using capturing::NalUnit;
using core::Color;
using core::PixelFormat;
using core::Rect;

constexpr auto kToolTimeout = std::chrono::seconds(60);

constexpr int kNalSlice = 1, kNalIdr = 5, kNalSei = 6, kNalSps = 7, kNalPps = 8;

int nalType(const NalUnit& n) {
  return n.size() > 4 ? n[4] & 0x1f : -1;
}

uint32_t lengthPrefix(const NalUnit& n) {
  return n.size() < 4 ? 0 : uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3];
}

bool isSlice(const NalUnit& n) {
  return nalType(n) == kNalSlice || nalType(n) == kNalIdr;
}

bool hasIdr(const H264Picture& p) {
  for (auto& n : p.Payload)
    if (nalType(n) == kNalIdr) return true;
  return false;
}

// Screen-like content: a flat desktop, a window of text-like strokes and a busy region
// that moves with `t`.
core::Image screenPicture(PixelFormat format, int w, int h, int t) {
  core::Image img(format, Rect::Sized(0, 0, w, h));
  core::Fill(img, img.Bounds(), Color{40, 90, 160, 255}, core::DrawOp::Src);
  Rect window = Rect::Sized(w / 16, h / 16, w * 3 / 4, h * 3 / 4);
  core::Fill(img, window, Color{250, 250, 250, 255}, core::DrawOp::Src);
  for (int y = window.Min.Y + 8; y + 10 < window.Max.Y; y += 14) {
    for (int x = window.Min.X + 6; x + 6 < window.Max.X; x += 7) {
      unsigned g = unsigned(x * 31 + y * 17) % 11;
      if (g < 2) continue;  // word gaps
      core::Fill(img, Rect::Sized(x, y + int(g % 3), 2, 9 - int(g % 3)), Color{20, 20, 20, 255},
                 core::DrawOp::Src);
      core::Fill(img, Rect::Sized(x + 2, y + 4, 3, 2), Color{20, 20, 20, 255}, core::DrawOp::Src);
    }
  }
  Rect busy = Rect::Sized((t * 12) % (w - w / 5), h / 2, w / 5, h / 4).Intersect(img.Bounds());
  for (int y = busy.Min.Y; y < busy.Max.Y; y++)
    for (int x = busy.Min.X; x < busy.Max.X; x++)
      img.Set(x, y, Color{uint8_t(x * 3 + t * 5), uint8_t(y * 5), uint8_t((x ^ y) + t), 255});
  return img;
}

class EncoderDecodeTest : public ::testing::Test {
 protected:
  // Writes the pictures' units as an Annex B file; every length prefix is checked on the way.
  std::string writeAnnexB(const std::vector<H264Picture>& pics, const std::string& name) {
    std::string out;
    for (auto& p : pics) {
      for (auto& n : p.Payload) {
        EXPECT_GT(n.size(), 4u);
        EXPECT_EQ(lengthPrefix(n), n.size() - 4);
        out.append("\0\0\0\1", 4);
        out.append(reinterpret_cast<const char*>(n.data()) + 4, n.size() - 4);
      }
    }
    std::string path = dir_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(out.data(), std::streamsize(out.size()));
    return path;
  }

  struct Probe {
    std::map<std::string, std::string> stream;
    std::vector<bool> keyFrames;  // decoded pictures in order
  };

  Probe probe(const std::string& path) {
    std::string txt = path + ".probe";
    auto r = testsupport::Run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=profile,level,width,height:frame=key_frame",
         "-of", "default=nw=1", "-o", txt, path},
        kToolTimeout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // the decoder found nothing to complain about
    Probe p;
    std::istringstream in(testsupport::ReadFile(txt));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "key_frame")
        p.keyFrames.push_back(v == "1");
      else
        p.stream[k] = v;
    }
    return p;
  }

  // The first decoded picture as packed RGB.
  std::vector<uint8_t> decodeRgb(const std::string& path) {
    std::string raw = path + ".rgb";
    auto r = testsupport::Run({"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                               "-pix_fmt", "rgb24", "-y", raw},
                              kToolTimeout);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string s = testsupport::ReadFile(raw);
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  testsupport::TempDir dir_;
};

std::unique_ptr<Encoder> open(const Settings& s, bool fragment = false) {
  auto e = NewEncoder(s, fragment);
  EXPECT_TRUE(e.has_value()) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

TEST(EncoderTest, HeaderRecordsCarryTheStreamParameters) {
  const Settings settings{1280, 720, 15, 5, 1500};
  struct Case {
    bool fragment;
    bool sliced;
  } cases[] = {{false, false}, {true, true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.fragment ? "fragment" : "whole pictures");
    core::LogCapture logs;
    auto enc = open(settings, c.fragment);
    ASSERT_TRUE(enc);
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"Max bitrate: 1500kbps", "Frame: 1280x720"}));

    const auto& h = enc->Header();
    struct Unit {
      const NalUnit& n;
      int type;
    } units[] = {{h.SPS, kNalSps}, {h.PPS, kNalPps}, {h.SEI, kNalSei}};
    for (auto& u : units) {
      ASSERT_GT(u.n.size(), 4u);
      EXPECT_EQ(lengthPrefix(u.n), u.n.size() - 4);
      EXPECT_EQ(nalType(u.n), u.type);
    }
    EXPECT_EQ(h.SPS[5], 66) << "baseline profile_idc";
    EXPECT_EQ(h.SPS[7], 31) << "level_idc";

    // x264 writes the options it really applied into its SEI: the profile has the last word
    // (no CABAC) and the rate control runs at twice the setting.
    std::string opts(h.SEI.begin(), h.SEI.end());
    for (const char* want : {" cabac=0 ", " bframes=0 ", " keyint=75 ", " intra_refresh=1 ", " rc=abr ",
                             " bitrate=3000 ", " ratetol=0.1 ", " vbv_maxrate=6000 ", " vbv_bufsize=6000 "}) {
      EXPECT_NE(opts.find(want), std::string::npos) << want << " not in " << opts;
    }
    EXPECT_EQ(opts.find(" slice_max_size=1200 ") != std::string::npos, c.sliced);
    EXPECT_EQ(opts.find(" slices_max=16 ") != std::string::npos, c.sliced);
    // One thread: no pictures held back for frame threads.
    EXPECT_NE(opts.find(" threads=1 "), std::string::npos);
  }
}

TEST_F(EncoderDecodeTest, DecodesToBaselineLevel31PicturesOfTheConfiguredSize) {
  const int w = 1280, h = 720, n = 30;
  auto enc = open({w, h, 25, 10, 1500});
  ASSERT_TRUE(enc);
  std::vector<H264Picture> pics;
  int held = 0;
  for (int i = 0; i < n; i++) {
    auto p = enc->Encode(screenPicture(PixelFormat::BGRA, w, h, i), i * 40, 1500);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // Pictures come out in order, each with the time of the call that gave it, however many
    // x264 holds back (the pipeline benchmark's latency pairs them by this time).
    if (!p->Payload.empty()) {
      EXPECT_EQ(p->Pts, int64_t(pics.size()) * 40);
    }
    int size = 0;
    for (auto& u : p->Payload) size += int(u.size());
    EXPECT_EQ(p->Size, size);
    if (p->KeyFrame) {
      ASSERT_GE(p->Payload.size(), 3u);
      EXPECT_EQ(nalType(p->Payload[0]), kNalSps);
      EXPECT_EQ(nalType(p->Payload[1]), kNalPps);
    }
    if (p->Payload.empty()) {
      EXPECT_FALSE(p->KeyFrame);  // a picture x264 still holds back
      EXPECT_TRUE(pics.empty()) << "x264 only holds pictures back while its threads fill up";
      held++;
    } else {
      pics.push_back(std::move(*p));
    }
  }
  // One picture of latency at most: the one x264 keeps to time variable-rate input.
  EXPECT_LE(held, 1);
  ASSERT_GT(pics.size(), size_t(n / 2));
  EXPECT_TRUE(pics.front().KeyFrame);
  EXPECT_TRUE(hasIdr(pics.front()));

  auto probed = probe(writeAnnexB(pics, "stream.h264"));
  EXPECT_EQ(probed.stream["width"], "1280");
  EXPECT_EQ(probed.stream["height"], "720");
  EXPECT_EQ(probed.stream["profile"], "Constrained Baseline");
  EXPECT_EQ(probed.stream["level"], "31");
  ASSERT_EQ(probed.keyFrames.size(), pics.size()) << "one decoded picture per non-empty record";
  for (size_t i = 0; i < pics.size(); i++)
    EXPECT_EQ(probed.keyFrames[i], pics[i].KeyFrame) << "picture " << i;
}

// Pictures arrive every 100 ms, slower than the nominal 25 per second, so the keyframes
// here come from the time rule and not from x264's own picture count. Then a new publishing
// session restarts the clock while the encoder lives on: its clock seldom reads exactly 0 at
// the first picture, and the previous session may have run up to the 24-bit clock limit.
TEST_F(EncoderDecodeTest, KeyframesAtTheStartByTimeAndAtEveryNewSession) {
  const int w = 640, h = 360, step = 100, session = 60, calls = 90;
  struct Case {
    const char* name;
    int64_t firstBase;   // the first session's clock at its first picture
    int64_t secondBase;  // the second session's
    bool announced;      // the caller says a session starts
  } cases[] = {
      {"new clock at 0", 0, 0, false},
      {"new clock a few ms in", 0, 7, false},
      {"new clock a few ms in, announced", 0, 7, true},
      {"after a session at the 24-bit limit", 0xFFFFFF - session * step, 3, false},
      {"first picture late on the first clock", 12, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = open({w, h, 25, 1, 800});
    ASSERT_TRUE(enc);
    std::vector<H264Picture> pics;
    std::vector<int> inputOf;  // which call's picture each record carries
    int held = 0;              // calls that gave nothing
    for (int i = 0; i < calls; i++) {
      if (i == session && c.announced) enc->StartSession();
      int64_t pts = i < session ? c.firstBase + i * step : c.secondBase + (i - session) * step;
      auto p = enc->Encode(screenPicture(PixelFormat::RGBA, w, h, i), pts, 800);
      ASSERT_TRUE(p.has_value());
      if (p->Payload.empty()) {
        held++;
        continue;
      }
      // Each picture carries its own time: the second clock's times are all below the first's.
      bool second = !pics.empty() && (p->Pts < pics.back().Pts || inputOf.back() >= session);
      inputOf.push_back(
          int(second ? session + (p->Pts - c.secondBase) / step : (p->Pts - c.firstBase) / step));
      // A picture the first session left in x264 never goes out in the second.
      if (i >= session) {
        EXPECT_GE(inputOf.back(), session) << "call " << i;
      }
      pics.push_back(std::move(*p));
    }
    std::vector<int> keys;  // by input
    for (size_t i = 0; i < pics.size(); i++) {
      EXPECT_EQ(pics[i].KeyFrame, hasIdr(pics[i])) << "picture " << i;
      if (pics[i].KeyFrame) keys.push_back(inputOf[i]);
    }
    ASSERT_GE(keys.size(), 6u) << "6 s and 3 s of pictures with a 1 s interval";
    EXPECT_EQ(keys.front(), 0) << "the stream opens with a keyframe";
    EXPECT_NE(std::find(keys.begin(), keys.end(), session), keys.end()) << "the new session opens with one";
    // The request waits for the previous keyframe to come out of x264's pipeline.
    const int most = 1000 + (held + 1) * step;
    for (size_t k = 1; k < keys.size(); k++) {
      if (keys[k] == session) continue;
      int gapMs = (keys[k] - keys[k - 1]) * step;
      EXPECT_GT(gapMs, 1000) << "keyframe " << k;
      EXPECT_LE(gapMs, most) << "keyframe " << k;
    }
    EXPECT_LE((inputOf.back() - keys.back()) * step, most) << "keyframes by time go on in the new session";
    auto probed = probe(writeAnnexB(pics, "keys.h264"));
    ASSERT_EQ(probed.keyFrames.size(), pics.size());
    for (size_t i = 0; i < pics.size(); i++)
      EXPECT_EQ(probed.keyFrames[i], pics[i].KeyFrame) << "picture " << i;
  }
}

// Rates where the quantiser floor does not bind for this picture, so that the drop shows.
TEST_F(EncoderDecodeTest, BitrateChangeReconfiguresAndForcesOneKeyframe) {
  const int w = 640, h = 360, calls = 60, change = 30;
  core::LogCapture logs;
  auto enc = open({w, h, 25, 60, 400});
  ASSERT_TRUE(enc);
  std::vector<H264Picture> pics;
  std::vector<int> inputOf;  // which call's picture each record carries
  int held = 0;
  for (int i = 0; i < calls; i++) {
    int mbr = i < change ? 400 : 40;
    auto p = enc->Encode(screenPicture(PixelFormat::BGRA, w, h, i), i * 40, mbr);
    ASSERT_TRUE(p.has_value());
    if (p->Payload.empty()) {
      held++;
      continue;
    }
    inputOf.push_back(i - held);
    pics.push_back(std::move(*p));
  }
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"Max bitrate: 400kbps", "Frame: 640x360", "Max bitrate: 40kbps"}));
  std::vector<int> idrInputs;
  for (size_t i = 0; i < pics.size(); i++)
    if (hasIdr(pics[i])) idrInputs.push_back(inputOf[i]);
  EXPECT_EQ(idrInputs, (std::vector<int>{0, change})) << "keyframes only at the start and at the change";

  // The new rate takes effect: the busy region costs far less once x264 has settled.
  auto meanSize = [&](int from, int to) {
    double sum = 0;
    int count = 0;
    for (size_t i = 0; i < pics.size(); i++)
      if (inputOf[i] >= from && inputOf[i] < to) sum += pics[i].Size, count++;
    return count ? sum / count : 0;
  };
  EXPECT_LT(meanSize(calls - 10 - held, calls), meanSize(change - 10, change) / 2);

  auto probed = probe(writeAnnexB(pics, "rate.h264"));
  EXPECT_EQ(probed.keyFrames.size(), pics.size());
}

// With fragment, slices stay within one network packet: x264 stops cutting at 16 slices, so only
// the last of 16 may carry the rest of a picture too large for them.
TEST_F(EncoderDecodeTest, FragmentCutsPicturesIntoPacketSizedSlices) {
  const int w = 1280, h = 720;
  for (bool fragment : {false, true}) {
    SCOPED_TRACE(fragment ? "fragment" : "whole pictures");
    auto enc = open({w, h, 25, 10, 1500}, fragment);
    ASSERT_TRUE(enc);
    std::vector<H264Picture> pics;
    size_t mostSlices = 0;
    for (int i = 0; i < 20; i++) {
      auto p = enc->Encode(screenPicture(PixelFormat::BGRA, w, h, i), i * 40, 1500);
      ASSERT_TRUE(p.has_value());
      if (p->Payload.empty()) continue;
      std::vector<size_t> slices;
      for (auto& n : p->Payload)
        if (isSlice(n)) slices.push_back(n.size() - 4);
      mostSlices = std::max(mostSlices, slices.size());
      if (fragment) {
        for (size_t s = 0; s < slices.size(); s++) {
          if (s == 15) continue;
          EXPECT_LE(slices[s], 1200u) << "picture " << pics.size() << " slice " << s;
        }
      } else {
        EXPECT_EQ(slices.size(), 1u);
      }
      pics.push_back(std::move(*p));
    }
    if (fragment) {
      EXPECT_GT(mostSlices, 3u);
    }
    auto probed = probe(writeAnnexB(pics, fragment ? "sliced.h264" : "whole.h264"));
    EXPECT_EQ(probed.keyFrames.size(), pics.size());
  }
}

TEST_F(EncoderDecodeTest, RgbaAndBgraDecodeToTheSameColours) {
  const int w = 320, h = 192, block = 64;
  const Color colours[] = {{255, 0, 0, 255},    {0, 255, 0, 255},   {0, 0, 255, 255},     {255, 255, 0, 255},
                           {0, 255, 255, 255},  {255, 0, 255, 255}, {255, 255, 255, 255}, {30, 30, 30, 255},
                           {200, 120, 40, 255}, {40, 120, 200, 255}};
  auto picture = [&](PixelFormat f) {
    core::Image img(f, Rect::Sized(0, 0, w, h));
    for (int i = 0; i < 10; i++)
      core::Fill(img, Rect::Sized((i % 5) * block, (i / 5) * block, block, block), colours[i],
                 core::DrawOp::Src);
    return img;
  };
  std::vector<uint8_t> decoded[2];
  int k = 0;
  for (PixelFormat f : {PixelFormat::RGBA, PixelFormat::BGRA}) {
    auto enc = open({w, h, 25, 10, 1500});
    ASSERT_TRUE(enc);
    std::vector<H264Picture> pics;
    core::Image img = picture(f);
    for (int i = 0; i < 10; i++) {
      auto p = enc->Encode(img, i * 40, 1500);
      ASSERT_TRUE(p.has_value());
      if (!p->Payload.empty()) pics.push_back(std::move(*p));
    }
    ASSERT_FALSE(pics.empty());
    decoded[k] = decodeRgb(writeAnnexB(pics, k ? "bgra.h264" : "rgba.h264"));
    ASSERT_EQ(decoded[k].size(), size_t(w * h * 3));
    k++;
  }
  for (int i = 0; i < 10; i++) {
    // Centre of the block, away from chroma bleeding at its edges.
    int x = (i % 5) * block + block / 2, y = (i / 5) * block + block / 2;
    size_t at = (size_t(y) * w + x) * 3;
    const uint8_t want[3] = {colours[i].R, colours[i].G, colours[i].B};
    for (int c = 0; c < 3; c++) {
      EXPECT_NEAR(decoded[0][at + c], want[c], 12) << "RGBA block " << i << " channel " << c;
      EXPECT_NEAR(decoded[1][at + c], want[c], 12) << "BGRA block " << i << " channel " << c;
    }
  }
  int worst = 0;
  for (size_t i = 0; i < decoded[0].size(); i++)
    worst = std::max(worst, std::abs(decoded[0][i] - decoded[1][i]));
  EXPECT_LE(worst, 2);
}

TEST(EncoderTest, RefusesImagesItCannotRead) {
  const int w = 160, h = 96;
  core::LogCapture logs;
  auto enc = open({w, h, 25, 10, 500});
  ASSERT_TRUE(enc);
  struct Case {
    const char* name;
    core::Image img;
    const char* want;
  } cases[] = {
      {"other pixel layout", core::Image(PixelFormat(7), Rect::Sized(0, 0, w, h)), "unsupported bitmap"},
      {"one column short", core::Image(PixelFormat::RGBA, Rect::Sized(0, 0, w - 1, h)),
       "bitmap smaller than frame"},
      {"one row short", core::Image(PixelFormat::BGRA, Rect::Sized(0, 0, w, h - 1)),
       "bitmap smaller than frame"},
      {"no pixels", core::Image(), "bitmap smaller than frame"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A different bitrate too: a refused picture must not reconfigure anything.
    auto p = enc->Encode(c.img, 0, 900);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.want);
  }
  EXPECT_EQ(logs.Lines().size(), 2u) << "only the opening lines";

  // Larger than the frame is fine: the top-left part is read, with the image's own stride.
  core::Image big(PixelFormat::RGBA, Rect::Sized(0, 0, w + 13, h + 7));
  bool out = false;
  for (int i = 0; i < 10 && !out; i++) {
    auto p = enc->Encode(big, i * 40, 500);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    out = !p->Payload.empty();
    if (out) {
      EXPECT_TRUE(p->KeyFrame);
    }
  }
  EXPECT_TRUE(out);
  EXPECT_EQ(logs.Lines().size(), 2u);
}

TEST(EncoderTest, OpenFailsForSizesX264Refuses) {
  for (Settings s : {Settings{0, 0, 25, 10, 500}, Settings{-16, 720, 25, 10, 500}}) {
    auto e = NewEncoder(s, false);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Text(), "Encoder open error");
  }
}

}  // namespace
}  // namespace encoder
