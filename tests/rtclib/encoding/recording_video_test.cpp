// Real pictures from the encoder, packetised as the WebRTC sender does, recorded, turned back
// into video by wrtc-dump and decoded by ffprobe.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/image.h"
#include "encoder/encoder.h"
#include "rtclib/rtc/recorder.h"
#include "rtclib/rtp/h264/h264.h"
#include "support/process.h"

namespace rtclib::encoding::wrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using core::Color;
using core::Rect;

// Bound on every run of an outside tool here: wrtc-dump, ffprobe, and the shell that redirects the
// listing.
constexpr auto kToolTimeout = std::chrono::seconds(60);
constexpr int kWidth = 320, kHeight = 240, kPictures = 30;
// Must equal the payload type that the m= line and the rtpmap line of kLocalSDP give to H264.
constexpr uint8_t kH264Type = 102;
constexpr uint32_t kVideoSSRC = 0xCAFE0001, kOtherSSRC = 0xCAFE0002;

// Offers one sendonly video section with H264 on payload type 102 at a 90000 Hz clock; the listing
// check searches for its rtpmap line.
const std::string kLocalSDP =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "a=rtpmap:102 H264/90000\r\na=sendonly\r\n";
const std::string kRemoteSDP = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

std::string tool() {
  // WRTC_DUMP is defined outside this file and names the wrtc-dump program that both tests run.
  return WRTC_DUMP;
}

// Flat background plus a 120-pixel band over rows 20 to 199 starting at column (t * 7) % 100, so
// it moves 7 pixels a picture and wraps: t = 15 gives columns 5 to 124, and the band never passes
// column 218. Colours also vary with t, so consecutive pictures differ.
core::Image picture(int t) {
  core::Image img(core::PixelFormat::RGBA, Rect::Sized(0, 0, kWidth, kHeight));
  core::Fill(img, img.Bounds(), Color{40, 90, 160, 255}, core::DrawOp::Src);
  for (int y = 20; y < 200; y++)
    for (int x = (t * 7) % 100; x < (t * 7) % 100 + 120; x++)
      img.Set(x, y, Color{uint8_t(x * 3 + t * 5), uint8_t(y * 5), uint8_t((x ^ y) + t), 255});
  return img;
}

struct Probe {
  std::map<std::string, std::string> fields;
  std::string err;
};

Probe probe(const std::string& path) {
  std::string txt = path + ".probe";
  // -count_frames makes nb_read_frames the number of frames actually decoded; -o sends the
  // key=value lines to path + ".probe", so stderr holds only complaints.
  auto r = testsupport::Run(
      {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", "-o", txt, path},
      kToolTimeout);
  EXPECT_EQ(r.status, 0) << r.err;
  Probe p;
  p.err = r.err;
  std::istringstream in(testsupport::ReadFile(txt));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Splits at the first '=', so a value may itself hold '='; lines without one are skipped, and
    // a repeated key keeps its last value.
    if (eq != std::string::npos) p.fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return p;
}

class RecordingVideo : public ::testing::Test {
 protected:
  // Encodes kPictures pictures and records them as RTP, with a sender report and a packet of
  // another stream in between; the second fragment pair of each fragmented unit is swapped,
  // as a network may do. Gives the path of the recording.
  std::string record() {
    encoder::Settings s{kWidth, kHeight, 25, 2, 500};
    auto enc = encoder::NewEncoder(s, true);
    EXPECT_TRUE(enc) << enc.error().Text();
    if (!enc) return "";
    std::string path = dir_.Path() + "/session.wrtc";
    auto f = CreateFile(path);
    EXPECT_TRUE(f);
    rtc::Recorder rec(std::move(*f));
    // The descriptions go into the recording before any packet, so Start comes before the first
    // WritePacket.
    rec.Start(kLocalSDP, kRemoteSDP);

    const auto t0 = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    uint16_t seq = 65500;  // wraps during the recording
    for (int i = 0; i < kPictures; i++) {
      auto pic = (*enc)->Encode(picture(i), i * 40, 500);
      EXPECT_TRUE(pic) << pic.error().Text();
      // A picture held back by the encoder comes out with no payload; it is skipped before it is
      // counted, and its other-stream packet and sender report are skipped with it.
      if (!pic || pic->Payload.empty()) continue;
      pictures_++;
      std::vector<Bytes> payloads;
      for (const auto& unit : pic->Payload) {
        // Drops the 4-byte start code that begins each unit.
        std::span<const uint8_t> nal(unit.data() + 4, unit.size() - 4);
        // Units up to kFragmentSize go out whole, one per packet; larger ones are split by
        // SplitFUA into fragments, each packed into its own payload.
        if (nal.size() <= rtp::h264::kFragmentSize) {
          payloads.emplace_back(nal.begin(), nal.end());
          continue;
        }
        auto frags = rtp::h264::SplitFUA(nal);
        for (const auto& fu : frags) {
          Bytes b;
          fu.Pack(b);
          payloads.push_back(std::move(b));
        }
      }
      std::vector<Packet> packets;
      for (size_t k = 0; k < payloads.size(); k++) {
        rtp::RTP r;
        r.Type = kH264Type;
        r.SSRC = kVideoSSRC;
        r.Seq = seq++;
        // The 90000 Hz clock gives 3600 ticks per 40 ms picture: picture 2 is at 7200, shared by
        // all its packets.
        r.Time = uint32_t(i * 40 * 90);
        r.Mark = k + 1 == payloads.size();
        r.Payload = payloads[k];
        packets.push_back(Packet{false, t0 + i * 40ms, r, std::nullopt});
      }
      // Swaps the second and third packets of every picture that has at least three, whatever they
      // carry; shorter pictures stay in order.
      if (packets.size() >= 3) std::swap(packets[1], packets[2]);
      for (const auto& p : packets) EXPECT_TRUE(rec.WritePacket(p));
      packetCount_ += int(packets.size());

      const Bytes other{0xF8, 0xFF, 0xFE};
      rtp::RTP audio;
      audio.Type = 111;
      audio.SSRC = kOtherSSRC;
      audio.Seq = uint16_t(i);
      audio.Payload = other;
      // Remote, payload type 111, its own SSRC, 5 ms after the picture and so between its packets
      // and the next picture's; wrtc-dump must keep it out of the video.
      EXPECT_TRUE(rec.WritePacket(Packet{true, t0 + i * 40ms + 5ms, audio, std::nullopt}));
      otherCount_++;
      // Indices 0, 10 and 20 each get a local sender report for the video SSRC, 1 ms after the
      // picture, unless that picture was held back.
      if (i % 10 == 0) {
        rtp::SR sr;
        sr.NTPTime = t0 + i * 40ms;
        rtp::RTCP rtcp;
        rtcp.Type = rtp::TypeSR;
        rtcp.SSRC = kVideoSSRC;
        rtcp.PayloadFunc = [sr](Bytes& b) { sr.Pack(b); };
        EXPECT_TRUE(rec.WritePacket(Packet{false, t0 + i * 40ms + 1ms, std::nullopt, rtcp}));
        reportCount_++;
      }
    }
    rec.Close();
    // Waiting after Close leaves the file complete before its path goes to the tools.
    rec.Wait();
    EXPECT_EQ(rec.Dropped(), 0u);
    return path;
  }

  testsupport::TempDir dir_;
  int pictures_ = 0;
  int packetCount_ = 0;
  int otherCount_ = 0;
  int reportCount_ = 0;
};

// Converts the recording to raw H.264, checks the summary on stderr and what ffprobe decodes, then
// lists the recording block by block.
TEST_F(RecordingVideo, DecodesAtTheRightSizeAndFrameCount) {
  std::string path = record();
  ASSERT_FALSE(path.empty());
  ASSERT_GE(pictures_, kPictures / 2);  // the encoder holds back a few for its look-ahead

  std::string out = dir_.Path() + "/video.h264";
  auto r = testsupport::Run({tool(), "-q", "-o", out, path}, kToolTimeout);
  ASSERT_EQ(r.status, 0) << r.err;
  // Despite the swapped packets and the sequence wrap, nothing may be lost or late.
  EXPECT_NE(
      r.err.find(fmt::format("{} pictures of SSRC {}, 0 units lost, 0 packets late", pictures_, kVideoSSRC)),
      std::string::npos)
      << r.err;
  auto p = probe(out);
  EXPECT_EQ(p.err, "");  // nothing the decoder complained about
  EXPECT_EQ(p.fields["codec_name"], "h264");
  EXPECT_EQ(p.fields["width"], std::to_string(kWidth));
  EXPECT_EQ(p.fields["height"], std::to_string(kHeight));
  EXPECT_EQ(p.fields["nb_read_frames"], std::to_string(pictures_));

  // The listing: the descriptions, then one line per packet block.
  std::string listing = dir_.Path() + "/listing.txt";
  // Without -o the listing goes to stdout; the shell sends it to a file, with tool, path and
  // listing passed as $0, $1 and $2.
  auto l = testsupport::Run({"/bin/sh", "-c", "\"$0\" \"$1\" > \"$2\"", tool(), path, listing}, kToolTimeout);
  ASSERT_EQ(l.status, 0) << l.err;
  std::string text = testsupport::ReadFile(listing);
  EXPECT_NE(text.find("info (12 bytes): version 1"), std::string::npos);
  EXPECT_NE(text.find("| a=rtpmap:102 H264/90000"), std::string::npos);
  int localPackets = 0, remotePackets = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" local packet (") != std::string::npos) localPackets++;
    if (line.find(" remote packet (") != std::string::npos) remotePackets++;
  }
  // Video RTP and sender reports were written as local packets, the other stream's packets as
  // remote ones.
  EXPECT_EQ(localPackets, packetCount_ + reportCount_);
  EXPECT_EQ(remotePackets, otherCount_);
}

// A recording cut inside its last block still converts: the cut is reported and every picture
// before it decodes.
TEST_F(RecordingVideo, CutRecordingStillConverts) {
  std::string path = record();
  ASSERT_FALSE(path.empty());
  auto size = std::filesystem::file_size(path);
  // Two bytes is less than the 15-byte body of an other-stream packet (12-byte RTP head plus 3
  // payload bytes).
  std::filesystem::resize_file(path, size - 2);  // inside the last packet block

  std::string out = dir_.Path() + "/cut.h264";
  auto r = testsupport::Run({tool(), "-q", "-o", out, path}, kToolTimeout);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("wrtc: truncated block at offset"), std::string::npos) << r.err;
  auto p = probe(out);
  EXPECT_EQ(p.fields["width"], std::to_string(kWidth));
  // The last block is the other stream's packet, so every picture is whole.
  EXPECT_EQ(p.fields["nb_read_frames"], std::to_string(pictures_));

  // A missing input gives exit status 1; no arguments give 2 and the usage text.
  auto bad = testsupport::Run({tool(), "-q", dir_.Path() + "/missing.wrtc"}, kToolTimeout);
  EXPECT_EQ(bad.status, 1);
  auto usage = testsupport::Run({tool()}, kToolTimeout);
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: wrtc-dump"), std::string::npos);
}

}  // namespace
}  // namespace rtclib::encoding::wrtc
