/*
 * Drives Session end to end over in-memory connections. One session protects and sends RTP and
 * RTCP into a capturing connection, and a second session holding the crossed keys serves the
 * captured bytes to its ServeRTP and ServeRTCP callbacks. Further tests cover sources built from
 * ssrc attributes, the timestamp Clock across 32-bit wraps and wall-clock sync, and the
 * VideoBootstrap buffer that keeps the newest key picture.
 */
#include "rtclib/rtp/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "rtclib/rtp/bootstrap.h"
#include "rtclib/rtp/clock.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/source.h"

namespace rtclib::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// A packet connection that keeps every packet it is given, packed as the real ones pack them.
class Capture : public opt::PacketConn {
 public:
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "local"; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("not readable"); }
  std::string RemoteAddr() const override { return "remote"; }
  // Each packer runs at once into its own fresh buffer under mu_. The concurrency test calls Send
  // from two threads, and without the lock they would race on packets.
  core::Status Send(const opt::PackFuncs& packers) override {
    std::lock_guard lock(mu_);
    for (const auto& p : packers) {
      Bytes b;
      p(b);
      packets.push_back(std::move(b));
    }
    return {};
  }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("not writable"); }

  std::vector<Bytes> packets;

 private:
  std::mutex mu_;
};

std::shared_ptr<Source> source(uint32_t ssrc) {
  auto s = std::make_shared<Source>();
  s->SSRC = ssrc;
  s->CName = "cn";
  return s;
}

// Each fill value gives a distinct 30-byte master key for the default profile.
std::shared_ptr<Cipher> keys(uint8_t fill) {
  return *NewCipher(DefaultProtectionProfile, Bytes(30, fill));
}

// Two ends of one media path: `tx` sends on SSRC 1 with keys A, `rx` knows SSRC 1 as remote
// and receives with keys A; each keeps what it was handed.
struct Pair {
  Capture txConn, rxConn;
  Session tx{txConn}, rx{rxConn};
  std::vector<std::pair<uint32_t, Bytes>> rtp;
  std::vector<std::pair<uint32_t, uint32_t>> rtcp;  // SSRC, SRTCP index

  Pair() {
    tx.AddLocal(source(1));
    rx.AddRemote(source(1));
    // The two key sets go in opposite order on each side, so what one side protects with is what
    // the other unprotects with.
    tx.SetCipher(keys(0xA), keys(0xB));
    rx.SetCipher(keys(0xB), keys(0xA));
    rx.ServeRTP = [this](const std::shared_ptr<Source>& s, RTP& p) -> core::Status {
      rtp.emplace_back(s->SSRC, Bytes(p.Payload.begin(), p.Payload.end()));
      return {};
    };
    rx.ServeRTCP = [this](const std::shared_ptr<Source>& s, RTCP& p) -> core::Status {
      rtcp.emplace_back(s->SSRC, p.Seq);
      return {};
    };
  }
};

RTP packet(uint32_t ssrc, const Bytes& payload) {
  RTP p;
  p.Type = 96;
  p.SSRC = ssrc;
  p.Payload = payload;
  return p;
}

TEST(Session, ProtectsNumbersAndServesBothKinds) {
  Pair s;
  Bytes payload{1, 2, 3, 4, 5};
  ASSERT_TRUE(s.tx.SendRTP(packet(1, payload)));
  ASSERT_TRUE(s.tx.SendRTP(packet(1, payload)));
  RTCP pli;
  pli.Type = TypePSFB;
  pli.Flags = FormatPLI;
  pli.SSRC = 1;
  pli.PayloadFunc = [](Bytes& b) { PLI{9}.Pack(b); };
  ASSERT_TRUE(s.tx.SendRTCP(&pli));
  ASSERT_TRUE(s.tx.SendRTCP(&pli));
  ASSERT_TRUE(s.tx.SendRTCP(nullptr));
  ASSERT_EQ(s.txConn.packets.size(), 4u);

  auto first = ParseRTP(std::span<const uint8_t>(s.txConn.packets[0]));
  auto second = ParseRTP(std::span<const uint8_t>(s.txConn.packets[1]));
  // The session numbers a source's packets itself, starting from 0 and adding one per send.
  EXPECT_EQ(first->Seq, 0u);
  EXPECT_EQ(second->Seq, 1u);
  // A 12-byte head, 5 payload bytes and the 10-byte tag of the default profile make 27 bytes.
  EXPECT_EQ(s.txConn.packets[0].size(), 12 + payload.size() + 10) << "SRTP tag";
  // The clear payload must not appear anywhere in the wire bytes, which shows it was encrypted.
  EXPECT_FALSE(std::search(s.txConn.packets[0].begin(), s.txConn.packets[0].end(), payload.begin(),
                           payload.end()) != s.txConn.packets[0].end())
      << "payload sent in clear";

  // RTP and RTCP packets alike go through the one ServePacket call, which tells them apart and
  // dispatches each to its own callback.
  for (auto& p : s.txConn.packets) ASSERT_TRUE(s.rx.ServePacket(p));
  ASSERT_EQ(s.rtp.size(), 2u);
  EXPECT_EQ(s.rtp[0], (std::pair<uint32_t, Bytes>{1, payload}));
  EXPECT_EQ(s.rtcp, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 1}})) << "SRTCP index from 0";

  // A flipped bit is refused and not dispatched.
  ASSERT_TRUE(s.tx.SendRTP(packet(1, payload)));
  auto bad = s.txConn.packets.back();
  // Byte 14 lies in the protected payload after the 12-byte head, so the tag no longer matches and
  // nothing reaches ServeRTP.
  bad[14] ^= 1;
  EXPECT_EQ(s.rx.ServePacket(bad).error(), ErrBadAuthorizationTag);
  EXPECT_EQ(s.rtp.size(), 2u);
}

// The peer's serve task packs long after the caller's buffer is gone; the packet must carry
// its own bytes by then (ASan reports a use after free otherwise).
TEST(Session, PacketsOutliveTheCallersBuffer) {
  // Deferred holds the packers unrun until the loop at the end. Any packer still pointing at the
  // caller's payload would then read bytes that were overwritten and freed.
  struct Deferred : Capture {
    core::Status Send(const opt::PackFuncs& packers) override {
      queued.insert(queued.end(), packers.begin(), packers.end());
      return {};
    }
    opt::PackFuncs queued;
  } conn;
  Session tx{conn};
  tx.AddLocal(source(1));
  tx.SetCipher(keys(0xA), keys(0xB));
  {
    auto payload = std::make_unique<Bytes>(Bytes{1, 2, 3});
    ASSERT_TRUE(tx.SendRTP(packet(1, *payload)));
    // The buffer is overwritten right after SendRTP and freed when the block ends, so the later
    // pack yields 1, 2, 3 only if SendRTP kept its own bytes.
    std::fill(payload->begin(), payload->end(), 0xEE);
  }
  Bytes held{4, 5};
  // Own makes the packet hold its payload, so changing held afterwards must not reach the bytes
  // sent.
  RTP owned = packet(1, held).Own();
  held.assign({0xEE, 0xEE});
  ASSERT_TRUE(tx.SendRTP(owned));

  Capture rxConn;
  Session rx{rxConn};
  rx.AddRemote(source(1));
  rx.SetCipher(keys(0xB), keys(0xA));
  std::vector<Bytes> got;
  rx.ServeRTP = [&](const std::shared_ptr<Source>&, RTP& p) -> core::Status {
    got.emplace_back(p.Payload.begin(), p.Payload.end());
    return {};
  };
  // Only now do the queued packers run, after both buffers given to SendRTP were changed.
  for (auto& pack : conn.queued) {
    Bytes b;
    pack(b);
    ASSERT_TRUE(rx.ServePacket(b));
  }
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 2, 3}, {4, 5}}));
}

TEST(Session, ConcurrentSendersNeverShareASequenceNumber) {
  Pair s;
  constexpr int kPerTask = 500;
  Bytes payload{7};
  // Two jthreads each send 500 packets on the same source and join when the inner block ends,
  // before the packets are read.
  auto send = [&] {
    for (int i = 0; i < kPerTask; i++) ASSERT_TRUE(s.tx.SendRTP(packet(1, payload)));
  };
  { std::jthread a(send), b(send); }
  std::set<uint64_t> seqs;
  for (const auto& p : s.txConn.packets) seqs.insert(ParseRTP(std::span<const uint8_t>(p))->Seq);
  // 1000 distinct numbers whose largest is 999 means each of 0 to 999 was used exactly once.
  EXPECT_EQ(seqs.size(), size_t(2 * kPerTask));
  EXPECT_EQ(*seqs.rbegin(), uint64_t(2 * kPerTask - 1));
}

TEST(Session, UnknownAndUnannouncedSources) {
  Pair s;
  // Sending on an SSRC never added with AddLocal fails with that SSRC in the text, for RTP and
  // RTCP alike.
  auto err = s.tx.SendRTP(packet(7, {1}));
  EXPECT_EQ(err.error().Text(), "unknown source: 7");
  RTCP r;
  r.Type = TypeRR;
  r.SSRC = 8;
  EXPECT_EQ(s.tx.SendRTCP(&r).error().Text(), "unknown source: 8");

  // A second sender of the peer that was never announced, protected with the same keys.
  Capture conn;
  Session other(conn);
  other.AddLocal(source(42));
  other.SetCipher(keys(0xA), keys(0xB));
  ASSERT_TRUE(other.SendRTP(packet(42, {9, 9})));
  auto wire = conn.packets[0];

  // Each attempt serves a fresh copy of the wire bytes, since a served packet may be rewritten in
  // place.
  auto copy = wire;
  EXPECT_EQ(s.rx.ServePacket(copy).error().Text(), "unknown source: 42");
  // With no NewSource callback, an unknown SSRC is refused and no remote source is created.
  EXPECT_EQ(s.rx.Remote(42), nullptr) << "nothing added";

  std::vector<uint32_t> asked;
  // NewSource is asked about the unknown SSRC. The source it returns becomes a known remote and
  // receives the session's receiving keys, which is why the packet protected with the same keys
  // now decrypts.
  s.rx.NewSource = [&](uint32_t ssrc) {
    asked.push_back(ssrc);
    return source(ssrc);
  };
  copy = wire;
  ASSERT_TRUE(s.rx.ServePacket(copy));
  ASSERT_EQ(s.rtp.size(), 1u);
  EXPECT_EQ(s.rtp[0], (std::pair<uint32_t, Bytes>{42, {9, 9}}));
  ASSERT_NE(s.rx.Remote(42), nullptr);
  EXPECT_NE(s.rx.Remote(42)->Cipher, nullptr) << "the new source got the receiving keys";
  EXPECT_EQ(asked, (std::vector<uint32_t>{42})) << "made once, then known";

  // A callback that returns null declines the SSRC, which gives the same unknown-source error.
  s.rx.NewSource = [](uint32_t) { return std::shared_ptr<Source>(); };
  Bytes stranger = wire;
  // Byte 11 is the last byte of the SSRC field at bytes 8 to 11, so 42 becomes 43.
  stranger[11] = 43;
  EXPECT_EQ(s.rx.ServePacket(stranger).error().Text(), "unknown source: 43");
  // Eleven bytes cannot hold the SSRC, so the length error comes back rather than an unknown
  // source.
  EXPECT_EQ(s.rx.ServePacket(std::span<uint8_t>(stranger).first(11)).error(), ErrMessageTooShort);
}

TEST(Session, NothingTravelsWithoutKeys) {
  Capture conn;
  Session s(conn);
  s.AddLocal(source(5));
  s.AddRemote(source(6));
  // The sources are known but no cipher is set, so sending fails and nothing reaches the
  // connection.
  EXPECT_EQ(s.SendRTP(packet(5, {1})).error().Text(), "srtp: keys not set for source: 5");
  EXPECT_TRUE(conn.packets.empty());
  // A clear packet of a known remote source is not served as if it were authenticated.
  Bytes clear;
  packet(6, {1, 2}).Pack(clear);
  bool served = false;
  s.ServeRTP = [&](const std::shared_ptr<Source>&, RTP&) -> core::Status {
    served = true;
    return {};
  };
  EXPECT_EQ(s.ServePacket(clear).error().Text(), "srtp: keys not set for source: 6");
  EXPECT_FALSE(served);
}

TEST(Sources, AttrsAndParsing) {
  std::vector<Attr> attrs{
      {"ssrc", "1111 cname:abc"},       {"ssrc", "1111 msid:s1 t1"},
      {"ssrc", "a222 cname:x"},          // not a number
      {"ssrc", "4294967296 cname:big"},  // beyond 32 bits
      {"ssrc", "333 label:x"},           // known form only
      {"ssrc", "444 msid:only"},         // msid needs its track
      {"mid", "555 cname:other"},
  };
  // A source is made only from an attribute named ssrc whose first token is a decimal number
  // within 32 bits, which gives 1111, 333 and 444. A later line for the same SSRC adds fields, and
  // an unknown key or an msid without a track keeps the source but leaves the field empty.
  auto got = NewSources(attrs);
  ASSERT_EQ(got.size(), 3u);
  auto& s = *got.at(1111);
  EXPECT_EQ(s.CName, "abc");
  EXPECT_EQ(s.MSID, "s1");
  EXPECT_EQ(s.Label, "t1");
  EXPECT_EQ(got.at(333)->CName, "");
  EXPECT_EQ(got.at(444)->MSID, "");
  EXPECT_EQ(s.String(), "Source [SSRC=1111 CName=abc]");

  Source src;
  src.SSRC = 42;
  src.CName = "c";
  src.MSID = "m";
  src.Label = "l";
  // Attrs writes a cname line and an msid line that joins MSID and Label with a space, and
  // NewSources reads them back.
  EXPECT_EQ(src.Attrs(), (std::vector<Attr>{{"ssrc", "42 cname:c"}, {"ssrc", "42 msid:m l"}}));
  auto back = NewSources(src.Attrs());
  EXPECT_EQ(back.at(42)->Label, "l");

  uint32_t a = NewSSRC(), b = NewSSRC();
  // NewSSRC hands out consecutive values, one per call.
  EXPECT_EQ(b, a + 1);
}

TEST(Clock, DurationsWrapsAndSync) {
  using namespace std::chrono;
  {
    // The first stamp seen, 296 ticks before the 32-bit wrap, becomes time zero.
    Clock c(90000);
    EXPECT_EQ(c.Duration(4294967296u - 296), 0ns);
    // 89704 lies 296 + 89704 = 90000 ticks after the origin once the wrap is counted, which is one
    // second at 90 kHz.
    EXPECT_EQ(c.Duration(89704), 1s) << "across the 32-bit wrap";
    EXPECT_EQ(c.Duration(4294967296u - 296 - 90000), -1s) << "a late stamp from before the wrap";
    // Last stays at 1s after the -1s stamp, so a late stamp does not move it back.
    EXPECT_EQ(c.Last(), 1s);
  }
  {
    // Three wraps at 90 kHz is about 40 hours: far past where ticks x 10^9 leaves 64 bits.
    Clock c(90000);
    c.Duration(0);
    uint32_t t = 0;
    // 13 steps of 2^30 ticks add up to 3 * 2^32 + 2^30, and each quarter-wrap step is small enough
    // to read as forward.
    for (int i = 0; i < 13; i++) c.Duration(t += 1u << 30);  // quarter steps keep the estimate honest
    int64_t ticks = (int64_t(3) << 32) + (int64_t(1) << 30);
    // The expected value scales by 100000 / 9, which is 10^9 / 90000 reduced, so the product stays
    // within 64 bits.
    EXPECT_EQ(c.Duration(t), nanoseconds(ticks * 100000 / 9)) << "(3 wraps + 2^30 ticks) / 90 kHz";
  }
  {
    Clock c(48000);
    c.Duration(1000);
    auto wall = system_clock::time_point(seconds(1700000000)) + 123456789ns;
    // Sync ties the wall time to the stamp 5 seconds after the first one, so Src is that wall time
    // minus 5 seconds.
    c.Sync(wall, 1000 + 48000 * 5);
    EXPECT_TRUE(c.Synced());
    EXPECT_EQ(c.Src() + c.Duration(1000 + 48000 * 5), wall);
    // One more second of ticks moves the mapped wall time by exactly one second.
    EXPECT_EQ(c.Src() + c.Duration(1000 + 48000 * 6), wall + 1s);
    // Time=6s is Last after the stamp 6 seconds past the first one.
    EXPECT_EQ(c.String(), "Clock [SRC=2023-11-14T22:13:15.123456789Z Time=6s]");
  }
  Clock none;
  // A default-constructed Clock maps any stamp to zero and reports zero for Last.
  EXPECT_EQ(none.Duration(5), 0ns);
  EXPECT_EQ(none.Last(), 0ns);
}

// H.264 payloads: single NAL units of the given type.
Bytes nal(uint8_t type) {
  // The low five bits of the first byte carry the NAL type: 1 is a plain slice, 5 an IDR slice,
  // and 7 and 8 are SPS and PPS.
  return {uint8_t(0x60 | type), 0xAA, 0xBB};
}

struct Feeder {
  VideoBootstrap b;
  std::vector<Bytes> store;  // payloads outlive Add only as long as the test wants
  uint16_t seq = 0;

  // Seq counts up from 0 over every packet fed. The payload lives only until add returns, so
  // whatever Add keeps must hold its own bytes.
  core::Status add(uint8_t type, bool mark) {
    Bytes payload = nal(type);
    RTP p;
    p.Seq = seq++;
    p.Mark = mark;
    p.Payload = payload;
    return b.Add(p);
  }
  void picture(std::initializer_list<uint8_t> types) {
    size_t i = 0;
    // Only the last packet of each picture carries the marker.
    for (auto t : types) ASSERT_TRUE(add(t, ++i == types.size()));
  }
};

// String prints one group per kept picture, separated by |. Each group gives the packet count,
// then k if it holds an IDR slice and c if it holds SPS or PPS.
TEST(VideoBootstrap, KeepsTheNewestKeyPicture) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pictures;
    std::string want;
  } cases[] = {
      {"ten pictures, then SPS PPS IDR in one",
       {{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {7, 8, 5}},
       "3kc"},
      {"pictures after the key picture stay", {{1}, {7, 8, 5}, {1}, {1, 1}}, "3kc|1|2"},
      {"no key picture: nothing dropped", {{1}, {7, 8}, {1}}, "1|2c|1"},
      {"up to two parameter-set pictures in front", {{7}, {1}, {8}, {8}, {5}}, "1c|1c|1k"},
      {"an older complete key picture ends the search", {{7, 8, 5}, {8}, {5}, {1}}, "1c|1k|1"},
      {"a key picture carrying its own parameter sets spends the budget", {{7}, {8}, {7, 5}}, "1c|2kc"},
  };
  // The cases show the cut falls before the newest key picture. At most two parameter-set pictures
  // stay in front of it, and a key picture carrying its own parameter sets uses one of the two. An
  // earlier complete key picture stops the search, and with no key picture nothing is dropped.
  for (const auto& c : cases) {
    Feeder f;
    for (const auto& pic : c.pictures) {
      size_t i = 0;
      for (auto t : pic) ASSERT_TRUE(f.add(t, ++i == pic.size())) << c.name;
    }
    EXPECT_EQ(f.b.String(), c.want) << c.name;
  }
}

TEST(VideoBootstrap, FramesOwnTheirBytesAndCarryFlags) {
  Feeder f;
  f.picture({1});
  f.picture({7, 8, 5});
  f.picture({1, 1});
  // Five packets remain: the three of the key picture at Seq 1 to 3 and the two of the last
  // picture, while the first picture at Seq 0 is dropped.
  auto frames = f.b.Frames();
  ASSERT_EQ(frames.size(), 5u);
  // The payload buffers handed to Add are gone; the held packets must not be.
  EXPECT_EQ(Bytes(frames[2].Payload.begin(), frames[2].Payload.end()), nal(5));
  EXPECT_EQ(frames[0].Seq, 1u);
  std::vector<std::pair<bool, bool>> flags;
  for (const auto& p : frames) flags.emplace_back(p.Keyframe, p.CodecData);
  // SPS and PPS arrive before the IDR slice, so when they come their picture is codec data but not
  // yet a keyframe.
  EXPECT_EQ(flags, (std::vector<std::pair<bool, bool>>{
                       {false, true}, {false, true}, {true, true}, {false, false}, {false, false}}))
      << "flags as the picture stood when each packet came";

  RTP bad;
  Bytes empty;
  bad.Payload = empty;
  // An empty payload has no NAL header, so Add fails and keeps nothing.
  EXPECT_FALSE(f.b.Add(bad));
  EXPECT_EQ(f.b.Size(), 5u) << "an unparsable payload is not kept";

  f.b.Reset();
  EXPECT_EQ(f.b.String(), "");
  EXPECT_TRUE(f.b.Frames().empty());
}

TEST(VideoBootstrap, Overflow) {
  Feeder f;
  // kMaxPackets packets with no key picture fill the buffer. One more fails with
  // ErrBootstrapOverflow and empties it.
  for (size_t i = 0; i < VideoBootstrap::kMaxPackets; i++) ASSERT_TRUE(f.add(1, false));
  EXPECT_EQ(f.add(1, false).error(), ErrBootstrapOverflow);
  EXPECT_EQ(f.b.Size(), 0u);
  EXPECT_EQ(f.b.String(), "");
  // The next key picture refills it.
  f.picture({7, 8, 5});
  EXPECT_EQ(f.b.String(), "3kc");

  // Many small pictures after a key picture: the key picture cannot be dropped, so the buffer
  // overflows too.
  Feeder g;
  g.picture({5});
  // One key packet plus kMaxPackets - 1 pictures fill the buffer exactly, so the next add
  // overflows.
  for (size_t i = 0; i < VideoBootstrap::kMaxPackets - 1; i++) ASSERT_TRUE(g.add(1, true));
  EXPECT_EQ(g.add(1, true).error(), ErrBootstrapOverflow);
}

}  // namespace
}  // namespace rtclib::rtp
