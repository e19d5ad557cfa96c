/*
 * Checks RTCP header parsing and packing in ParseRTCP and RTCP::Pack: the length checks, how
 * padding is removed or kept, and how compound datagrams are split with each member cut to its own
 * length field. String output per packet type is also checked. Other tests cover NTP timestamp
 * conversion, ReportBlock wire fields, SDES chunk alignment and skipped items, and the rule that a
 * report's block count must fit inside its own packet rather than borrow bytes from the next one.
 */
#include "rtclib/rtp/rtcp.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/ntp.h"

namespace rtclib::rtp {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

TEST(ParseRTCP, TooShort) {
  struct Case {
    const char* name;
    Bytes b;
  } cases[] = {
      {"7 bytes", {0x80, 201, 0, 1, 0, 0, 0}},
      {"length field 0", {0x80, 201, 0, 0, 0, 0, 0, 1}},
      {"length claims 3 words, 2 present", {0x80, 201, 0, 2, 0, 0, 0, 1}},
  };
  // The length field counts words after the first. So 0 leaves no room for the SSRC, and 2 claims
  // 12 bytes where only 8 are present.
  for (const auto& c : cases) {
    auto p = ParseRTCP(std::span<const uint8_t>(c.b));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), ErrMessageTooShort) << c.name;
  }
}

TEST(ParseRTCP, PaddingLargerThanPayloadIsKept) {
  // 0xA0 sets the P bit. The last byte claims 9 bytes of padding, but only 4 bytes follow the
  // SSRC, so they all stay as payload.
  Bytes b{0xA0, 204, 0, 2, 0, 0, 0, 1, 1, 2, 3, 9};
  auto p = ParseRTCP(std::span<uint8_t>(b), nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload.size(), 4u);
  // A padding count of 2 strips the last two bytes, leaving 2 bytes of payload.
  Bytes ok{0xA0, 204, 0, 2, 0, 0, 0, 1, 1, 2, 0, 2};
  p = ParseRTCP(std::span<uint8_t>(ok), nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload.size(), 2u);
}

// A padded packet packs back to the bytes it was parsed from: P bit, length and padding agree.
TEST(RTCP, PaddedPacketRoundTrip) {
  struct Case {
    const char* name;
    Bytes b;
    size_t payload;
  } cases[] = {
      {"PLI padded by 4", {0xA1, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 4}, 4},
      {"RR without blocks padded by 8", {0xA0, 201, 0, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 8}, 0},
  };
  // The PLI keeps media SSRC 7 as its payload and its last 4 bytes are padding. The RR has count 0
  // and 8 bytes of padding, so its payload is empty.
  for (const auto& c : cases) {
    auto p = ParseRTCP(std::span<const uint8_t>(c.b));
    ASSERT_TRUE(p) << c.name;
    ASSERT_TRUE(p->ParseCompound()) << c.name;
    EXPECT_EQ(p->Payload.size(), c.payload) << c.name;
    Bytes packed;
    // Pack must restore the P bit, the padded length and the trailing padding count to match the
    // input exactly.
    p->Pack(packed);
    EXPECT_EQ(packed, c.b) << c.name;
    auto again = ParseRTCP(std::span<const uint8_t>(packed));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->Padding, p->Padding) << c.name;
    EXPECT_EQ(Bytes(again->Payload.begin(), again->Payload.end()),
              Bytes(p->Payload.begin(), p->Payload.end()))
        << c.name;
  }
}

// Builds a packet whose payload is written by a callback at pack time. Flags goes into the
// header's 5-bit count field.
RTCP withBody(uint8_t type, uint8_t flags, uint32_t ssrc, opt::PackFunc body) {
  RTCP r;
  r.Type = type;
  r.Flags = flags;
  r.SSRC = ssrc;
  r.PayloadFunc = std::move(body);
  return r;
}

// SR + SDES + BYE in one datagram: ParseSR splits the compound, each member cut to its own length.
TEST(RTCP, CompoundSenderReport) {
  SR sr;
  sr.NTPTime = WallTime(1700000000s + 500ms);
  sr.Time = 90000;
  sr.Packets = 7;
  sr.Octets = 7000;
  ReportBlock rb;
  rb.SSRC = 99;
  rb.FractionLost = 0.25f;
  rb.Lost = 3;
  // An extended sequence of 0x10005 is cycle 1, sequence 5, printed as 65541.
  rb.MaxSeq = 0x10005;
  rb.Jitter = 12;
  rb.LastSR = 0xABCD1234;
  rb.DelaySR = 1s;
  sr.Reports = {rb};
  SDES sdes{{{1, "abc"}}};

  RTCP first = withBody(TypeSR, 1, 1, [sr](Bytes& b) { sr.Pack(b); });
  first.Compound = {withBody(TypeSDES, 1, 1, [sdes](Bytes& b) { sdes.Pack(b); }),
                    withBody(TypeBYE, 1, 1, [](Bytes&) {})};
  Bytes wire;
  first.Pack(wire);
  // SR: 8-byte header, 20 bytes of sender info and a 24-byte block. SDES: 8-byte header and 8-byte
  // body. BYE: header only.
  ASSERT_EQ(wire.size(), (8u + 20 + 24) + (8u + 8) + 8u);
  // SDES body: CNAME item of 3 letters, end byte, 2 zero bytes of padding.
  EXPECT_EQ(Bytes(wire.begin() + 52, wire.begin() + 68),
            (Bytes{0x81, 202, 0, 3, 0, 0, 0, 1, 1, 3, 'a', 'b', 'c', 0, 0, 0}));

  auto p = ParseRTCP(std::span<uint8_t>(wire), nullptr);
  ASSERT_TRUE(p);
  SR got;
  ASSERT_TRUE(p->ParseSR(got));
  EXPECT_EQ(got.NTPTime, sr.NTPTime);
  EXPECT_EQ(got.Time, 90000u);
  EXPECT_EQ(got.Packets, 7u);
  EXPECT_EQ(got.Octets, 7000u);
  // LastSR holds the middle 32 bits of the SR's 64-bit NTP timestamp.
  EXPECT_EQ(got.LastSR, uint32_t(NTPValue(sr.NTPTime) >> 16));
  ASSERT_EQ(got.Reports.size(), 1u);
  // 0.25 is 64/256, so the fraction survives its one-byte encoding exactly.
  EXPECT_EQ(got.Reports[0].FractionLost, 0.25f);
  EXPECT_EQ(got.Reports[0].DelaySR, 1s);
  EXPECT_EQ(got.Reports[0].MaxSeq, 0x10005u);
  // 52 bytes minus the 8-byte header: after ParseSR, the first packet's payload is cut to its own
  // length.
  EXPECT_EQ(p->Payload.size(), 44u);
  ASSERT_EQ(p->Compound.size(), 2u);
  EXPECT_EQ(p->Compound[0].Type, TypeSDES);
  EXPECT_EQ(p->Compound[0].Payload.size(), 8u);
  auto sd = p->Compound[0].ParseSDES();
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->String(), "SDES [[SSRC=1 CNAME=abc]]");
  EXPECT_EQ(p->Compound[1].Type, TypeBYE);
  EXPECT_TRUE(p->Compound[1].Payload.empty());

  auto again = ParseRTCP(std::span<uint8_t>(wire), nullptr);
  // This is a fresh parse with no ParseSR call, yet String still splits and describes the SR and
  // its compound members.
  EXPECT_EQ(again->String(),
            "RTCP [SSRC=1 Len=68] SR [NTP=2023-11-14T22:13:20.500000000Z Time=90000 Packets=7 Octets=7000] "
            "[[SSRC=99 FL=0.250000 Lost=3 MaxSeq=65541 Jitter=12 LastSR=2882343476 DelaySR=1s]] "
            "[RTCP [SSRC=1 Len=8] SDES [[SSRC=1 CNAME=abc]] RTCP [SSRC=1 Len=0] BYE]");
}

TEST(RTCP, CompoundMemberTooShort) {
  // An 8-byte RR is followed by an SDES whose length claims 24 bytes where only 8 remain.
  // Splitting the compound fails, so ParseRR reports ErrMessageTooShort.
  Bytes b{0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 202, 0, 5, 0, 0, 0, 1};
  auto p = ParseRTCP(std::span<const uint8_t>(b));
  ASSERT_TRUE(p);
  RR rr;
  EXPECT_EQ(p->ParseRR(rr).error(), ErrMessageTooShort);
}

TEST(RTCP, LeadingPLIKeepsTheRestInItsPayload) {
  Bytes b{0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9, 0x80, 203, 0, 1, 0, 0, 0, 1};
  auto p = ParseRTCP(std::span<const uint8_t>(b));
  ASSERT_TRUE(p);
  // Length is this PLI's own payload, the media SSRC. Payload still holds the following BYE's 8
  // bytes, and Pack writes them back unchanged.
  EXPECT_EQ(p->Length, 4);
  EXPECT_EQ(p->Payload.size(), 12u);
  EXPECT_EQ(p->String(), "RTCP [SSRC=1 Len=12] PLI [SSRC=9]");
  Bytes out;
  p->Pack(out);
  EXPECT_EQ(out, b);
}

TEST(RTCP, DispatchTexts) {
  struct Case {
    const char* name;
    Bytes b;
    std::string want;
  } cases[] = {
      {"unknown feedback format",
       {0x85, 206, 0, 1, 0, 0, 0, 1},
       "RTCP [SSRC=1 Len=0] unknown payload type: 206, format: 5"},
      {"unknown type", {0x80, 210, 0, 1, 0, 0, 0, 1}, "RTCP [SSRC=1 Len=0] unknown payload type: 210"},
      {"PLI without media SSRC",
       {0x81, 206, 0, 1, 0, 0, 0, 1},
       "RTCP [SSRC=1 Len=0] rtcp: PLI unexpected end"},
      {"RR without reports", {0x80, 201, 0, 1, 0, 0, 0, 2}, "RTCP [SSRC=2 Len=0] RR"},
      {"BYE", {0x81, 203, 0, 1, 0, 0, 0, 2}, "RTCP [SSRC=2 Len=0] BYE"},
      {"FIR",
       {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 0, 0},
       "RTCP [SSRC=1 Len=12] FIR[SSRC=7]"},
      {"SR too short", {0x80, 200, 0, 1, 0, 0, 0, 2}, "RTCP [SSRC=2 Len=0] message too short"},
  };
  // The text is the header summary followed by the type-specific text, or the parse error when
  // parsing fails. The FIR case has format 4 and a 20-byte packet. An SR of length 1 lacks its 20
  // bytes of sender info.
  for (const auto& c : cases) {
    auto p = ParseRTCP(std::span<const uint8_t>(c.b));
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->String(), c.want) << c.name;
  }
}

TEST(NTP, Conversions) {
  struct Case {
    WallTime t;
    uint64_t wire;
  } cases[] = {
      {WallTime(0s), 2208988800ull << 32},
      {WallTime(500ms), 2208988800ull << 32 | 0x80000000},
      {WallTime(1s + 1ns), 2208988801ull << 32 | 4},  // 4.29 rounds down
  };
  for (const auto& c : cases) {
    Bytes b;
    EncodeNTP(b, c.t);
    ASSERT_EQ(b.size(), 8u);
    // The seconds field is shifted by 2208988800, the well-known gap from 1900 to 1970. The
    // fraction is nanoseconds × 2^32 / 10^9, so 500 ms gives 0x80000000.
    EXPECT_EQ(core::U64(b), c.wire);
  }
  Bytes half;
  EncodeNTP(half, WallTime(500ms));
  EXPECT_EQ(DecodeNTP(std::span<const uint8_t, 8>(half.data(), 8)), WallTime(500ms));
}

TEST(ReportBlock, WireConversions) {
  ReportBlock rb;
  rb.FractionLost = 1.5f;  // out of range: the largest fraction, not a wrapped 0
  rb.Lost = 0x1234567;
  rb.DelaySR = 1s;
  Bytes b(24);
  rb.Write(b);
  // A fraction above 1 is written as 255.
  EXPECT_EQ(b[4], 255);
  // Lost is a 24-bit field, so only the low 24 bits 0x234567 are written.
  EXPECT_EQ(core::U24(std::span<const uint8_t>(b).subspan(5)), 0x234567u);
  // DelaySR is in units of 1/65536 s, so 1 s is written as 65536 at offset 20.
  EXPECT_EQ(core::U32(std::span<const uint8_t>(b).subspan(20)), 65536u);
  ReportBlock back;
  ASSERT_TRUE(back.Parse(b));
  EXPECT_EQ(back.DelaySR, 1s);
  // A block needs 24 bytes, so 23 bytes give ErrReportBlockEnd.
  EXPECT_EQ(back.Parse(std::span<const uint8_t>(b).first(23)).error(), ErrReportBlockEnd);
}

TEST(SDES, ParseErrorsAndSkippedItems) {
  struct Case {
    const char* name;
    Bytes b;
    std::string want;  // text of the result or of the error
  } cases[] = {
      {"NAME item skipped, CNAME kept",
       {0x81, 202, 0, 4, 0, 0, 0, 5, 2, 1, 'x', 1, 2, 'h', 'i', 0, 0, 0, 0, 0},
       "SDES [[SSRC=5 CNAME=hi]]"},
      {"item text past the end", {0x81, 202, 0, 2, 0, 0, 0, 5, 1, 9, 'a', 'b'}, "message too short"},
      {"second chunk without SSRC", {0x82, 202, 0, 2, 0, 0, 0, 5, 1, 1, 'a', 0}, "message too short"},
      // Each chunk ends on a 32-bit boundary, counted from its SSRC.
      {"two chunks, the first padded",
       {0x82, 202, 0, 5, 0, 0, 0, 5, 1, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 7, 1, 1, 'a', 0},
       "SDES [[SSRC=5 CNAME=hi] [SSRC=7 CNAME=a]]"},
      {"two chunks, the first already aligned by its end byte",
       {0x82, 202, 0, 4, 0, 0, 0, 5, 1, 1, 'h', 0, 0, 0, 0, 7, 1, 1, 'a', 0},
       "SDES [[SSRC=5 CNAME=h] [SSRC=7 CNAME=a]]"},
  };
  // Items of type 2 are skipped and type 1 is kept as the CNAME. An item length of 9 with two
  // letters overruns the packet. A count of 2 with only one chunk fails too. After its end byte,
  // each chunk is padded so that its length from the SSRC is a multiple of 4: 4 + 5 needs 3
  // padding bytes, while 4 + 4 needs none.
  for (const auto& c : cases) {
    auto p = ParseRTCP(std::span<const uint8_t>(c.b));
    ASSERT_TRUE(p) << c.name;
    auto s = p->ParseSDES();
    EXPECT_EQ(s ? s->String() : s.error().Text(), c.want) << c.name;
  }
}

TEST(SDES, ChunksPackPaddedAndParseBack) {
  SDES s{{{5, "abc"}, {7, "z"}}};
  Bytes body;
  s.Pack(body);
  // The first chunk's SSRC is not in the body because the packet header's SSRC serves that chunk.
  // The second chunk carries SSRC 7 itself.
  EXPECT_EQ(body, (Bytes{1, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 7, 1, 1, 'z', 0}));
  RTCP r;
  r.Type = TypeSDES;
  r.Flags = 2;
  r.SSRC = 5;
  r.PayloadFunc = [&](Bytes& b) { s.Pack(b); };
  Bytes d;
  r.Pack(d);
  auto p = ParseRTCP(std::span<const uint8_t>(d));
  ASSERT_TRUE(p);
  auto back = p->ParseSDES();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->String(), "SDES [[SSRC=5 CNAME=abc] [SSRC=7 CNAME=z]]");
}

// A report whose count claims more blocks than its own packet holds, in front of another
// packet of the same datagram that has enough bytes behind it.
TEST(Reports, CountIsCheckedAgainstTheirOwnPacket) {
  Bytes rrWithBlock{0x81, 201, 0, 7, 0, 0, 0, 9};
  // Count 1 and length 7 make 32 bytes: the header plus one 24-byte block filled with 0x11.
  rrWithBlock.resize(8 + 24, 0x11);
  struct Case {
    const char* name;
    Bytes head;  // the report, without the packet behind it
  } cases[] = {
      {"SR of one block without it",
       [] {
         Bytes b{0x81, 200, 0, 6, 0, 0, 0, 1};
         b.resize(8 + 20);
         return b;
       }()},
      {"RR of one block without it", {0x81, 201, 0, 1, 0, 0, 0, 1}},
  };
  // The SR head has count 1 but only 28 bytes, and the RR head has count 1 but only 8. The whole
  // RR behind each head must not supply the missing block.
  for (const auto& c : cases) {
    Bytes d = c.head;
    d.insert(d.end(), rrWithBlock.begin(), rrWithBlock.end());
    auto p = ParseRTCP(std::span<const uint8_t>(d));
    ASSERT_TRUE(p) << c.name;
    core::Status st;
    if (p->Type == TypeSR) {
      SR sr;
      st = p->ParseSR(sr);
    } else {
      RR rr;
      st = p->ParseRR(rr);
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), ErrMessageTooShort) << c.name;
  }
  // With the block inside it, the same report parses and the next packet stays its own.
  Bytes d = rrWithBlock;
  d.insert(d.end(), rrWithBlock.begin(), rrWithBlock.end());
  auto p = ParseRTCP(std::span<const uint8_t>(d));
  ASSERT_TRUE(p);
  RR rr;
  ASSERT_TRUE(p->ParseRR(rr));
  ASSERT_EQ(rr.Reports.size(), 1u);
  EXPECT_EQ(rr.Reports[0].SSRC, 0x11111111u);
  // The second RR stays a separate compound member instead of being read as blocks.
  EXPECT_EQ(p->Compound.size(), 1u);
}

}  // namespace
}  // namespace rtclib::rtp
