/*
 * Writes recordings with Writer into a MemorySink and reads them back with Reader. A recording is
 * a chain of blocks, each with a type, a 32-bit value and a body: an info block that begins with
 * the magic and holds the version and start time, then the remote and the local description, then
 * one block per packet, local or remote. A packet block's body is the packed RTP or RTCP and its
 * value its time. The tests check exact bytes, time values, round trips, refused blocks, the size
 * bound, batched flushing, cuts, malformed input and Packet::String.
 */
#include "rtclib/encoding/wrtc/wrtc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/bytes.h"
#include "rtclib/encoding/sinks.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/ntp.h"

namespace rtclib::encoding::wrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using rtp::WallTime;
using wrtctest::MemorySink;

// The 250 ms part gives the start time a non-zero fraction in its NTP form.
const WallTime kStart = WallTime(1700000000s + 250ms);

Header header() {
  Header h;
  h.LocalTime = kStart;
  h.Local = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  // The two descriptions differ, so swapped remote and local blocks would show.
  h.Remote = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=remote\r\n";
  return h;
}

// An RTP packet whose payload lives in `store`.
Packet rtpPacket(bool remote, WallTime t, const Bytes& store, uint16_t seq = 7) {
  // No CSRC or extension, so the packed packet is the 12-byte RTP head plus the payload: 3 bytes
  // give a 15-byte body.
  rtp::RTP r;
  r.Type = 96;
  r.Mark = true;
  r.Seq = seq;
  r.Time = 90000;
  r.SSRC = 0x11223344;
  r.Payload = store;
  Packet p;
  p.Remote = remote;
  p.LocalTime = t;
  p.RTP = r;
  return p;
}

rtp::RTCP withBody(uint8_t type, uint8_t flags, uint32_t ssrc, opt::PackFunc body) {
  rtp::RTCP r;
  r.Type = type;
  r.Flags = flags;
  r.SSRC = ssrc;
  r.PayloadFunc = std::move(body);
  return r;
}

// A sender report with an SDES behind it, as one compound.
Packet srSdesPacket(WallTime t) {
  rtp::SR sr;
  sr.NTPTime = kStart;
  sr.Time = 1234;
  sr.Packets = 10;
  sr.Octets = 12000;
  rtp::SDES sdes{{{0x11223344, "agent"}}};
  rtp::RTCP first = withBody(rtp::TypeSR, 0, 0x11223344, [sr](Bytes& b) { sr.Pack(b); });
  // The SDES rides in Compound, so it is packed behind the SR in the same block body.
  first.Compound = {withBody(rtp::TypeSDES, 1, 0x11223344, [sdes](Bytes& b) { sdes.Pack(b); })};
  Packet p;
  p.Remote = false;
  p.LocalTime = t;
  p.RTCP = first;
  return p;
}

Bytes packed(const Packet& p) {
  Bytes b;
  if (p.RTP)
    p.RTP->Pack(b);
  else
    p.RTCP->Pack(b);
  return b;
}

// Walks every block, header blocks included, until NextBlock gives an empty result at a clean end;
// an error fails the check and returns what was read so far.
std::vector<Block> allBlocks(std::span<const uint8_t> data) {
  Reader r(data);
  std::vector<Block> out;
  for (;;) {
    auto b = r.NextBlock();
    EXPECT_TRUE(b) << b.error().Text();
    if (!b || !*b) return out;
    out.push_back(**b);
  }
}

TEST(Writer, EmptyRecordingHoldsInfoRemoteLocal) {
  MemorySink sink;
  Writer w(sink);
  Header h = header();
  ASSERT_TRUE(w.WriteHeader(h));
  Bytes data = sink.Data();  // the header is flushed at once

  // The expected first 20 bytes: the info head with the magic, then version 1 and the start time
  // as an 8-byte NTP value.
  Bytes info{'W', 'R', 'T', 'C', 0, 0, 0, 12, 1, 0, 0, 0};
  rtp::EncodeNTP(info, kStart);
  ASSERT_GE(data.size(), info.size());
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 20), info);

  auto blocks = allBlocks(data);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Body.size(), InfoBodyLen);
  EXPECT_EQ(blocks[1].Type, TypeRemoteDescription);
  // Description blocks carry no time; their value is 0.
  EXPECT_EQ(blocks[1].Value, 0u);
  EXPECT_EQ(std::string(blocks[1].Body.begin(), blocks[1].Body.end()), h.Remote);
  EXPECT_EQ(blocks[2].Type, TypeLocalDescription);
  EXPECT_EQ(std::string(blocks[2].Body.begin(), blocks[2].Body.end()), h.Local);

  Reader r(data);
  auto got = r.ReadHeader();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, 1);
  EXPECT_EQ(got->LocalTime, kStart);
  EXPECT_EQ(got->Local, h.Local);
  EXPECT_EQ(got->Remote, h.Remote);
  // A recording with no packets reads to a clean end: success holding no packet.
  auto end = r.ReadPacket();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Block values: microseconds since the start, toward zero, low 32 bits; the reader counts the
// wraps back in as long as no gap reaches half the range.
TEST(Writer, PacketTimesRoundTrip) {
  // Whole microseconds since the start, cut to 32 bits: 1999 ns gives 1, 999 ns gives 0, a time
  // before the start gives 0, and two hours, 7200000000 µs, gives 7200000000 - 4294967296 =
  // 2905032704.
  const Bytes payload{1, 2, 3};
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;
    uint32_t value;
    std::chrono::nanoseconds readBack;
  } cases[] = {
      {"before the start", -1ms, 0, 0ns},
      {"at the start", 0ns, 0, 0ns},
      {"2.5 s", 2500ms, 2500000, 2500ms},
      {"below a microsecond", 999ns, 0, 0ns},
      {"rounded toward zero", 1999ns, 1, 1us},
      {"last value before the wrap", std::chrono::microseconds(0xFFFFFFFFll), 0xFFFFFFFFu,
       std::chrono::microseconds(0xFFFFFFFFll)},
      {"wrapped once", std::chrono::microseconds(0x100000005ll), 5, std::chrono::microseconds(0x100000005ll)},
      {"two hours", 2h, uint32_t(uint64_t(7200000000ull)), 2h},
  };
  MemorySink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteHeader(header()));
  for (const auto& c : cases)
    ASSERT_TRUE(w.WritePacket(rtpPacket(true, kStart + c.after, payload))) << c.name;
  ASSERT_TRUE(w.Flush());
  Bytes data = sink.Data();

  auto blocks = allBlocks(data);
  ASSERT_EQ(blocks.size(), 3 + std::size(cases));
  Reader r(data);
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    EXPECT_EQ(blocks[3 + i].Value, c.value) << c.name;
    // Called without ReadHeader, ReadPacket still returns the first packet block, passing over the
    // header blocks.
    auto p = r.ReadPacket();
    ASSERT_TRUE(p && *p) << c.name;
    EXPECT_EQ((*p)->LocalTime, kStart + c.readBack) << c.name;
  }
}

TEST(Writer, PacketsRoundTrip) {
  const Bytes small{0x65, 0xAA, 0xBB};
  const Bytes large(1400, 0x5C);
  rtp::RTP withCSRC;
  withCSRC.Type = 111;
  withCSRC.Seq = 65535;
  withCSRC.Time = 0xFFFFFFF0;
  withCSRC.SSRC = 5;
  withCSRC.CSRC = {1, 2, 3};
  const Bytes ext{0xBE, 0xDE, 0, 1, 0x10, 0xFF, 0, 0};
  withCSRC.Ext = ext;
  withCSRC.Payload = small;
  Packet csrcPacket;
  csrcPacket.Remote = true;
  csrcPacket.LocalTime = kStart + 3ms;
  csrcPacket.RTP = withCSRC;

  Packet pli;
  pli.LocalTime = kStart + 4ms;
  pli.Remote = true;
  pli.RTCP = withBody(rtp::TypePSFB, rtp::FormatPLI, 1, [](Bytes& b) { core::AppendU32(b, 0x11223344); });

  // type is the block type the writer must pick from Remote; rtcp says which of RTP and RTCP the
  // reader must fill.
  struct Case {
    const char* name;
    Packet p;
    uint8_t type;
    bool rtcp;
  } cases[] = {
      {"local RTP", rtpPacket(false, kStart + 1ms, small), TypeLocalPacket, false},
      {"remote RTP of a full fragment", rtpPacket(true, kStart + 2ms, large), TypeRemotePacket, false},
      {"RTP with CSRC and extension", csrcPacket, TypeRemotePacket, false},
      {"SR and SDES in one block", srSdesPacket(kStart + 3500us), TypeLocalPacket, true},
      {"remote PLI", pli, TypeRemotePacket, true},
  };
  MemorySink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteHeader(header()));
  for (const auto& c : cases) ASSERT_TRUE(w.WritePacket(c.p)) << c.name;
  ASSERT_TRUE(w.Flush());
  Bytes data = sink.Data();
  auto blocks = allBlocks(data);
  ASSERT_EQ(blocks.size(), 3 + std::size(cases));

  Reader r(data);
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    // The block body must be exactly the packed packet, with no framing of its own.
    Bytes want = packed(c.p);
    EXPECT_EQ(blocks[3 + i].Type, c.type) << c.name;
    EXPECT_EQ(Bytes(blocks[3 + i].Body.begin(), blocks[3 + i].Body.end()), want) << c.name;
    auto got = r.ReadPacket();
    ASSERT_TRUE(got && *got) << c.name;
    EXPECT_EQ((*got)->Remote, c.p.Remote) << c.name;
    EXPECT_EQ((*got)->LocalTime, c.p.LocalTime) << c.name;
    ASSERT_EQ((*got)->RTCP.has_value(), c.rtcp) << c.name;
    ASSERT_EQ((*got)->RTP.has_value(), !c.rtcp) << c.name;
    EXPECT_EQ(packed(**got), want) << c.name;  // what was read packs back to the same body
  }
  // The compound: both reports behind one block head.
  Reader again(data);
  ASSERT_TRUE(again.ReadHeader());
  // Steps over the first three cases to reach the SR and SDES block.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(again.ReadPacket());
  auto compound = again.ReadPacket();
  ASSERT_TRUE(compound && *compound && (*compound)->RTCP);
  EXPECT_EQ((*compound)->RTCP->Type, rtp::TypeSR);
  ASSERT_EQ((*compound)->RTCP->Compound.size(), 1u);
  EXPECT_EQ((*compound)->RTCP->Compound[0].Type, rtp::TypeSDES);
  EXPECT_EQ((*compound)->RTCP->Compound[0].ParseSDES()->Chunks.at(0).CNAME, "agent");
}

// Refused blocks leave nothing behind: the recording goes on with the next packet.
TEST(Writer, RefusedBlocks) {
  const Bytes fits(MaxBodyLen - 12, 1);  // with the 12-byte RTP head: exactly the limit
  // One byte over the limit once the 12-byte head is added.
  const Bytes tooLong(MaxBodyLen - 11, 1);
  const Bytes small{9};
  struct Case {
    const char* name;
    Packet p;
    core::Error err;  // empty text: accepted
  } cases[] = {
      {"neither RTP nor RTCP", Packet{true, kStart, std::nullopt, std::nullopt}, ErrNoPacket},
      {"body of 65535 bytes", rtpPacket(true, kStart, fits), core::Error()},
      {"body of 65536 bytes", rtpPacket(true, kStart, tooLong), ErrBodyTooLong},
      {"small packet after them", rtpPacket(true, kStart, small), core::Error()},
  };
  EXPECT_EQ(ErrNoPacket.Text(), "wrtc: no RTP or RTCP is defined");
  MemorySink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteHeader(header()));
  int accepted = 0;
  for (const auto& c : cases) {
    auto st = w.WritePacket(c.p);
    // An empty error text marks a case that must be accepted.
    if (c.err.Text().empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      accepted++;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), c.err) << c.name;
    }
  }
  ASSERT_TRUE(w.Flush());
  const Bytes data = sink.Data();
  auto blocks = allBlocks(data);
  // Refused packets write no block: only the info, the two descriptions and the two accepted
  // packets remain.
  ASSERT_EQ(blocks.size(), 3u + accepted);
  EXPECT_EQ(blocks[3].Body.size(), MaxBodyLen);
  EXPECT_EQ(blocks[4].Body.size(), 13u);

  Header big = header();
  // A description over the limit refuses the whole header with the same error.
  big.Local.assign(MaxBodyLen + 1, 'x');
  MemorySink other;
  Writer w2(other);
  auto st = w2.WriteHeader(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrBodyTooLong);
}

// The size bound refuses the block that would cross it; the file still reads to a clean end.
TEST(Writer, SizeLimit) {
  const Bytes payload(100, 3);  // 120-byte blocks
  MemorySink probe;
  Writer measure(probe);
  ASSERT_TRUE(measure.WriteHeader(header()));
  // A separate writer measures the header, so the bound can end exactly after five blocks.
  const uint64_t headerSize = measure.Size();

  WriterSettings s;
  s.MaxBytes = headerSize + 5 * 120;
  MemorySink sink;
  Writer w(sink, s);
  ASSERT_TRUE(w.WriteHeader(header()));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(w.WritePacket(rtpPacket(false, kStart + i * 1ms, payload)));
  auto st = w.WritePacket(rtpPacket(false, kStart + 5ms, payload));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrSizeLimit);
  ASSERT_TRUE(w.Flush());
  Bytes data = sink.Data();
  // The refused sixth block leaves no bytes behind, so the file ends exactly at the bound.
  EXPECT_EQ(data.size(), s.MaxBytes);
  Reader r(data);
  int n = 0;
  for (;;) {
    auto p = r.ReadPacket();
    ASSERT_TRUE(p) << p.error().Text();
    if (!*p) break;
    n++;
  }
  EXPECT_EQ(n, 5);
}

// Blocks are written out in batches, not one write per packet, and a sink that takes only
// part of a write loses nothing: the rest goes out with the next flush.
TEST(Writer, FlushBatchesAndKeepsWhatTheSinkLeft) {
  const Bytes payload(200, 1);
  MemorySink whole;
  Writer w(whole);
  ASSERT_TRUE(w.WriteHeader(header()));
  // The header was flushed by WriteHeader, so its writes and bytes are counted apart from the
  // packets'.
  int headerWrites = whole.Writes();
  const size_t headerWritesSize = whole.Data().size();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(w.WritePacket(rtpPacket(false, kStart + i * 1ms, payload)));
  EXPECT_LE(whole.Writes() - headerWrites, 2);  // ~22 KB through a 16 KB buffer
  EXPECT_GE(whole.Writes() - headerWrites, 1);
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(w.Flush());  // nothing pending: no write
  int writes = whole.Writes();
  // With nothing pending, a flush makes no call to the sink.
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(whole.Writes(), writes);

  // Takes at most 1000 bytes per write with no error for the rest; WritePacket may then report
  // ErrShortWrite, yet the packet is kept.
  MemorySink partial(SIZE_MAX, 1000);
  Writer w2(partial);
  (void)w2.WriteHeader(header());
  for (int i = 0; i < 100; i++) {
    auto st = w2.WritePacket(rtpPacket(false, kStart + i * 1ms, payload));
    if (!st) {
      EXPECT_EQ(st.error(), ErrShortWrite);
    }
  }
  // Flushes until one succeeds, up to 100 tries.
  for (int i = 0; i < 100 && !w2.Flush(); i++) {
  }
  // The same bytes as through the whole sink: nothing lost or written twice.
  EXPECT_EQ(partial.Data(), whole.Data());

  // A failing sink: its error comes back, and what it did not take stays pending.
  MemorySink failing(50);
  Writer w3(failing);
  auto st = w3.WriteHeader(header());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_EQ(failing.Data().size(), 50u);
  // Size counts the whole header: the 50 bytes the sink took and the rest still pending.
  EXPECT_EQ(w3.Size(), size_t(headerWritesSize));
}

// A recording cut anywhere in its last block gives every block before it and then reports the
// cut one; a cut at a block boundary is a clean end.
TEST(Reader, CutInTheLastBlock) {
  const Bytes payload(300, 7);
  MemorySink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteHeader(header()));
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(w.WritePacket(rtpPacket(true, kStart + i * 20ms, payload, uint16_t(i))));
  ASSERT_TRUE(w.WritePacket(srSdesPacket(kStart + 70ms)));
  ASSERT_TRUE(w.Flush());
  const Bytes data = sink.Data();
  const auto blocks = allBlocks(data);
  // Info, two descriptions, three RTP packets, and the SR with SDES as one block.
  ASSERT_EQ(blocks.size(), 7u);
  const size_t last = blocks.back().Offset;

  // Cuts at the start of the last block and at every byte after it, short of its end.
  for (size_t cut = last; cut < data.size(); cut++) {
    std::span<const uint8_t> part(data.data(), cut);
    Reader r(part);
    auto h = r.ReadHeader();
    ASSERT_TRUE(h) << "cut at " << cut;
    for (int i = 0; i < 3; i++) {
      auto p = r.ReadPacket();
      ASSERT_TRUE(p && *p) << "cut at " << cut;
      EXPECT_EQ(uint16_t((*p)->RTP->Seq), i);
    }
    auto tail = r.ReadPacket();
    if (cut == last) {
      ASSERT_TRUE(tail) << tail.error().Text();
      EXPECT_FALSE(*tail);
      continue;
    }
    ASSERT_FALSE(tail) << "cut at " << cut;
    EXPECT_EQ(tail.error(), ErrTruncated) << "cut at " << cut;
    // Offset stays at the start of the cut block, not at the cut.
    EXPECT_EQ(r.Offset(), last);  // where the readable part ends
    // Asking again gives the same error: the reader does not move past the cut.
    auto again = r.NextBlock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrTruncated);
  }
}

TEST(Reader, RefusesWhatIsNotARecording) {
  MemorySink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteHeader(header()));
  const Bytes good = sink.Data();
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b.at(at) = v;
    return b;
  };
  Bytes infoOnly(good.begin(), good.begin() + BlockHeadLen + InfoBodyLen);
  Bytes shortInfo{'W', 'R', 'T', 'C', 0, 0, 0, 4, 1, 0, 0, 0};
  Bytes twoRemotes = good;
  // Byte 4 of a block head is its type: this turns the local description's block into a second
  // remote one.
  twoRemotes.at(allBlocks(good)[2].Offset + 4) = TypeRemoteDescription;
  struct Case {
    const char* name;
    Bytes data;
    core::Error err;
  } cases[] = {
      {"empty", {}, ErrNotRecording},
      {"cut info head", Bytes(good.begin(), good.begin() + 5), ErrTruncated},
      {"wrong magic", with(0, 'X'), ErrNotRecording},
      {"info of another type", with(4, TypeLocalDescription), ErrNotRecording},
      {"info body too short", shortInfo, ErrBadInfo},
      {"version 2", with(BlockHeadLen, 2), ErrBadVersion},
      {"no descriptions", infoOnly, ErrNoDescription},
      {"remote twice", twoRemotes, ErrNoDescription},
      {"a packet where a description belongs", with(BlockHeadLen + InfoBodyLen + 4, TypeRemotePacket),
       ErrNoDescription},
  };
  for (const auto& c : cases) {
    Reader r(c.data);
    auto h = r.ReadHeader();
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error(), c.err) << c.name;
  }
}

// The body of a packet block that is neither RTP nor whole RTCP is reported, not guessed at,
// and does not hide the blocks behind it.
TEST(Reader, BadPacketBody) {
  MemorySink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteHeader(header()));
  // Four bytes, shorter than the 12-byte RTP head; WritePacketBody stores them as given.
  const Bytes tooShort{0x80, 96, 0, 1};
  ASSERT_TRUE(w.WritePacketBody(true, kStart, tooShort));
  ASSERT_TRUE(w.WritePacket(rtpPacket(true, kStart + 1ms, Bytes{1, 2})));
  ASSERT_TRUE(w.Flush());
  const Bytes data = sink.Data();
  Reader r(data);
  auto p = r.ReadPacket();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), rtp::ErrMessageTooShort);
  p = r.ReadPacket();  // the reader goes on behind it
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->LocalTime, kStart + 1ms);
}

TEST(Packet, String) {
  // String shows the local time in the zone TZ sets, so tzset must follow each change.
  setenv("TZ", "UTC", 1);
  tzset();
  Packet p;
  p.Remote = true;
  p.LocalTime =
      WallTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2)) + 3h + 4min + 5s + 6us + 999ns;
  EXPECT_EQ(p.String(), "Packet [Remote=true LocalTime=2024-01-02 03:04:05.000006 +0000 UTC]");
  p.Remote = false;
  // EST5EDT is five hours behind UTC in winter, so the same instant shows as 22:04 of the day
  // before.
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(p.String(), "Packet [Remote=false LocalTime=2024-01-01 22:04:05.000006 -0500 EST]");
}

}  // namespace
}  // namespace rtclib::encoding::wrtc
