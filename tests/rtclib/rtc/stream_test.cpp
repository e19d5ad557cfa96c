/*
 * Checks that packets reach peers with rewritten payload type, SSRC and timestamps. Tests feed
 * packets either straight into a Sender or into a stream through an origin with `SendRTP`, which
 * passes them to the track's senders and sinks. Each `Out` is one peer's sending side: a session
 * whose datagrams land in a `testing::Capture`, read back through `Out::RTP`. Stream packets are
 * dropped as "stale origin" until `SetAvailableFormats` names an origin, and a new origin puts
 * every sender back into a reset. The last tests cover the stream model, format selection, bitrate
 * text and counting, and a receiver's feedback packets and clock.
 */
#include "rtclib/rtc/stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "rtclib/rtc/bitrate.h"
#include "rtclib/rtc/fixtures.h"
#include "rtclib/rtc/format.h"
#include "rtclib/rtc/receiver.h"
#include "rtclib/rtp/pli.h"
#include "rtclib/rtp/tmmbr.h"

namespace rtclib::rtc {
namespace {

using testing::Bytes;

// Builds a cipher from the default protection profile with a 30-byte key of one repeated byte; the
// dereference assumes `NewCipher` succeeds. `Out` sends with key 1 and receives with key 2.
std::shared_ptr<rtp::Cipher> keys(uint8_t fill) {
  return *rtp::NewCipher(rtp::DefaultProtectionProfile, Bytes(30, fill));
}

// Copies only SSRC, CName, MSID and Label into a new Source, so the session registers its own
// object with the track's SSRC rather than the track's Source itself.
std::shared_ptr<rtp::Source> copyOf(const rtp::Source& s) {
  auto c = std::make_shared<rtp::Source>();
  c->SSRC = s.SSRC;
  c->CName = s.CName;
  c->MSID = s.MSID;
  c->Label = s.Label;
  return c;
}

// The clear header fields of a sent packet.
struct Sent {
  uint8_t Type;
  rtp::Time Time;
  uint32_t SSRC;
  bool Mark;
  // The defaulted equality lets tests compare whole vectors of sent packets at once.
  bool operator==(const Sent&) const = default;
};

// One peer's sending side: a session whose packets are captured, and a sender on track.
struct Out {
  // `session` is constructed with a reference to `conn`, so `conn` must stay declared first:
  // members are initialised in declaration order.
  testing::Capture conn;
  rtp::Session session{conn};
  std::shared_ptr<Sender> sender;

  // The local source carries the track's SSRC, so the sender's packets leave with that SSRC.
  // `owner` is passed to the sender and defaults to no origin.
  explicit Out(const std::shared_ptr<Track>& track, Format f = H264(), Origin owner = nullptr) {
    auto local = copyOf(track->Source);
    session.AddLocal(local);
    session.SetCipher(keys(1), keys(2));
    sender = std::make_shared<Sender>(session, local, track, std::move(f), owner);
  }

  // Skips RTCP datagrams and parses the rest; the `p->` dereferences assume every captured
  // non-RTCP datagram parses as RTP.
  std::vector<Sent> RTP() const {
    std::vector<Sent> out;
    for (const auto& b : conn.Packets()) {
      if (rtp::IsRTCP(b)) continue;
      auto p = rtp::ParseRTP(std::span<const uint8_t>(b));
      out.push_back(Sent{p->Type, p->Time, p->SSRC, p->Mark});
    }
    return out;
  }
  std::vector<rtp::Time> Times() const {
    std::vector<rtp::Time> t;
    for (const auto& s : RTP()) t.push_back(s.Time);
    return t;
  }
};

// Payloads of one H.264 unit each.
const Bytes kSPS{0x67, 0x42, 0xC0, 0x1F}, kPPS{0x68, 0xCE, 0x3C, 0x80}, kIDR{0x65, 0x88, 0x84, 0x00},
    kSlice{0x41, 0x9A, 0x02, 0x03};

// Every input carries SSRC 4242, so the tests can see that senders replace it with the track's
// SSRC.
rtp::RTP packet(uint8_t type, rtp::Time t, const Bytes& payload, bool mark = false) {
  rtp::RTP p;
  p.Type = type;
  p.Time = t;
  p.SSRC = 4242;
  p.Mark = mark;
  p.Payload = payload;
  return p;
}

// One input packet; `key` and `codec` become the packet's Keyframe and CodecData flags.
struct In {
  uint8_t type;
  rtp::Time time;
  bool key;    // flagged keyframe
  bool codec;  // flagged codec data
  bool mark;
};

// `start` is restored into the sender before sending, and `keyframeOnly` is copied into its
// KeyframeOnly.
struct TimestampCase {
  const char* name;
  Sender::State start;
  uint32_t keyframeOnly;
  std::vector<In> in;
  std::vector<rtp::Time> out;  // timestamps of the packets sent; dropped ones are absent
  rtp::Time offset;            // afterwards
};

TEST(Sender, TimestampsAndGates) {
  // First case traced: the reset drops the non-key packet. The key packet at 900000 goes out at
  // 5000 + 45000 = 50000, half a second at 90 kHz. The offset becomes 50000 − 900000 modulo 2^32,
  // so 903600 goes out at 53600. In the second case, 0x200 + 0xFFFFFF00 wraps to 0x100.
  const TimestampCase cases[] = {
      {"a reset drops non-key packets and continues half a second on at the key packet",
       {.Reset = true, .Last = 5000},
       0,
       {{96, 900000, false, false, false}, {96, 900000, true, false, true}, {96, 903600, false, false, true}},
       {50000, 53600},
       rtp::Time(50000 - 900000)},
      {"ordinary packets keep the offset, in 32-bit arithmetic",
       {.Offset = 0xFFFFFF00},
       0,
       {{96, 0x200, false, false, true}, {96, 0, false, false, true}},
       {0x100, 0xFFFFFF00},
       0xFFFFFF00},
      {"payload type 0 at time 0 goes half a second after the last one sent",
       {.Last = 1000, .Offset = 7},
       0,
       {{0, 0, true, false, true}},
       {46000},
       46000},
      {"every packet of a picture at time 0 keeps one time, and the next picture follows it",
       {},
       0,
       {{0, 0, false, true, false},
        {0, 0, false, true, false},
        {0, 0, true, false, false},
        {0, 0, true, false, true},
        {0, 3600, false, false, true}},
       {45000, 45000, 45000, 45000, 48600},
       45000},
      {"a second picture at time 0 is a picture of its own",
       {},
       0,
       {{0, 0, true, false, true}, {0, 0, true, false, true}},
       {45000, 90000},
       90000},
      {"a key picture at time 0 ends a reset",
       {.Reset = true, .Last = 100},
       0,
       {{0, 0, false, false, true}, {0, 0, true, true, true}, {0, 3600, false, false, true}},
       {45100, 48700},
       45100},
      {"keyframe-only lets key and codec packets through",
       {},
       1,
       {{96, 10, false, false, true}, {96, 20, true, false, true}, {96, 30, false, true, true}},
       {20, 30},
       0},
  };
  auto stream = NewStream("s");
  auto track = stream->TrackByName("H264");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Out o(track);
    o.sender->Restore(c.start);
    o.sender->KeyframeOnly = c.keyframeOnly;
    for (const auto& in : c.in) {
      auto p = packet(in.type, in.time, kSlice, in.mark);
      p.Keyframe = in.key;
      p.CodecData = in.codec;
      // Dropped packets are not errors either: `SendRTP` succeeds whether or not a packet goes
      // out.
      ASSERT_TRUE(o.sender->SendRTP(p));
    }
    EXPECT_EQ(o.Times(), c.out);
    auto st = o.sender->Snapshot();
    EXPECT_EQ(st.Offset, c.offset);
    // Every case either starts without a reset or passes a key packet, so none ends still
    // resetting.
    EXPECT_FALSE(st.Reset);
    EXPECT_EQ(st.Packets, c.out.size());
    // Each sent packet counts a 12-byte header plus the 4-byte slice, so two sent packets give 32
    // octets.
    EXPECT_EQ(st.Octets, c.out.size() * (12 + kSlice.size()));
    for (const auto& s : o.RTP()) {
      EXPECT_EQ(s.Type, 120) << "the negotiated payload type";
      EXPECT_EQ(s.SSRC, track->Source.SSRC);
    }
  }
}

TEST(Sender, SenderReports) {
  auto track = NewStream("s")->TrackByName("H264");
  Out o(track);
  rtp::SR report;
  report.NTPTime = rtp::WallTime(std::chrono::seconds(1700000000));
  report.Time = 5000;
  report.Packets = 99;
  report.Octets = 9999;

  o.sender->Restore({.Packets = 3, .Octets = 300, .Reset = true, .Offset = 1000});
  // While the sender waits for a key packet after a reset, `SR` yields nothing.
  EXPECT_FALSE(o.sender->SR(report)) << "no report while waiting for a key packet";

  o.sender->Restore({.Packets = 3, .Octets = 300, .Offset = 1000});
  // The inner report is built from the non-reset state, so `.value()` holds. It is then passed as
  // the compound list of the outer report.
  auto r = o.sender->SR(report, {o.sender->SR(report).value()});
  ASSERT_TRUE(r);
  Bytes b;
  r->Pack(b);
  auto parsed = rtp::ParseRTCP(std::span<const uint8_t>(b));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Type, rtp::TypeSR);
  EXPECT_EQ(parsed->SSRC, track->Source.SSRC);
  rtp::SR sr;
  ASSERT_TRUE(parsed->ParseSR(sr));
  EXPECT_EQ(sr.Time, 4000u) << "the report's time less the offset";
  EXPECT_EQ(sr.Packets, 3u);
  EXPECT_EQ(sr.Octets, 300u);
  EXPECT_EQ(sr.NTPTime, report.NTPTime);
  EXPECT_EQ(parsed->Compound.size(), 1u) << "the compound list follows";
}

// An origin publishes a key picture and one more; a sender started afterwards gets the last
// sender report and the held pictures at once, in order, before anything newly forwarded.
TEST(Track, NewSenderStartsWithTheBootstrapReplay) {
  auto stream = NewStream("s");
  auto track = stream->TrackByName("H264");
  int publisher = 0;
  stream->SetAvailableFormats(&publisher, {H264()});

  auto send = [&](rtp::RTP p) { ASSERT_TRUE(stream->SendRTP(&publisher, *track, p)); };
  // The expected bootstrap summary below is what remains after the key picture replaced this
  // earlier slice.
  send(packet(96, 9000, kSlice, true));  // dropped from the buffer by the key picture
  send(packet(96, 12600, kSPS));
  send(packet(96, 12600, kPPS));
  send(packet(96, 12600, kIDR, true));
  send(packet(96, 16200, kSlice, true));
  EXPECT_EQ(track->Bootstrap(), "3kc|1");
  rtp::SR report;
  report.Time = 12600;
  // The stored report is what a sender started later receives first.
  ASSERT_TRUE(stream->SendSR(&publisher, *track, report));

  Out o(track);
  o.sender->Start();
  EXPECT_EQ(track->SenderCount(), 1u);
  auto packets = o.conn.Packets();
  // The count is the report plus four held RTP packets: SPS, PPS and IDR at 12600, and the slice
  // at 16200.
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(rtp::IsRTCP(packets[0])) << "the last report first";
  EXPECT_EQ(o.Times(), (std::vector<rtp::Time>{12600, 12600, 12600, 16200}));

  send(packet(96, 19800, kSlice, true));
  EXPECT_EQ(o.Times(), (std::vector<rtp::Time>{12600, 12600, 12600, 16200, 19800}));
  EXPECT_EQ(o.RTP().back().Mark, true);

  o.sender->Stop();
  EXPECT_EQ(track->SenderCount(), 0u);
  send(packet(96, 23400, kSlice, true));
  EXPECT_EQ(o.RTP().size(), 5u) << "a stopped sender is no longer fed";

  // A peer that goes without stopping its sender leaves nothing behind for the track to feed.
  {
    // This sender is destroyed without `Stop`. The count dropping to zero shows the track does not
    // keep it alive, and the send below must still succeed.
    Out gone(track);
    gone.sender->Start();
    EXPECT_EQ(track->SenderCount(), 1u);
  }
  EXPECT_EQ(track->SenderCount(), 0u);
  send(packet(96, 27000, kSlice, true));
}

// Records what a sink is told; fails its sends with Fail when set.
struct RecordingSink : Sink {
  // Records the SSRC of every call. Packets are recorded before the configured failure is
  // returned, so a failed send still counts.
  void Reset(uint32_t ssrc) override { Resets.push_back(ssrc); }
  core::Status SendRTP(uint32_t ssrc, const rtp::RTP&) override {
    Packets.push_back(ssrc);
    if (!Fail.empty()) return core::Fail(Fail);
    return {};
  }
  core::Status Sync(uint32_t ssrc, const rtp::SR&) override {
    Syncs.push_back(ssrc);
    return {};
  }
  std::string Fail;
  std::vector<uint32_t> Resets, Packets, Syncs;
};

TEST(MediaStream, OriginsResetsAndSinks) {
  core::LogCapture log;
  auto stream = NewStream("s");
  auto track = stream->TrackByName("opus");
  int first = 0, second = 0;
  auto sink = std::make_shared<RecordingSink>();
  track->AddSink(sink);
  Out o(track, Opus());
  o.sender->Start();

  auto p = packet(96, 48000, kSlice, true);
  auto stale = stream->SendRTP(&first, *track, p);
  ASSERT_FALSE(stale) << "no origin yet";
  EXPECT_EQ(stale.error().Text(), "stale origin");
  EXPECT_TRUE(o.RTP().empty());

  stream->SetAvailableFormats(&first, {Opus()});
  EXPECT_EQ(stream->CurrentOrigin(), &first);
  // Naming the first origin resets each sink once, with the track's SSRC.
  EXPECT_EQ(sink->Resets, std::vector<uint32_t>{track->Source.SSRC});
  ASSERT_TRUE(stream->SendRTP(&first, *track, p));
  EXPECT_EQ(stream->SendRTP(&second, *track, p).error().Text(), "stale origin");
  // 24000 is half a second at a 48 kHz clock.
  EXPECT_EQ(o.Times(), std::vector<rtp::Time>{24000}) << "audio packets are all key: the reset ends at once";

  // A new origin resets every sender: timestamps continue half a second after the last one.
  stream->SetAvailableFormats(&second, {Opus()});
  EXPECT_TRUE(o.sender->Snapshot().Reset);
  auto q = packet(96, 7000, kSlice, true);
  ASSERT_TRUE(stream->SendRTP(&second, *track, q));
  // The new origin's first packet goes out half a second after the last one: 24000 + 24000 =
  // 48000.
  EXPECT_EQ(o.Times(), (std::vector<rtp::Time>{24000, 48000}));

  stream->RemoveOrigin(&first);
  EXPECT_EQ(stream->CurrentOrigin(), &second) << "only the current origin is removed";
  stream->RemoveOrigin(&second);
  EXPECT_EQ(stream->CurrentOrigin(), nullptr);
  EXPECT_TRUE(log.Contains("remove origin: s ")) << ::testing::PrintToString(log.Lines());

  // A failing sink is dropped; a closed one quietly.
  stream->SetAvailableFormats(&first, {Opus()});
  sink->Fail = "disk full";
  ASSERT_TRUE(stream->SendRTP(&first, *track, p));
  EXPECT_TRUE(log.Contains("disk full"));
  ASSERT_TRUE(stream->SendRTP(&first, *track, p));
  // Traced: one packet from the first origin, one from the second, then the failing one that gets
  // the sink dropped. The later send no longer reaches it, so the count stays at three.
  EXPECT_EQ(sink->Packets.size(), 3u) << "not fed after its failure";
  auto closed = std::make_shared<RecordingSink>();
  closed->Fail = "write: broken pipe";
  track->AddSink(closed);
  ASSERT_TRUE(stream->SendRTP(&first, *track, p));
  ASSERT_TRUE(stream->SendRTP(&first, *track, p));
  // This sink gets one packet and is dropped after its broken-pipe failure, and that failure
  // leaves no log line.
  EXPECT_EQ(closed->Packets.size(), 1u);
  EXPECT_FALSE(log.Contains("broken pipe"));
}

TEST(MediaStream, DepacketisingErrorsAreLoggedAndSendingGoesOn) {
  core::LogCapture log;
  auto stream = NewStream("cam");
  auto track = stream->TrackByName("H264");
  int origin = 0;
  stream->SetAvailableFormats(&origin, {H264()});
  Out o(track);
  o.sender->Start();
  Bytes empty;
  // The empty payload cannot be depacketised, yet the packet is still forwarded to the sender.
  auto p = packet(96, 100, empty, true);
  ASSERT_TRUE(stream->SendRTP(&origin, *track, p));
  EXPECT_TRUE(log.Contains("stream[cam] depack error payload too short"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(o.RTP().size(), 1u);
}

TEST(MediaStream, AliasGetsACopyOfEverything) {
  auto main = NewStream("main"), copy = NewStream("copy");
  main->SetAlias(copy);
  // Making `copy` an alias sets `main` itself as `copy`'s origin.
  EXPECT_EQ(copy->CurrentOrigin(), main.get());
  int origin = 0;
  main->SetAvailableFormats(&origin, {Opus()});
  auto track = main->TrackByName("opus");
  Out direct(track, Opus()), aliased(copy->TrackByName("opus"), Opus());
  direct.sender->Start();
  aliased.sender->Start();
  auto p = packet(96, 960, kSlice, true);
  ASSERT_TRUE(main->SendRTP(&origin, *track, p));
  EXPECT_EQ(direct.RTP().size(), 1u);
  EXPECT_EQ(aliased.RTP().size(), 1u);
  // The aliased copy goes out with the copy track's SSRC, not the main track's.
  EXPECT_EQ(aliased.RTP()[0].SSRC, copy->TrackByName("opus")->Source.SSRC);
}

TEST(MediaStream, ModelOfNewStream) {
  auto s = NewStream("stream");
  EXPECT_EQ(s->ID.size(), 16u);
  auto video = s->TrackByName("H264"), audio = s->TrackByName("opus");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->Kind, TrackKind::Video);
  EXPECT_EQ(audio->Kind, TrackKind::Audio);
  EXPECT_NE(video->Source.SSRC, audio->Source.SSRC);
  EXPECT_EQ(video->Source.CName, "stream");
  EXPECT_EQ(video->Source.MSID, "stream");
  EXPECT_EQ(video->Source.Label.size(), 16u);
  EXPECT_EQ(video->String(), fmt::format("Source [SSRC={} CName=stream]", video->Source.SSRC));
  // The message states that only H264 keeps a bootstrap buffer, so this is empty for audio.
  EXPECT_EQ(audio->Bootstrap(), "") << "only H264 keeps a bootstrap buffer";

  // The requested payload type and feedback (filtered), the stream's own parameters; names
  // match in any case.
  Format asked{96, "h264", 90000, 0, {"NACK PLI", "transport-cc", "nack"}, {"profile-level-id=42e01f"}};
  auto f = s->SelectFormat(std::vector<Format>{asked});
  ASSERT_TRUE(f);
  // Payload type 96 and the requested name case are kept. Feedback keeps "nack" and "NACK PLI" but
  // not "transport-cc", and the parameters become the stream's own H264 ones.
  EXPECT_EQ(*f, (Format{96, "h264", 90000, 0, {"nack", "NACK PLI"}, H264().Params}));
  // A stream offering only Opus has nothing to match an h264 request.
  EXPECT_FALSE(NewStreamFormats("a", std::vector<Format>{Opus()})->SelectFormat(std::vector<Format>{asked}));
  EXPECT_EQ(String(TrackKind::Video), "video");
  // A kind with no name prints as its number.
  EXPECT_EQ(String(TrackKind(7)), "7");
}

TEST(Bitrate, TextAndCounter) {
  // A value stays in its unit up to 10000 of it; beyond that it is divided by 1000 and truncated,
  // so 10001 gives 10kbit/s.
  const std::pair<int64_t, const char*> texts[] = {
      {500000, "500kbit/s"},        {10000, "10000bit/s"},
      {10001, "10kbit/s"},          {-5, "-5bit/s"},
      {10000000, "10000kbit/s"},    {10000001, "10Mbit/s"},
      {10000000000, "10000Mbit/s"}, {10000000001, "10Gbit/s"},
  };
  for (auto [v, text] : texts) EXPECT_EQ(Bitrate{v}.String(), text) << v;
  // The JSON form is whole kbit/s, truncated: 500999 gives 500.
  EXPECT_EQ(Bitrate{500999}.JSON(), 500);

  BitrateCounter c;
  c.Add(10, 1000);
  c.Add(5, 1000);
  EXPECT_EQ(c.Bytes(1000), 15);
  c.Add(7, 1016);  // the same bucket, a new second: counting restarts
  EXPECT_EQ(c.Bytes(1016), 7);
  // After the add at 1016, the bucket holds only the newer second, so asking about 1000 gives 0.
  EXPECT_EQ(c.Bytes(1000), 0);
}

TEST(MediaReceiver, FeedbackAndClock) {
  testing::Capture conn;
  rtp::Session session{conn};
  auto local = std::make_shared<rtp::Source>(), remote = std::make_shared<rtp::Source>();
  local->SSRC = 11;
  remote->SSRC = 22;
  auto track = NewStream("s")->TrackByName("H264");
  Receiver r(session, local, remote, track, H264());
  // A new receiver starts at 500000; the TMMBR below carries the changed value of 750000.
  EXPECT_EQ(r.Bitrate, 500000);
  r.Bitrate = 750000;

  auto parse = [](const rtp::RTCP& p, Bytes& b) {
    p.Pack(b);
    return rtp::ParseRTCP(std::span<const uint8_t>(b));
  };
  Bytes b1, b2, b3;
  auto pli = parse(r.PLI(), b1);
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->Type, rtp::TypePSFB);
  EXPECT_EQ(pli->SSRC, 11u);
  // The PLI is sent from the local SSRC 11 and names the remote SSRC 22.
  EXPECT_EQ(pli->ParsePLI()->SSRC, 22u);

  auto tmmbr = parse(r.TMMBR(), b2);
  ASSERT_TRUE(tmmbr);
  EXPECT_EQ(tmmbr->Type, rtp::TypeRTPFB);
  EXPECT_EQ(tmmbr->Flags, rtp::FormatTMMBR);
  auto entries = tmmbr->ParseTMMBR();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->Entries.size(), 1u);
  EXPECT_EQ(entries->Entries[0].SSRC, 22u);
  EXPECT_EQ(entries->Entries[0].MxTBR, 750000u);

  // A receiver report with a PLI appended as its compound list.
  auto rr = parse(r.RR({r.PLI()}), b3);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->Type, rtp::TypeRR);
  EXPECT_EQ(rr->SSRC, 11u);
  ASSERT_TRUE(rr->ParseCompound());
  EXPECT_EQ(rr->Compound.size(), 1u);

  rtp::SR report;
  report.NTPTime = rtp::WallTime(std::chrono::seconds(1700000000));
  report.Time = 90000;
  EXPECT_FALSE(r.Synced());
  r.ServeSR(report);
  EXPECT_TRUE(r.Synced());
  EXPECT_EQ(r.WallTime(90000), report.NTPTime);
  // Once synced, RTP time maps onto the report's wall clock: 90000 more ticks is one second at 90
  // kHz.
  EXPECT_EQ(r.WallTime(180000), report.NTPTime + std::chrono::seconds(1));
}

}  // namespace
}  // namespace rtclib::rtc
