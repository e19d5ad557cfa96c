/*
 * Checks packing and parsing of RTCP feedback messages: NACK, PLI, FIR, TMMBR, REMB and TWCC. The
 * datagram helper wraps a body in a feedback header with sender SSRC 1. roundTrip packs a record,
 * reads it back through ParseRTCP and a typed parser, and requires the repacked bytes to equal the
 * first body, so a parse cannot silently drop fields. The error cases name the exact error value
 * for bodies that are empty, truncated, cut by padding or by the length field, or malformed.
 */
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"

namespace rtclib::rtp {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A feedback datagram from its body (a multiple of 4 bytes), sender SSRC 1.
Bytes datagram(uint8_t type, uint8_t format, const Bytes& body) {
  // First byte: version 2 in the top two bits and the feedback format in the low five bits. Second
  // byte: the packet type.
  Bytes b{uint8_t(0x80 | format), type};
  // The length field is the packet size in 32-bit words minus one. The header word is not counted,
  // but the sender SSRC word is. An 8-byte body gives 8/4 + 1 = 3, for a 16-byte packet.
  core::AppendU16(b, uint16_t(body.size() / 4 + 1));
  core::AppendU32(b, 1);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Body packed by a record, parsed back from its datagram, and packed again to the same bytes.
template <typename T, typename Parse>
T roundTrip(const T& rec, uint8_t type, uint8_t format, Parse parse) {
  Bytes body;
  rec.Pack(body);
  // A body that is not whole words could not be described by the word-count length field.
  EXPECT_EQ(body.size() % 4, 0u);
  Bytes d = datagram(type, format, body);
  auto p = ParseRTCP(std::span<const uint8_t>(d));
  EXPECT_TRUE(p);
  auto got = parse(*p);
  EXPECT_TRUE(got) << (got ? "" : got.error().Text());
  Bytes again;
  got->Pack(again);
  EXPECT_EQ(again, body);
  return *got;
}

TEST(NACK, ParsePackAndErrors) {
  // Each block is one 32-bit word: the high 16 bits are the PID and the low 16 bits are the BLP.
  // So 0x00640005 is PID 100 with bits 0 and 2 set.
  NACK n{7, {{0x00640005}, {0xFFFF0000}}};
  auto got = roundTrip(n, TypeRTPFB, FormatNACK, [](const RTCP& r) { return r.ParseNACK(); });
  EXPECT_EQ(got.String(),
            "NACK [SSRC=7 Blocks=[[PID=100, BLP=0000000000000101] [PID=65535, BLP=0000000000000000]]]");

  // With no media SSRC after the sender SSRC, the parser fails with ErrNACKEnd.
  Bytes shortBody = datagram(TypeRTPFB, FormatNACK, {});
  EXPECT_EQ(ParseRTCP(std::span<const uint8_t>(shortBody))->ParseNACK().error(), ErrNACKEnd);
  // A block cut short inside the packet's own length.
  Bytes cut{0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 1, 0, 0};
  // Length 2 makes a 12-byte packet: header, sender SSRC 1 and media SSRC 7. The last 4 bytes lie
  // outside it and yield no blocks.
  cut[3] = 2;  // 12 bytes of packet, 16 in the datagram: the length field bounds the body
  auto p = ParseRTCP(std::span<const uint8_t>(cut));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ParseNACK()->Nacks.size(), 0u) << "bytes behind the packet are not blocks";
  // Padding leaves half a block.
  Bytes padded{0xA1, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 1, 0, 2};
  // 0xA1 sets the P bit with format 1. The final byte claims 2 bytes of padding, which strips the
  // last 4-byte word down to 2 bytes, half a block.
  EXPECT_EQ(ParseRTCP(std::span<const uint8_t>(padded))->ParseNACK().error(), ErrNACKBlockEnd);
}

TEST(PLIAndFIR, Layout) {
  Bytes b;
  // A PLI body is the media SSRC alone, big-endian.
  PLI{0x01020304}.Pack(b);
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4}));
  b.clear();
  FIR{0x0A0B0C0D}.Pack(b);
  // The four zero bytes are the media SSRC field. The FCI entry follows: the SSRC, then a byte
  // packed as 1 when only the SSRC is given, then three zero bytes.
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 1, 0, 0, 0}));
  roundTrip(FIR{5, 3}, TypePSFB, FormatFIR, [](const RTCP& r) { return r.ParseFIR(); });
  // A body holding only the media SSRC field has no complete FCI entry, so the parser returns
  // ErrFIREnd.
  Bytes shortFIR = datagram(TypePSFB, FormatFIR, {0, 0, 0, 0});
  EXPECT_EQ(ParseRTCP(std::span<const uint8_t>(shortFIR))->ParseFIR().error(), ErrFIREnd);
}

TEST(TMMBR, MantissaAndExponent) {
  struct Case {
    uint64_t rate;
    uint32_t exp, mantissa;
  } cases[] = {{131071, 0, 131071}, {131072, 1, 65536}, {1000000, 3, 125000}};
  // The mantissa has 17 bits, so 131071 fits with exponent 0. 131072 needs exponent 1 and mantissa
  // 65536. 1000000 is 125000 × 2^3.
  for (const auto& c : cases) {
    Bytes b;
    TMMBRFCI{9, c.rate, 40}.Pack(b);
    // Skip the FCI's 4-byte SSRC. The next word holds the exponent in its top 6 bits, the mantissa
    // in the next 17 and the overhead in the low 9.
    uint32_t w = core::U32(std::span<const uint8_t>(b).subspan(4));
    EXPECT_EQ(w >> 26, c.exp) << c.rate;
    EXPECT_EQ(w >> 9 & 0x1FFFF, c.mantissa) << c.rate;
    auto got = roundTrip(TMMBR{{{9, c.rate, 40}}}, TypeRTPFB, FormatTMMBR,
                         [](const RTCP& r) { return r.ParseTMMBR(); });
    EXPECT_EQ(got.Entries.at(0).MxTBR, c.rate);
    EXPECT_EQ(got.Entries.at(0).Overhead, 40);
  }
  // A body of only the media SSRC field parses to a TMMBR with no entries.
  auto empty = datagram(TypeRTPFB, FormatTMMBR, {0, 0, 0, 0});
  auto t = ParseRTCP(std::span<const uint8_t>(empty))->ParseTMMBR();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Entries.empty());
  EXPECT_EQ(t->String(), "TMMBR [[]]");
  // Exponent 63 with a full mantissa does not fit 64 bits: the largest rate, not a wrapped one.
  auto huge = ParseTMMBRFCI(Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFE, 0x00});
  ASSERT_TRUE(huge);
  // The word 0xFFFFFE00 has exponent 63, mantissa 0x1FFFF and overhead 0.
  EXPECT_EQ(huge->MxTBR, UINT64_MAX);
  // An FCI needs 8 bytes, so 7 bytes give ErrMessageTooShort.
  EXPECT_EQ(ParseTMMBRFCI(Bytes(7)).error(), ErrMessageTooShort);
}

TEST(REMB, ParseAndPack) {
  auto got =
      roundTrip(REMB{1000000, {1, 2}}, TypePSFB, FormatREMB, [](const RTCP& r) { return r.ParseREMB(); });
  EXPECT_EQ(got.BR, 1000000u);
  EXPECT_EQ(got.String(), "REMB [BR=1000000 SSRC=[1 2]]");

  // Body layout: media SSRC 0, the identifier, an SSRC count of 3, and an exponent and mantissa
  // giving 100. Only two SSRCs follow, so the count overruns the body.
  Bytes threeOfTwo{0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0, 2};
  auto d = datagram(TypePSFB, FormatREMB, threeOfTwo);
  EXPECT_EQ(ParseRTCP(std::span<const uint8_t>(d))->ParseREMB().error(), ErrMessageTooShort);
  // Setting the count to 2 makes it match the SSRCs present. This copy is then used to build a
  // body with a different identifier.
  threeOfTwo[8] = 2;
  Bytes other = threeOfTwo;
  std::copy_n("XXXX", 4, other.begin() + 4);
  d = datagram(TypePSFB, FormatREMB, other);
  EXPECT_EQ(ParseRTCP(std::span<const uint8_t>(d))->ParseREMB().error(), ErrNotREMB)
      << "other application-layer feedback";
  d = datagram(TypePSFB, FormatREMB, threeOfTwo);
  auto r = ParseRTCP(std::span<const uint8_t>(d))->ParseREMB();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->BR, 100u);
  // Eight bytes hold only the media SSRC and the identifier, with no count or bitrate.
  auto shortREMB = datagram(TypePSFB, FormatREMB, Bytes(8));
  EXPECT_EQ(ParseRTCP(std::span<const uint8_t>(shortREMB))->ParseREMB().error(), ErrMessageTooShort);
  // Without SSRCs the packer writes the 12 fixed bytes, and they parse back.
  auto none = roundTrip(REMB{5000, {}}, TypePSFB, FormatREMB, [](const RTCP& r) { return r.ParseREMB(); });
  EXPECT_EQ(none.BR, 5000u);
}

// TWCC bodies: media SSRC 1, base 10, `count` statuses, reference time 1, feedback count 2.
Bytes twcc(uint16_t count, const Bytes& rest) {
  // Fixed part: media SSRC 1, base sequence 10, the status count, then a 24-bit reference time of
  // 1 and a feedback count of 2.
  Bytes b{0, 0, 0, 1, 0, 10};
  core::AppendU16(b, count);
  b.insert(b.end(), {0, 0, 1, 2});
  b.insert(b.end(), rest.begin(), rest.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

TEST(TWCC, ParseCases) {
  // Twenty one-byte deltas of 4 each.
  Bytes twenty(20, 4);
  Bytes runOf20{0x20, 20};  // run-length chunk, status 1, length 20
  Bytes with20 = runOf20, with19 = runOf20;
  with20.insert(with20.end(), twenty.begin(), twenty.end());
  with19.insert(with19.end(), twenty.begin(), twenty.end() - 1);
  struct Case {
    const char* name;
    Bytes body;
    std::string want;  // text, or the error text
  } cases[] = {
      {"20 small deltas", twcc(20, with20), ""},
      {"one-bit vector, 5 owed", twcc(5, {0xBE, 0x00, 1, 1, 1, 1, 1}),
       "TWCC [BaseSeq=10 RefTime=64000000 Feedbacks=2 PS=[250µs 250µs 250µs 250µs 250µs]]"},
      {"two-bit symbol 3", twcc(2, {0xF0, 0x00}), "bad packet status"},
      {"ends inside the chunks", twcc(30, {0x20, 20}), "EOF"},
      {"negative large delta", twcc(1, {0x40, 1, 0xFF, 0xFC}),
       "TWCC [BaseSeq=10 RefTime=64000000 Feedbacks=2 PS=[!-1ms]]"},
      {"11 bytes", Bytes(8), "message too short"},
  };
  // A reference time of 1 prints as 64000000 because of its 64 ms unit. The 0xBE chunk is a
  // one-bit vector whose first five symbols are set, which the count of 5 limits to five statuses.
  // 0xF0 is a two-bit vector starting with symbol 3. In the negative case, 0x40 runs one
  // large-delta status whose 16-bit delta 0xFFFC is -4 units of 250 µs.
  for (const auto& c : cases) {
    Bytes d = datagram(TypeRTPFB, FormatTWCC, c.body);
    auto p = ParseRTCP(std::span<const uint8_t>(d));
    ASSERT_TRUE(p) << c.name;
    auto t = p->ParseTWCC();
    if (c.want.empty()) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
      EXPECT_EQ(t->PacketStatus.size(), 20u);
      continue;
    }
    // Each case is compared either by the parsed text or by the error text.
    EXPECT_EQ(t ? t->String() : t.error().Text(), c.want) << c.name;
  }
  // 19 of 20 deltas, the datagram padded (P bit) so that the body ends after the 19th.
  Bytes body = twcc(20, with19);
  // Fixed part 12, plus the chunk 2, plus 19 deltas is 33 bytes, padded to 36.
  ASSERT_EQ(body.size(), 36u);
  // The last byte is the padding count. Removing 3 bytes leaves 33, so the body ends after the
  // 19th delta.
  body.back() = 3;
  Bytes d = datagram(TypeRTPFB, FormatTWCC, body);
  // 0x20 is the P bit, which makes the parser honour the padding count.
  d[0] |= 0x20;
  auto p = ParseRTCP(std::span<const uint8_t>(d));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ParseTWCC().error(), ErrBadPacketDelta);
}

TEST(TWCC, PackLayout) {
  TWCC t;
  t.SSRC = 1;
  t.BaseSeq = 10;
  t.RefTime = -64ms;
  t.Feedbacks = 2;
  // Status 1 is a small delta, 0 is not received and 2 is a large delta. The first two statuses
  // share one run chunk. Status 2 forces 1000 µs into the two-byte large form (4 units) even
  // though it would fit a small delta.
  t.PacketStatus = {{1, 250us}, {1, 500us}, {0, {}}, {2, 1000us}};
  Bytes b;
  t.Pack(b);
  EXPECT_EQ(b, (Bytes{0,    0, 0,    1, 0,    10, 0, 4, 0xFF, 0xFF, 0xFF, 2,  // fixed part, reference time -1
                      0x20, 2, 0x00, 1, 0x40, 1,                              // three run-length chunks
                      1,    2, 0,    4,                                       // deltas
                      0,    0}));
  auto got = roundTrip(t, TypeRTPFB, FormatTWCC, [](const RTCP& r) { return r.ParseTWCC(); });
  EXPECT_EQ(got.RefTime, -64ms);
  // The not-received status prints as "!" and a large delta is prefixed with "!".
  EXPECT_EQ(got.String(), "TWCC [BaseSeq=10 RefTime=-64000000 Feedbacks=2 PS=[250µs 500µs ! !1ms]]");
}

// The count is 16 bits: a packer with more statuses would contradict its own count.
TEST(TWCC, MoreStatusesThanTheCountCanNameAreRefused) {
  struct Case {
    size_t statuses;
    bool ok;
  } cases[] = {{65535, true}, {65536, false}, {70000, false}};
  for (const auto& c : cases) {
    TWCC t;
    t.PacketStatus.assign(c.statuses, PacketStatus{0, {}});
    // Two leading bytes let the test check that a refused pack appends nothing. They also shift
    // the count's offset by 2.
    Bytes b{1, 2};
    auto st = t.Pack(b);
    EXPECT_EQ(bool(st), c.ok) << c.statuses;
    if (c.ok) {
      // The count follows the 4-byte media SSRC and the 2-byte base sequence, so it sits 6 bytes
      // into the body.
      EXPECT_EQ(core::U16(std::span<const uint8_t>(b).subspan(2 + 6)), c.statuses);
      continue;
    }
    EXPECT_EQ(st.error(), ErrTooManyStatuses) << c.statuses;
    EXPECT_EQ(b, (Bytes{1, 2})) << "nothing appended";
    Bytes m;
    // PackMessage reports the same error and leaves its output empty.
    EXPECT_EQ(PackMessage(Message(t), m).error(), ErrTooManyStatuses);
    EXPECT_TRUE(m.empty());
  }
}

TEST(TWCC, LongRunsSplitIntoChunks) {
  TWCC t;
  // A run chunk's 13-bit length holds at most 8191, so 8197 equal statuses need more than one
  // chunk.
  t.PacketStatus.assign(8192 + 5, PacketStatus{0, {}});
  auto got = roundTrip(t, TypeRTPFB, FormatTWCC, [](const RTCP& r) { return r.ParseTWCC(); });
  EXPECT_EQ(got.PacketStatus.size(), 8197u);
}

}  // namespace
}  // namespace rtclib::rtp
