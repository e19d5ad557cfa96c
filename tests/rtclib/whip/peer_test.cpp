// The sending peer against aiortc on 127.0.0.1: ICE, our DTLS server under aiortc's client,
// SRTP, and real H.264 pictures that aiortc decodes.
#include "rtclib/whip/peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "core/image.h"
#include "encoder/encoder.h"
#include "rtc/publish.h"
#include "rtclib/ice/relay.h"
#include "rtclib/whip/history.h"
#include "support/process.h"

namespace rtclib::whip {
namespace {

using namespace std::chrono_literals;
using testrelay::LossyRelay;

// Every decoded frame the receiver reports is checked against these dimensions.
constexpr int kWidth = 320, kHeight = 240;

// Draws a solid background with a 120-pixel-wide band over rows 20 to 199 whose start moves 7
// pixels per picture, wrapping every 100. For t = 3 the band covers x from 21 to 140, so each
// picture differs and the encoder has changes to code.
core::Image picture(int t) {
  core::Image img(core::PixelFormat::RGBA, core::Rect::Sized(0, 0, kWidth, kHeight));
  core::Fill(img, img.Bounds(), core::Color{40, 90, 160, 255}, core::DrawOp::Src);
  for (int y = 20; y < 200; y++)
    for (int x = (t * 7) % 100; x < (t * 7) % 100 + 120; x++)
      img.Set(x, y, core::Color{uint8_t(x * 3 + t * 5), uint8_t(y * 5), uint8_t((x ^ y) + t), 255});
  return img;
}

// Limits ICE to the single loopback address over UDP and shortens the gather, DTLS retransmit and
// report intervals, so both tests connect quickly on one host.
PeerSettings loopback() {
  PeerSettings s;
  s.ICE.Addresses = {"127.0.0.1"};
  s.ICE.TCP = false;
  s.ICE.GatherTimeout = 1s;
  s.DTLS.InitialRetransmit = 200ms;
  s.ReportInterval = 200ms;
  return s;
}

// Sends the offer to a Python aiortc receiver and applies the SDP answer it prints as JSON. It
// connects, pushes 50 encoded pictures and reads one "frame WxH" line per picture aiortc decodes.
// It then closes the peer twice and checks that sending afterwards fails.
TEST(Peer, PublishesPicturesThatAiortcDecodes) {
  std::atomic<int> keyframeRequests{0}, reports{0};
  Feedback fb;
  fb.KeyframeRequested = [&] { keyframeRequests++; };
  fb.ReceiverReport = [&](const rtp::ReportBlock&, std::optional<std::chrono::nanoseconds>) { reports++; };
  auto peer = Peer::New(loopback(), fb);
  ASSERT_TRUE(peer) << peer.error().Text();
  testsupport::TempDir dir;
  std::string offerPath = dir.Path() + "/offer.sdp";
  // The receiver script reads the offer from this file, so the file must be written and closed
  // before the process starts.
  std::ofstream(offerPath) << media::Write((*peer)->Offer());

  testsupport::Process receiver(
      {"/usr/bin/python3", std::string(SOURCE_DIR) + "/aiortc_receiver.py", offerPath});
  auto line = receiver.ReadLine(30s);
  ASSERT_TRUE(line) << receiver.Stderr();
  // The first line the receiver prints is a JSON object whose "sdp" field holds the answer text.
  auto answer = media::Parse(nlohmann::json::parse(*line)["sdp"].get<std::string>());
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE((*peer)->SetAnswer(*answer));
  // An active answer makes aiortc the DTLS client, which leaves this peer as the DTLS server.
  EXPECT_EQ((*peer)->Answer()->Setup, "active");
  auto st = (*peer)->Connect();
  ASSERT_TRUE(st) << st.error().Text() << "\n" << receiver.Stderr();
  // Connect must succeed and leave the state "connected" before any picture is sent.
  EXPECT_EQ((*peer)->State(), "connected");

  auto enc = encoder::NewEncoder(encoder::Settings{kWidth, kHeight, 25, 2, 500}, true);
  ASSERT_TRUE(enc) << enc.error().Text();
  std::vector<rtp::RTP> packets;
  int sent = 0;
  for (int i = 0; i < 50; i++) {
    auto pic = (*enc)->Encode(picture(i), i * 40, 500);
    ASSERT_TRUE(pic) << pic.error().Text();
    // The encoder can return an empty payload for a picture; such a picture is neither sent nor
    // counted, so sent can be below 50.
    if (pic->Payload.empty()) continue;
    ::rtc::Packetize((*enc)->Header(), *pic, packets);
    ASSERT_TRUE((*peer)->SendPicture(packets));
    sent++;
  }
  // aiortc hands a picture on when the next one begins: the last one stays in its buffer.
  int decoded = 0;
  while (decoded < sent - 1) {
    auto l = receiver.ReadLine(20s);
    ASSERT_TRUE(l) << "decoded " << decoded << " of " << sent << "\n" << receiver.Stderr();
    EXPECT_EQ(*l, fmt::format("frame {}x{}", kWidth, kHeight));
    decoded++;
  }
  auto stats = (*peer)->Stats();
  // Every sent picture contributes at least one packet, and the test requires the total to be
  // greater than the number of pictures.
  EXPECT_GT(stats.Packets, uint64_t(sent));
  (*peer)->Close();
  (*peer)->Close();
  // The second Close must be harmless and leave the state "closed".
  EXPECT_EQ((*peer)->State(), "closed");
  // packets still holds the last picture; sending it after Close must fail with ErrPeerClosed
  // rather than write to the network.
  EXPECT_EQ((*peer)->SendPicture(packets).error(), ErrPeerClosed);
}

// The description with every candidate's port replaced.
void through(media::Session& s, int port) {
  // Rewrites the port of every "candidate" attribute in every media section in place and leaves
  // other attributes untouched.
  for (auto& m : s.Media) {
    for (auto& a : m.Attributes) {
      if (a.Name != "candidate") continue;
      // Each candidate is parsed, given the new port and written back with String(), so its other
      // fields keep their parsed values.
      auto c = media::ParseCandidateAttr(a.Value);
      ASSERT_TRUE(c);
      c->Port = port;
      a.Value = c->String();
    }
  }
}

// Routes all media through a relay that drops packets, and answers with transport-wide sequence
// numbers enabled. It then checks that NACKs bring retransmissions over RTX and that about 95% of
// pictures still decode. The peer's stats must agree with the Nack callback, and the
// transport-wide numbers on the wire must run without gaps.
TEST(Peer, RepairsLossWithRetransmissionsOverRTX) {
  std::atomic<size_t> asked{0}, resent{0};
  Feedback fb;
  // The callback reports how many packets one NACK asked for and how many were resent; the totals
  // are summed across every NACK.
  fb.Nack = [&](size_t a, size_t r) {
    asked += a;
    resent += r;
  };
  auto peer = Peer::New(loopback(), fb);
  ASSERT_TRUE(peer) << peer.error().Text();
  // The only path between the two is the relay: each side's candidates name it.
  auto relay = std::make_unique<LossyRelay>(0.05);
  testsupport::TempDir dir;
  std::string offerPath = dir.Path() + "/offer.sdp";
  auto offer = (*peer)->Offer();
  // The offer's candidates name the relay's back port, so aiortc sends its traffic to the relay
  // instead of straight to this peer.
  through(offer, relay->BackPort());
  std::ofstream(offerPath) << media::Write(offer);
  testsupport::Process receiver(
      {"/usr/bin/python3", std::string(SOURCE_DIR) + "/aiortc_receiver.py", offerPath});
  auto line = receiver.ReadLine(30s);
  ASSERT_TRUE(line) << receiver.Stderr();
  auto answer = media::Parse(nlohmann::json::parse(*line)["sdp"].get<std::string>());
  ASSERT_TRUE(answer);
  // The answer's first candidate gives aiortc's real port; the relay forwards to it what arrives
  // on its front port.
  auto behind = media::ParseCandidateAttr(media::GetAttr(*answer, "candidate"));
  ASSERT_TRUE(behind);
  relay->SetBehind(behind->Port);
  // After the real port is saved, the answer is rewritten to the front port, so this peer sends
  // only through the relay.
  through(*answer, relay->FrontPort());
  // aiortc accepts no transport-wide numbers; the answer says it does, so that every packet we
  // send, retransmissions too, must carry one (aiortc skips an extension it did not agree to).
  auto& video = answer->Media[0];
  // Extension id 5 must match the id the relay watches and the TransportCCID asserted below.
  video.Attributes.push_back(
      {"extmap", "5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"});
  video.Format[0].Feedback.push_back("transport-cc");
  // The relay records, for each packet passing through, the value in extension 5, or -1 when the
  // packet has none.
  relay->WatchTransportSeq(5);
  ASSERT_TRUE((*peer)->SetAnswer(*answer));
  ASSERT_EQ((*peer)->Answer()->TransportCCID, 5);
  ASSERT_TRUE((*peer)->Answer()->RTXPayload) << "aiortc accepts rtx";
  auto st = (*peer)->Connect();
  ASSERT_TRUE(st) << st.error().Text() << "\n" << receiver.Stderr();

  auto enc = encoder::NewEncoder(encoder::Settings{kWidth, kHeight, 25, 2, 500}, true);
  ASSERT_TRUE(enc);
  std::vector<rtp::RTP> packets;
  int sent = 0;
  for (int i = 0; i < 100; i++) {
    auto pic = (*enc)->Encode(picture(i), i * 40, 500);
    ASSERT_TRUE(pic);
    if (pic->Payload.empty()) continue;
    ::rtc::Packetize((*enc)->Header(), *pic, packets);
    ASSERT_TRUE((*peer)->SendPicture(packets));
    sent++;
    // Paced as a live source is (faster than 25 per second, but not one burst): aiortc's jitter
    // buffer drops what a burst of a hundred pictures overflows, which no sender does.
    std::this_thread::sleep_for(10ms);
  }
  int decoded = 0;
  // Reading stops when a line takes longer than 5 seconds or once sent - 1 pictures have decoded,
  // as the first test also counts.
  while (auto l = receiver.ReadLine(5s)) {
    EXPECT_EQ(*l, fmt::format("frame {}x{}", kWidth, kHeight));
    if (++decoded >= sent - 1) break;
  }
  EXPECT_GT(relay->Dropped(), 0);
  EXPECT_GT(resent.load(), 0u);
  // At least 95% of pictures must decode: with 97 sent, 97 × 95 = 9215, so decoded × 100 must
  // reach 9215, meaning at least 93 pictures.
  EXPECT_GE(decoded * 100, sent * 95)
      << decoded << " of " << sent << " decoded, " << relay->Dropped() << " packets dropped, "
      << resent.load() << " of " << asked.load() << " asked for resent";
  auto stats = (*peer)->Stats();
  EXPECT_EQ(stats.Retransmitted, resent.load());
  EXPECT_EQ(stats.NackedPackets, asked.load());
  // Every packet a NACK asked for is either retransmitted or counted as a miss, so the two counts
  // add up to the number asked for.
  EXPECT_EQ(stats.Retransmitted + stats.NackMisses, stats.NackedPackets);
  EXPECT_GT(stats.Nacks, 0u);
  auto wide = relay->TransportSeqs();
  ASSERT_FALSE(wide.empty());
  // Every packet on the wire, retransmissions included, must carry a transport-wide number one
  // greater than the packet before it, modulo 65536, so 65535 is followed by 0.
  for (size_t i = 0; i < wide.size(); i++) {
    ASSERT_NE(wide[i], -1) << "packet " << i << " has no transport-wide number";
    if (i > 0) {
      EXPECT_EQ(wide[i], (wide[i - 1] + 1) & 0xffff) << "packet " << i;
    }
  }
  std::printf("%d of %d pictures decoded; %d packets dropped, %zu of %zu asked for resent\n", decoded, sent,
              relay->Dropped(), resent.load(), asked.load());
  (*peer)->Close();
}

// An answer with setup:passive would make this peer the DTLS client; SetAnswer must reject it with
// ErrPassiveSetup before any connection is made.
TEST(Peer, RefusesToBeTheDTLSClient) {
  auto peer = Peer::New(loopback());
  ASSERT_TRUE(peer);
  auto answer = media::Parse(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=rtpmap:96 H264/90000\r\na=fmtp:96 "
      "packetization-mode=1\r\na=ice-ufrag:u\r\na=ice-pwd:pppppppppppppppppppppp\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:passive\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*peer)->SetAnswer(*answer).error(), ErrPassiveSetup);
}

TEST(PacketHistory, KeepsByAgeAndCountAcrossTheWrap) {
  using Clock = PacketHistory::Clock;
  auto t0 = Clock::now();
  // Per the checks below, the arguments are a keep time of 1000 ms, a count of 3 most recent
  // packets kept whatever their age, and a limit of 5 packets held.
  PacketHistory h(1000ms, 3, 5);
  auto put = [&](uint16_t seq, std::chrono::milliseconds at) {
    rtp::RTP p;
    p.Seq = seq;
    h.Put(p, t0 + at);
  };
  put(65534, 0ms);
  put(65535, 10ms);
  put(0, 20ms);
  // Sequence numbers 65534, 65535 and 0 are stored across the 16-bit wrap, and each can be fetched
  // by its own number.
  EXPECT_TRUE(h.Get(65534) && h.Get(0));
  EXPECT_FALSE(h.Get(1));
  EXPECT_FALSE(h.Get(65533));
  // Older than the keep time, but within the last three: kept.
  put(1, 2000ms);
  // At 2000 ms, 65534 (put at 0 ms), 65535 and 0 are all older than the keep time. The last three
  // are 65535, 0 and 1, so only 65534 goes.
  EXPECT_FALSE(h.Get(65534)) << "old and beyond the last three";
  EXPECT_TRUE(h.Get(65535));
  // Young, but beyond the most packets.
  for (uint16_t s = 2; s < 8; s++) put(s, 2000ms);
  // Six more packets at 2000 ms make eight young ones with 65535 and 0, and the limit of 5 keeps
  // only 3 to 7, so 2 and everything before it are gone.
  EXPECT_EQ(h.Size(), 5u);
  EXPECT_FALSE(h.Get(2));
  EXPECT_TRUE(h.Get(3) && h.Get(7));
  ASSERT_TRUE(h.Get(5));
  // Get returns the stored packet itself, so its fields can be read, as Seq is here.
  EXPECT_EQ(h.Get(5)->Seq, 5u);
}

TEST(TransportResults, MatchesFeedbackWithWhatWasSentAcrossTheWrap) {
  using Clock = SendTimes::Clock;
  auto t0 = Clock::now();
  // Room for three: 65534 has already gone from the record.
  SendTimes sent(3);
  for (uint16_t s : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)})
    sent.Put(s, t0 + std::chrono::milliseconds(uint16_t(s + 2)), 1000 + s % 7);
  rtp::TWCC fb;
  fb.BaseSeq = 65534;
  fb.RefTime = 64ms;
  using PS = rtp::PacketStatus;
  fb.PacketStatus = {
      {PS::SmallDelta, 5ms}, {PS::SmallDelta, 1ms}, {PS::NotReceived, 0ms}, {PS::LargeDelta, 10ms}};
  // Deltas add up from RefTime 64 ms: 65534 arrives at 69 ms but is gone from the record, so it is
  // left out. 65535 arrives at 70 ms, 0 has no arrival, and 1 arrives at 70 + 10 = 80 ms.
  auto got = TransportResults(fb, sent);
  struct Want {
    uint16_t seq;
    std::optional<std::chrono::nanoseconds> arrival;
  } want[] = {
      // The unknown packet's delta still counts towards the ones after it.
      {65535, 70ms},
      {0, std::nullopt},
      {1, 80ms},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Seq, want[i].seq) << i;
    EXPECT_EQ(got[i].Arrival, want[i].arrival) << i;
    // Each result carries the send time and size recorded for its sequence number, matched across
    // the wrap.
    EXPECT_EQ(got[i].SentAt, t0 + std::chrono::milliseconds(uint16_t(want[i].seq + 2))) << i;
    EXPECT_EQ(got[i].Size, 1000u + want[i].seq % 7) << i;
  }
}

}  // namespace
}  // namespace rtclib::whip
