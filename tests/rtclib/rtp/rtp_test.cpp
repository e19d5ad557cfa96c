/*
 * Checks RTP header parsing and packing, how SSRC tells RTP from RTCP, and the wrap-aware sequence
 * and timestamp comparisons. Each test builds a packet by hand and asserts its fields byte by
 * byte.
 */
#include "rtclib/rtp/rtp.h"

#include <gtest/gtest.h>

#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/serial.h"

namespace rtclib::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Each malformed packet falls short by length. 11 bytes cannot hold the 12-byte fixed head, and a
// CSRC count of 2 needs 8 bytes after the head but finds 4. The extension head needs 4 bytes but
// finds 2, and an extension length of 2 words asks for 8 bytes where only 4 remain.
TEST(ParseRTP, Errors) {
  struct Case {
    const char* name;
    Bytes b;
    core::Error want;
  } cases[] = {
      {"11 bytes", Bytes(11, 0x80), ErrMessageTooShort},
      {"CSRC count 2 with 4 bytes", {0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7}, ErrBadRTPPacket},
      {"extension head cut", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE}, ErrBadRTPPacket},
      {"extension length past the end",
       {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 1, 2, 3, 4},
       ErrBadRTPPacket},
  };
  for (const auto& c : cases) {
    auto p = ParseRTP(std::span<const uint8_t>(c.b));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.want) << c.name;
  }
}

TEST(ParseRTP, FieldsAndEmptyPayload) {
  // The first byte sets the padding bit and the second sets the marker over type 96. String shows
  // Mark but not Padding, and the payload is empty because nothing follows the 12-byte head.
  Bytes b{0xA0, 0xE0, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
  auto p = ParseRTP(std::span<const uint8_t>(b));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Padding);
  EXPECT_TRUE(p->Mark);
  EXPECT_EQ(p->Type, 96);
  EXPECT_EQ(p->Seq, 0xFFFEu);
  EXPECT_EQ(p->Time, 0x01020304u);
  EXPECT_EQ(p->SSRC, 0xDEADBEEFu);
  EXPECT_TRUE(p->Payload.empty());
  EXPECT_TRUE(p->Ext.empty());
  EXPECT_EQ(p->String(), "RTP [Mark PT=96 SSRC=3735928559 Seq=65534 Time=16909060 Len=0]");
}

// Parse -> pack gives the same bytes, and Len() is what Pack appends, with CSRCs and an
// extension of any profile.
TEST(RTP, RoundTripWithExtensionAndCSRC) {
  Bytes b{0x92, 0x60, 0x12, 0x34, 0,    0,    0x10, 0,    0, 0, 0, 42,  // head, CC=2, X
          0,    0,    0,    1,    0,    0,    0,    2,                  // CSRCs
          0x10, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD,               // extension, one word
          9,    8,    7};
  auto p = ParseRTP(std::span<const uint8_t>(b));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CSRC, (std::vector<uint32_t>{1, 2}));
  // Ext keeps the extension's 4-byte head together with its one data word, so it is 8 bytes.
  EXPECT_EQ(p->Ext.size(), 8u);
  EXPECT_EQ(p->Payload.size(), 3u);
  // The leading 0xFF shows that Pack appends rather than overwrites, so it is skipped in the
  // comparison.
  Bytes out{0xFF};
  p->Pack(out);
  EXPECT_EQ(out.size(), 1 + p->Len());
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), b);
}

TEST(RTP, PackWritesExtensionLengthFromItsSize) {
  Bytes ext{0xBE, 0xDE, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 8};  // wrong length field on purpose
  Bytes payload{1};
  RTP p;
  p.Type = 111;
  p.Seq = 0x1ABCD;  // only the low 16 bits go out
  p.Ext = ext;
  p.Payload = payload;
  Bytes out;
  p.Pack(out);
  ASSERT_EQ(out.size(), 12u + 12u + 1u);
  EXPECT_EQ(out[0], 0x90);
  EXPECT_EQ(out[2], 0xAB);
  EXPECT_EQ(out[3], 0xCD);
  // Pack ignores the 7 in ext and writes 2, which is the 8 bytes after the 4-byte extension head
  // counted in 4-byte words.
  EXPECT_EQ(out[14], 0);
  EXPECT_EQ(out[15], 2);
}

// RTCP types 200 to 223 need 8 bytes and carry the SSRC at bytes 4 to 7. Any other type is read as
// RTP, which needs 12 bytes with the SSRC at 8 to 11, so the type-224 case returns 8, not the 9 in
// bytes 4 to 7.
TEST(SSRC, Demultiplexing) {
  struct Case {
    const char* name;
    Bytes b;
    uint32_t want;
    bool ok;
  } cases[] = {
      {"RTCP SR of 8 bytes", {0x80, 200, 0, 1, 0, 0, 0, 5}, 5, true},
      {"RTCP type 223", {0x80, 223, 0, 1, 0, 0, 0, 6}, 6, true},
      {"RTP of 11 bytes", {0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false},
      {"RTP", {0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 7, true},
      {"type 224 is RTP", {0x80, 224, 0, 0, 0, 0, 0, 9, 0, 0, 0, 8}, 8, true},
  };
  for (const auto& c : cases) {
    auto s = SSRC(c.b);
    ASSERT_EQ(s.has_value(), c.ok) << c.name;
    if (c.ok)
      EXPECT_EQ(*s, c.want) << c.name;
    else
      EXPECT_EQ(s.error(), ErrMessageTooShort) << c.name;
  }
}

TEST(Serial, WrapAround) {
  static_assert(SeqLess(65535, 0));
  static_assert(!SeqLess(0, 65535));
  static_assert(SeqLess(1, 2) && !SeqLess(2, 2));
  // SeqDiff counts forward across the wrap: 65534, 65535, 0, 1 is 3 steps, and the reverse is -3.
  static_assert(SeqDiff(65534, 1) == 3);
  static_assert(SeqDiff(1, 65534) == -3);
  static_assert(TimeLess(0xFFFFFF00u, 0x10u));
  static_assert(!TimeLess(0x10u, 0xFFFFFF00u));
  static_assert(TimeDiff(0xFFFFFFFFu, 1) == 2);
  SUCCEED();
}

}  // namespace
}  // namespace rtclib::rtp
