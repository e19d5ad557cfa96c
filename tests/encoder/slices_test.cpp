#include "encoder/slices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The slice rewriting the encoder applies to x264's pictures; what a decoder makes of whole
// streams is checked in partial_encode_test.
namespace encoder {
namespace {

// Three zero bytes or two zeros before 0x01/0x02 inside a unit would read as a start code.
bool escaped(const capturing::NalUnit& nal) {
  for (size_t i = 6; i < nal.size(); i++)
    if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] <= 2) return false;
  return true;
}

uint32_t prefix(const capturing::NalUnit& n) {
  return uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3];
}

TEST(Slices, FrameNumberRewrites) {
  struct Case {
    const char* name;
    SliceParams params;
    int from, to;
  };
  // 16-bit frame numbers of zero put two zero bytes in the header; a redundant_pic_cnt of 0
  // (a single one bit) right after them needs an emulation prevention byte.
  SliceParams wide{.Log2MaxFrameNum = 16, .PPSID = 0, .MacroblockCount = 99, .RedundantPicCnt = true};
  SliceParams narrow{.Log2MaxFrameNum = 4, .PPSID = 3, .MacroblockCount = 3600, .DeblockingControl = true};
  const Case cases[] = {
      {"escape appears", wide, 0xFFFF, 0},
      {"escape goes", wide, 0, 0xFFFF},
      {"high byte to low byte", wide, 0xFF00, 0x00FF},
      {"narrow up", narrow, 0, 15},
      {"narrow down", narrow, 15, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nal = SkippedPicture(c.params, c.from, 2);
    ASSERT_TRUE(escaped(nal));
    auto before = ReadSlice(nal, c.params);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->FrameNum, c.from);
    ASSERT_TRUE(SetFrameNum(nal, c.params, c.to));
    EXPECT_TRUE(escaped(nal));
    EXPECT_EQ(prefix(nal), nal.size() - 4);
    auto after = ReadSlice(nal, c.params);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->FrameNum, c.to);
    EXPECT_EQ(after->RefIdc, 2);
    EXPECT_FALSE(after->IDR);
    // Only the frame number changed: the same slice made with the new number, byte for byte.
    EXPECT_EQ(nal, SkippedPicture(c.params, c.to, 2));
  }
}

TEST(Slices, RefusesWhatIsNoSlice) {
  SliceParams p;
  const std::vector<capturing::NalUnit> bad = {
      {},                        // empty
      {0, 0, 0, 1},              // a prefix and nothing
      {0, 0, 0, 9, 0x41, 0x9A},  // the prefix claims more than there is
      {0, 0, 0, 2, 0x06, 0x80},  // an SEI
      {0, 0, 0, 2, 0x41, 0x00},  // a slice header cut short
  };
  for (size_t i = 0; i < bad.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ReadSlice(bad[i], p));
    auto copy = bad[i];
    EXPECT_FALSE(SetFrameNum(copy, p, 1));
    EXPECT_EQ(copy, bad[i]);
  }
  auto nal = SkippedPicture(p, 1, 2);
  EXPECT_FALSE(SetFrameNum(nal, p, 1 << p.Log2MaxFrameNum));
}

}  // namespace
}  // namespace encoder
