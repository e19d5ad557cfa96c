/*
 * Tests the byte helpers: Append functions add one to eight bytes big-endian, U readers decode
 * from a span's start, and Put functions overwrite leading bytes.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Bytes, AppendAndReadBack) {
  std::vector<uint8_t> b;
  AppendU8(b, 0xAB);
  AppendU16(b, 0x1234);
  AppendU24(b, 0x56789A);
  AppendU32(b, 0xDEADBEEF);
  AppendU64(b, 0x0102030405060708ULL);
  ASSERT_EQ(b.size(), 1u + 2 + 3 + 4 + 8);
  EXPECT_EQ(b[1], 0x12);  // big-endian
  std::span<const uint8_t> s(b);
  EXPECT_EQ(U16(s.subspan(1)), 0x1234);
  EXPECT_EQ(U24(s.subspan(3)), 0x56789Au);
  EXPECT_EQ(U32(s.subspan(6)), 0xDEADBEEFu);
  EXPECT_EQ(U64(s.subspan(10)), 0x0102030405060708ULL);

  std::vector<uint8_t> p(8);
  PutU64(p, 0xA1A2A3A4A5A6A7A8ULL);
  EXPECT_EQ(p[0], 0xA1);
  EXPECT_EQ(p[7], 0xA8);
  // PutU24 overwrites only the first three of the eight bytes.
  PutU24(p, 0xFFEEDD);
  EXPECT_EQ(U24(p), 0xFFEEDDu);
}

}  // namespace
}  // namespace core
