// From a media server's answer to the objects a peer keeps: negotiation, then the senders and
// receivers made on the stream's tracks.
#include "rtclib/rtc/negotiation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "rtclib/media/sdp.h"
#include "rtclib/rtc/fixtures.h"
#include "rtclib/rtc/frame_conn.h"

namespace rtclib::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// Fixed credentials shared by every Client in this file, so each negotiation starts from the same
// local identity.
const std::string kID = "Ab3dEf6hIj9lMn0p";
const std::string kPassword = "pwd4567890123456789012";

// A cipher under the default protection profile whose 30 bytes of key material are all fill; two
// calls with the same fill give matching keys, so one session can protect what another opens.
std::shared_ptr<rtp::Cipher> keys(uint8_t fill) {
  return *rtp::NewCipher(rtp::DefaultProtectionProfile, Bytes(30, fill));
}

// The client's side of the SDP for stream.
struct Client {
  // Kept alive here because tracks and, through them, local are derived from it.
  std::shared_ptr<Stream> stream;
  // Declared before local, and members are built in declaration order, so tracks exists by the
  // time local.Stream takes its address; local stays valid only while this Client does.
  media::StreamTracks tracks;
  media::Local local;

  explicit Client(std::shared_ptr<Stream> s)
      : stream(std::move(s)),
        tracks(NegotiationTracks(*stream)),
        local{.ID = kID, .Password = kPassword, .PresetCipher = true, .Stream = &tracks} {}

  // Parses remote and negotiates it against local. Failures are reported with EXPECT, because an
  // ASSERT cannot return from a function that returns a value.
  media::Negotiation Negotiate(const std::string& remote) const {
    auto r = media::Parse(remote);
    EXPECT_TRUE(r) << r.error().Text();
    auto n = media::Negotiate(*r, local);
    EXPECT_TRUE(n) << n.error().Text();
    return *n;
  }
};

// A media server's answer to the client's "sendonly" H264 offer, as such servers write it.
const std::string kAnswer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 108 127\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:srvU\r\n"
    "a=ice-pwd:srvPassword0123456789ab\r\n"
    "a=ice-options:trickle\r\n"
    "a=mid:video\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=rtcp-fb:127 goog-remb\r\n"
    "a=rtcp-fb:127 transport-cc\r\n"
    "a=rtcp-fb:127 nack pli\r\n"
    "a=rtcp-fb:127 nack\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\r\n"
    "a=candidate:1 1 tcp 2130706431 127.0.0.1 40000 typ host tcptype passive\r\n";

// Runs an H264 answer through negotiation, applies it to a session on a loopback framed
// connection, and checks that a sent packet arrives protected and opens with the sender's
// negotiated format and source.
TEST(Negotiation, ServerAnswerGivesAVideoSenderThatReachesThePeer) {
  Client client(NewStream("stream"));
  auto track = client.stream->TrackByName("H264");
  // The offer the answer replies to announces the track's own source.
  auto offer = media::CreateMediaOffer(client.local, "sendonly", "video", H264());
  // The offer's mode is the one asked for; the answer replies with recvonly, which makes the
  // client a sender.
  ASSERT_EQ(offer.Mode, "sendonly");
  EXPECT_NE(std::ranges::find(offer.Attributes,
                              media::Attr{"ssrc", std::to_string(track->Source.SSRC) + " cname:stream"}),
            offer.Attributes.end());

  // The answer carries a crypto line, so negotiation must yield the remote cipher used in
  // SetCipher below.
  auto n = client.Negotiate(kAnswer);
  ASSERT_TRUE(n.Cipher);

  // The client end carries the session's packets; the server end's reader hands every frame it
  // reads to the recording peer.
  auto [c, s] = testing::TcpPair();
  ASSERT_TRUE(c && s);
  FrameConn conn(std::move(c));
  FrameConn serverConn(std::move(s));
  auto server = std::make_shared<testing::RecordingPeer>();
  // The reader runs until serverConn.Shutdown near the end of the test.
  auto reader = std::async(std::launch::async, [&] { return serverConn.Serve(server); });

  rtp::Session session(conn);
  int owner = 0;
  // owner is only compared by address, to show that the sender keeps the pointer it was given.
  auto got = ApplyNegotiation(n, session, *client.stream, &owner);
  ASSERT_TRUE(got) << got.error().Text();
  // recvonly from the server means nothing comes back, so no receivers are made.
  EXPECT_TRUE(got->Receivers.empty());
  ASSERT_EQ(got->Senders.size(), 1u);
  const uint32_t ssrc = track->Source.SSRC;
  auto sender = got->Senders.at(ssrc);
  EXPECT_EQ(sender->Track, track);
  EXPECT_EQ(sender->Owner, &owner);
  EXPECT_TRUE(sender->Enabled);
  // The Main profile weighs most; our feedback in our order, as the server spelled it.
  EXPECT_EQ(sender->Format, (Format{127, "H264", 90000, 0, {"nack", "nack pli", "goog-remb"},
                                    {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"}}));
  // The session numbers and protects the sender's packets from the sender's own source.
  EXPECT_EQ(session.Local(ssrc), sender->Local);
  // The session's source is a separate object from the track's own, yet it keeps the track's label
  // and, through the session lookup above, the track's SSRC.
  EXPECT_NE(sender->Local.get(), &track->Source);
  EXPECT_EQ(sender->Local->Label, track->Source.Label);

  // The first cipher protects what this session sends and the second opens what it receives; the
  // server's session below reverses the slots.
  session.SetCipher(keys(7), n.Cipher);
  const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x21};
  rtp::RTP p;
  // Type 96 is set on purpose: the sender rewrites it to the negotiated payload type, so the
  // opened packet shows 127.
  p.Type = 96;
  p.Time = 3000;
  p.Mark = true;
  p.Payload = idr;
  ASSERT_TRUE(sender->SendRTP(p));
  // Waits for the one frame the sender wrote; the recording peer holds it as raw protected bytes.
  auto wire = server->WaitFor(1);
  ASSERT_EQ(wire.size(), 1u);

  // The server's session, with the keys the client sends with, opens the packet.
  testing::Capture unused;
  // The Capture only gives the session a connection to own; this session only opens packets and
  // never sends.
  rtp::Session open(unused);
  auto remote = std::make_shared<rtp::Source>();
  remote->SSRC = ssrc;
  // Registers a remote source with the sender's SSRC so this session accepts the packet and passes
  // it to ServeRTP.
  open.AddRemote(remote);
  open.SetCipher(nullptr, keys(7));
  std::optional<rtp::RTP> opened;
  Bytes payload;
  open.ServeRTP = [&](const std::shared_ptr<rtp::Source>&, rtp::RTP& r) -> core::Status {
    opened = r;
    payload.assign(r.Payload.begin(), r.Payload.end());
    return {};
  };
  // Unprotects and parses the wire packet; ServeRTP copies the payload, since r.Payload may not
  // outlive the call.
  ASSERT_TRUE(open.ServePacket(wire[0]));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Type, 127);
  EXPECT_EQ(opened->SSRC, ssrc);
  EXPECT_EQ(opened->Time, 3000u);
  EXPECT_TRUE(opened->Mark);
  EXPECT_EQ(payload, idr);
  // The sender counts each packet it sent in its snapshot.
  EXPECT_EQ(sender->Snapshot().Packets, 1u);

  // Shutdown ends the reader blocked on the silent connection; its result is ignored, then both
  // ends are closed.
  serverConn.Shutdown();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  (void)reader.get();
  serverConn.Close();
  conn.Close();
}

// Ticks in one second of the receiver's clock.
int64_t ticksPerSecond(Receiver& r) {
  // Feeds a sender report tying RTP time 1000 to a fixed wall time, then tries each candidate
  // rate: with a 90000 clock, time 91000 maps to that wall time plus one second. Gives 0 when no
  // candidate matches.
  const auto wall = rtp::Clock::WallTime(std::chrono::seconds(1700000000));
  rtp::SR report;
  report.NTPTime = wall;
  report.Time = 1000;
  r.ServeSR(report);
  for (int64_t rate : {8000, 48000, 90000}) {
    if (r.WallTime(rtp::Time(1000 + rate)) == wall + 1s) return rate;
  }
  return 0;
}

// Minimal SDP pieces; each case appends a direction and optional ssrc lines after a media section.
const std::string kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=mid:video\r\n";
const std::string kAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=mid:audio\r\n";

// For each remote shape, checks which local tracks get senders, which remote sources get receivers
// with which track and clock rate, and that the session registers every source made.
TEST(Negotiation, SendersAndReceiversByShape) {
  struct Want {
    std::vector<std::string> senders;  // track names, by SSRC order
    // The clock rate is measured through ticksPerSecond rather than read from the format.
    std::map<uint32_t, std::pair<std::string, int64_t>> receivers;  // remote SSRC: track, clock rate
  };
  const struct {
    const char* name;
    std::string remote;
    Want want;
  } cases[] = {
      {"recvonly video", kHead + kVideo + "a=recvonly\r\n", {{"H264"}, {}}},
      {"sendonly video and audio: one receiver per remote source",
       kHead + kVideo + "a=sendonly\r\na=ssrc:11 cname:a\r\na=ssrc:12 cname:a\r\n" + kAudio +
           "a=sendonly\r\na=ssrc:21 cname:a\r\n",
       {{}, {{11, {"H264", 90000}}, {12, {"H264", 90000}}, {21, {"opus", 48000}}}}},
      {"sendrecv audio", kHead + kAudio + "a=sendrecv\r\na=ssrc:21 cname:a\r\n", {{"opus"}, {{21, {"opus", 48000}}}}},
      {"inactive", kHead + kVideo + "a=inactive\r\na=ssrc:11 cname:a\r\n", {{}, {}}},
      {"rejected (port 0)",
       kHead + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\na=mid:video\r\n",
       {{}, {}}},
  };
  for (const auto& c : cases) {
    Client client(NewStream("stream"));
    auto n = client.Negotiate(c.remote);
    testing::Capture conn;
    rtp::Session session(conn);
    // The client's own address serves as the owner; only its identity matters.
    auto got = ApplyNegotiation(n, session, *client.stream, &client);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();

    std::vector<std::string> senders;
    // Senders is iterated in key order, which is why want.senders lists names by SSRC.
    for (const auto& [ssrc, s] : got->Senders) {
      senders.push_back(s->Track->Format.Name);
      EXPECT_EQ(ssrc, s->Track->Source.SSRC) << c.name;
      EXPECT_EQ(s->Track, client.stream->TrackByName(s->Track->Format.Name)) << c.name;
      EXPECT_EQ(session.Local(ssrc), s->Local) << c.name;
    }
    EXPECT_EQ(senders, c.want.senders) << c.name;

    std::map<uint32_t, std::pair<std::string, int64_t>> receivers;
    for (const auto& [ssrc, r] : got->Receivers) {
      EXPECT_EQ(r->Remote->SSRC, ssrc) << c.name;
      EXPECT_EQ(session.Remote(ssrc), r->Remote) << c.name;
      EXPECT_EQ(r->Local->SSRC, r->Track->Source.SSRC) << c.name;
      EXPECT_EQ(session.Local(r->Local->SSRC), r->Local) << c.name;
      // Every new receiver starts from the same initial bitrate.
      EXPECT_EQ(r->Bitrate, Receiver::kInitialBitrate) << c.name;
      receivers[ssrc] = {r->Track->Format.Name, ticksPerSecond(*r)};
    }
    EXPECT_EQ(receivers, c.want.receivers) << c.name;
    // Applying a negotiation registers sources but sends nothing on the connection.
    EXPECT_TRUE(conn.Packets().empty()) << c.name;
  }
}

// A failed apply registers nothing: no local source from the negotiation and no remote source
// stays in the session.
TEST(Negotiation, MissingTrackRefusesEverything) {
  // Negotiated against a stream with both tracks, applied to one without opus: the video
  // sender could be made, the audio receiver cannot, so neither is.
  Client client(NewStream("stream"));
  auto n = client.Negotiate(kHead + kVideo + "a=recvonly\r\n" + kAudio + "a=sendonly\r\na=ssrc:21 cname:a\r\n");
  ASSERT_EQ(n.Senders.size(), 1u);
  ASSERT_EQ(n.Receivers.size(), 1u);

  // A stream made with only the H264 format, so the negotiated opus receiver finds no track.
  auto videoOnly = NewStreamFormats("video", std::vector<Format>{H264()});
  testing::Capture conn;
  rtp::Session session(conn);
  // nullptr as owner is accepted here, since the call fails before any sender would keep it.
  auto got = ApplyNegotiation(n, session, *videoOnly, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "rtc: stream video has no track opus");
  for (const auto& s : n.LocalSources) EXPECT_EQ(session.Local(s->SSRC), nullptr);
  EXPECT_EQ(session.Remote(21), nullptr);
}

}  // namespace
}  // namespace rtclib::rtc
