/*
 * Checks the H.264 RTP payload code. SplitFUA cuts a NAL unit into FU-A fragments; each is packed,
 * read back by ParsePacket and reassembled into the original unit. Further tests cover
 * ParsePacket's text or error for single units, STAP-A/B, FU-A/B and unsupported types; the Has
 * predicates; TypeName and ProfileName; ParseProfileLevelID; and ProfileOfSPS's checks on a
 * sequence parameter set.
 */
#include "rtclib/rtp/h264/h264.h"

#include <gtest/gtest.h>

namespace rtclib::rtp::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

// The header byte is followed by a fixed byte pattern, so any misplaced or lost byte breaks the
// reassembly comparison.
Bytes nal(size_t n, uint8_t header) {
  Bytes b(n);
  b[0] = header;
  for (size_t i = 1; i < n; i++) b[i] = uint8_t(i * 13);
  return b;
}

// Split, pack each fragment, parse the packets back and reassemble the unit.
TEST(FUA, SizesAndRoundTrip) {
  struct Case {
    size_t n;
    std::vector<size_t> sizes;
  } cases[] = {
      {1, {0}}, {1200, {1199}}, {1201, {1199, 1}}, {2400, {1199, 1200}}, {2401, {1199, 1200, 1}},
  };
  // The unit is cut into 1200-byte slices and the first slice drops its header byte. So 2401 bytes
  // give 1199, 1200 and 1, and a 1-byte unit gives one empty fragment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes unit = nal(c.n, 0x65);
    auto frags = SplitFUA(unit);
    ASSERT_EQ(frags.size(), c.sizes.size());
    Bytes rebuilt;
    for (size_t i = 0; i < frags.size(); i++) {
      EXPECT_EQ(frags[i].Payload.size(), c.sizes[i]);
      EXPECT_EQ(frags[i].Start, i == 0);
      EXPECT_EQ(frags[i].End, i + 1 == frags.size());
      Bytes pkt;
      frags[i].Pack(pkt);
      // Each packed fragment is the FU indicator and FU header, 2 bytes, before the payload.
      ASSERT_EQ(pkt.size(), 2 + c.sizes[i]);
      auto p = ParsePacket(pkt);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Type, 28);
      EXPECT_EQ(p->Has(Keyframe), i == 0) << "only the start fragment shows the IDR type";
      if (i == 0) {
        // The start fragment's data begins at the FU header, whose low bits are the unit type.
        rebuilt.push_back(uint8_t((pkt[0] & 0xE0) | (p->Data[0] & 0x1F)));
        rebuilt.insert(rebuilt.end(), p->Data.begin() + 1, p->Data.end());
      } else {
        rebuilt.insert(rebuilt.end(), p->Data.begin(), p->Data.end());
      }
    }
    EXPECT_EQ(rebuilt, unit);
  }
  // An empty unit yields no fragments.
  EXPECT_TRUE(SplitFUA({}).empty());
}

TEST(FUA, HeaderBytes) {
  Bytes idr = nal(3000, 0x65), slice = nal(3000, 0x41);
  Bytes a, b;
  SplitFUA(idr).front().Pack(a);
  SplitFUA(slice).back().Pack(b);
  // For the IDR start, 0x7C is the indicator (NRI 3, type 28) and 0x85 is the S bit with type 5.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 2), (Bytes{0x7C, 0x85}));
  // The slice's end fragment has the same 0x7C indicator, and its FU header 0x41 is the E bit with
  // type 1.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x7C, 0x41}));
}

TEST(ParsePacket, Cases) {
  struct Case {
    const char* name;
    Bytes b;
    std::string want;  // text, or error text
  } cases[] = {
      {"empty", {}, "payload too short"},
      {"single IDR", {0x65, 1, 2}, "H264 [IDC=3 Type=IDR] [3]"},
      {"STAP-A of 2 and 3",
       {0x18, 0, 2, 0x67, 1, 0, 3, 0x68, 2, 3},
       "H264 [IDC=0 Type=STAP-A] SPS[2] PPS[3]"},
      {"STAP-A overrun", {0x18, 0, 9, 0x67, 1}, "payload too short"},
      {"STAP-A trailing bytes", {0x18, 0, 1, 0x67, 0, 0}, "H264 [IDC=0 Type=STAP-A] SPS[1]"},
      {"STAP-B too short", {0x19, 0, 1}, "payload too short"},
      {"STAP-B", {0x19, 0, 7, 0, 1, 0x06}, "H264 [IDC=0 Type=STAP-B] SEI[1]"},
      {"FU-A alone", {0x7C}, "payload too short"},
      {"FU-A start", {0x7C, 0x85, 1, 2}, "H264 [IDC=3 Type=FU-A] IDR[3..."},
      {"FU-A middle", {0x7C, 0x05, 1, 2}, "H264 [IDC=3 Type=FU-A] +2"},
      {"FU-A end", {0x7C, 0x45, 1}, "H264 [IDC=3 Type=FU-A] +1]"},
      // The 16-bit decoding order number sits between the FU header and the fragment.
      {"FU-B start", {0x7D, 0x85, 0x12, 0x34, 1, 2}, "H264 [IDC=3 Type=FU-B] IDR[2..."},
      {"FU-B without a whole DON", {0x7D, 0x85, 0x12}, "payload too short"},
      {"MTAP16", {0x1A, 0}, "unsupported unit type"},
      {"type 30", {0x1E, 0}, "unsupported unit type"},
  };
  // STAP entries are a 16-bit size and then the unit; STAP-B puts a 16-bit DON before the first
  // size. FU-A text shows the unit type and byte count on the start fragment, "+n" on middle
  // fragments and "+n]" on the end fragment.
  for (const auto& c : cases) {
    auto p = ParsePacket(c.b);
    EXPECT_EQ(p ? p->String() : p.error().Text(), c.want) << c.name;
  }
}

TEST(Packet, Has) {
  Bytes stap{0x18, 0, 2, 0x67, 1, 0, 2, 0x68, 2};
  auto p = ParsePacket(stap);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Has(CodecData));
  EXPECT_FALSE(p->Has(Keyframe));
  Bytes fub{0x7D, 0x85, 0x12, 0x34, 0x67};
  p = ParsePacket(fub);
  ASSERT_TRUE(p);
  // The DON is read big-endian from the two bytes after the FU header. Data then starts past it.
  EXPECT_EQ(p->DON, 0x1234);
  EXPECT_EQ(Bytes(p->Data.begin(), p->Data.end()), Bytes{0x67});
  EXPECT_TRUE(p->Has(Keyframe)) << "the FU header names the unit, not the fragment's first byte";
  EXPECT_FALSE(p->Has(CodecData));
  // A STAP-A whose only entry has size 0 still parses.
  Bytes empty{0x18, 0, 0, 0};
  p = ParsePacket(empty);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Has([](uint8_t t) { return t == 0; })) << "an empty unit tests as type 0";
}

TEST(Names, TypesAndProfiles) {
  // Unknown types fall back to the decimal number, and unknown profiles to lowercase hex.
  EXPECT_EQ(TypeName(0x65), "IDR");
  EXPECT_EQ(TypeName(12), "12");
  EXPECT_EQ(ProfileName(0x2A), "2a");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"64001f", "high3.1"},
      {"42e01f", "baseline3.1"},
      {"4d00", "unexpected EOF"},
      {"4g001f", "encoding/hex: invalid byte: U+0067 'g'"},
  };
  // The six hex digits are the profile, the constraint flags and the level. Four digits end early
  // and a non-hex digit fails the hex decode.
  for (const auto& c : cases) {
    auto p = ParseProfileLevelID(c.text);
    EXPECT_EQ(p ? p->String() : p.error().Text(), c.want) << c.text;
  }
  auto p = ParseProfileLevelID("64001f");
  // 0x64 is profile 100 and 0x1f is level 31, which prints as 3.1.
  EXPECT_EQ(p->ID, 100);
  EXPECT_EQ(p->Flags, 0);
  EXPECT_EQ(p->Level, 31);
}

TEST(ProfileOfSPS, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sps;
    const char* want;  // the profile-level-id, or the error
  } cases[] = {
      // x264's constrained baseline at level 3.1, then the rest of the set.
      {"constrained baseline", {0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40}, "42c01f"},
      {"high 4.0", {0x67, 0x64, 0x00, 0x28, 0xac}, "640028"},
      {"head only", {0x27, 0x4d, 0x40, 0x0d}, "4d400d"},
      {"one byte short", {0x67, 0x42, 0xc0}, "h264: not a sequence parameter set"},
      {"empty", {}, "h264: not a sequence parameter set"},
      {"picture parameter set", {0x68, 0xce, 0x3c, 0x80}, "h264: not a sequence parameter set"},
      {"forbidden bit", {0xe7, 0x42, 0xc0, 0x1f}, "h264: not a sequence parameter set"},
      {"profile zero", {0x67, 0x00, 0x00, 0x03}, "h264: not a sequence parameter set"},
  };
  // ProfileOfSPS needs at least 4 bytes, a clear forbidden bit, type 7 and a nonzero profile byte.
  // It returns bytes 1 to 3 as the profile-level-id; the NRI value does not matter, as the 0x27
  // header shows.
  for (const auto& c : cases) {
    auto p = ProfileOfSPS(c.sps);
    EXPECT_EQ(p ? p->Hex() : p.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rtclib::rtp::h264
