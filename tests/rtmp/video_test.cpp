/*
 * Unit tests of video packing. SequenceHeader turns an H264Header into the sequence-header body,
 * and PackPicture writes one picture as a chunked RTMP message into a caller-owned buffer that it
 * reuses and grows. The helpers build length-prefixed NAL units of known bytes, and unchunk strips
 * the chunk headers back off so bodies can be compared whole.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "rtmp/conn.h"

namespace rtmp {
namespace {

using Bytes = std::vector<uint8_t>;
using capturing::H264Header;
using capturing::H264Picture;

Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A length-prefixed NAL unit of n bytes in all.
Bytes nal(size_t n, uint8_t first = 0x65) {
  Bytes b = seq(n);
  // The prefix counts only the bytes after itself: nal(104) gets length 100, and its fifth byte,
  // the first after the prefix, is `first`.
  uint32_t l = uint32_t(n - 4);
  b[0] = uint8_t(l >> 24), b[1] = uint8_t(l >> 16), b[2] = uint8_t(l >> 8), b[3] = uint8_t(l);
  if (n > 4) b[4] = first;
  return b;
}
H264Picture picture(std::vector<Bytes> payload, bool key) {
  H264Picture p;
  p.KeyFrame = key;
  for (auto& u : payload) p.Size += int(u.size());
  p.Payload = std::move(payload);
  return p;
}

// Undoes the chunking of one message on a 1-byte-id chunk stream.
Bytes unchunk(std::span<const uint8_t> in, size_t chunkSize, uint32_t* len = nullptr) {
  // The body length is bytes 4..6 of the 12-byte first header. After each full chunk exactly one
  // 1-byte continuation header, 0xC0 with the chunk stream id, must follow, and the input must end
  // with the body. For example, 9000 bytes at 4096 come to 12 + 4096 + 1 + 4096 + 1 + 808 = 9014.
  uint32_t l = uint32_t(in[4]) << 16 | in[5] << 8 | in[6];
  if (len) *len = l;
  Bytes out;
  size_t p = 12;
  while (out.size() < l) {
    size_t e = std::min<size_t>(chunkSize, l - out.size());
    out.insert(out.end(), in.begin() + ptrdiff_t(p), in.begin() + ptrdiff_t(p + e));
    p += e;
    if (out.size() < l) {
      EXPECT_EQ(in[p], 0xC0 | (in[0] & 0x3F));
      p++;
    }
  }
  EXPECT_EQ(p, in.size());
  return out;
}

TEST(Video, SequenceHeader) {
  H264Header h;
  h.SPS = cat({{0x00, 0x00, 0x00, 0x0A, 0x67, 0x42, 0xC0, 0x1F}, seq(6, 0xA0)});
  h.PPS = {0x00, 0x00, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
  h.SEI = nal(20, 0x06);
  auto body = SequenceHeader(h);
  ASSERT_TRUE(body);
  // The SPS and PPS appear with 2-byte lengths in place of their 4-byte prefixes, the three SPS
  // bytes after its type byte are copied into the front, and the SEI is left out: 13 + 4 + 6 + 7 =
  // 30 bytes.
  Bytes want = cat({{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x0A},
                    {0x67, 0x42, 0xC0, 0x1F},
                    seq(6, 0xA0),
                    {0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80}});
  EXPECT_EQ(*body, want);
  EXPECT_EQ(body->size(), 30u);

  // Too short to hold profile and level: refused instead of read past the end.
  for (auto [sps, pps] : {std::pair<size_t, size_t>{7, 8}, {8, 3}, {0, 0}}) {
    H264Header bad{seq(sps), seq(pps), {}};
    EXPECT_FALSE(SequenceHeader(bad)) << sps << " " << pps;
  }
}

TEST(Video, PictureBodies) {
  struct Case {
    const char* name;
    H264Picture pic;
    Bytes want;
  } cases[] = {
      {"keyframe of one 104-byte unit", picture({nal(104)}, true),
       cat({{0x17, 0x01, 0x00, 0x00, 0x32}, nal(104)})},
      {"inter picture of two units", picture({nal(10, 0x06), nal(30, 0x41)}, false),
       cat({{0x27, 0x01, 0x00, 0x00, 0x32}, nal(10, 0x06), nal(30, 0x41)})},
      {"empty payload", picture({}, false), {0x27, 0x01, 0x00, 0x00, 0x32}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf;
    ChunkStream cs;
    cs.id = kVideoStream;
    cs.str = 1;
    auto n = PackPicture(buf, cs, 0x42, c.pic, 4096);
    ASSERT_TRUE(n) << c.name;
    std::span<const uint8_t> out(buf.data(), *n);
    // The 12-byte first header carries the 0x42 timestamp passed in, the body length (under 256
    // here, so a single byte) and cs.str as stream 1.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
              (Bytes{0x0A, 0, 0, 0x42, 0, 0, uint8_t(c.want.size()), 9, 1, 0, 0, 0}))
        << c.name;
    EXPECT_EQ(unchunk(out, 4096), c.want) << c.name;
  }
  // The 5-byte picture prefix plus the 104-byte unit.
  EXPECT_EQ(cases[0].want.size(), 109u);
}

TEST(Video, InPlaceChunking) {
  struct Case {
    const char* name;
    size_t bodySize, chunkSize, wantWrite;
  } cases[] = {
      // 9000 bytes at 4096: chunks of 4096, 4096 and 808, in one write of 9000 + 12 + 2.
      {"9000-byte body", 9000, 4096, 9014},
      // 1013 chunks fill the 1024 bytes of room exactly.
      {"headers fill the room", 1013 * 128, 128, 1013 * 128 + 12 + 1012},
      // More headers than the room holds: the body is placed further in, still correct.
      {"too large for the room", 1500 * 128 + 77, 128, 1500 * 128 + 77 + 12 + 1500},
  };
  for (const auto& c : cases) {
    // With the 5-byte picture prefix added, the body is exactly bodySize.
    Bytes unit = nal(c.bodySize - 5);
    // Bytes that vary from position to position expose any chunk header written over the body and
    // any shifted copy.
    for (size_t i = 5; i < unit.size(); i++) unit[i] = uint8_t(i * 31 + 7);
    H264Picture pic = picture({unit}, true);
    std::vector<uint8_t> buf;
    ChunkStream cs;
    cs.id = kVideoStream;
    auto n = PackPicture(buf, cs, 0, pic, c.chunkSize);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, c.wantWrite) << c.name;
    uint32_t len = 0;
    Bytes body = unchunk(std::span(buf.data(), *n), c.chunkSize, &len);
    EXPECT_EQ(len, c.bodySize) << c.name;
    EXPECT_TRUE(body == cat({{0x17, 0x01, 0x00, 0x00, 0x32}, unit})) << c.name;
  }
}

TEST(Video, BufferOnlyGrows) {
  std::vector<uint8_t> buf;
  ChunkStream cs;
  cs.id = kVideoStream;
  auto send = [&](size_t size) {
    auto n = PackPicture(buf, cs, 0, picture({nal(size)}, false), 4096);
    EXPECT_TRUE(n);
    return buf.size();
  };
  // Here the buffer ends 2048 bytes larger than the NAL unit. A smaller picture later keeps both
  // its size and its storage.
  EXPECT_EQ(send(3000), 5048u);
  const uint8_t* first = buf.data();
  EXPECT_EQ(send(3000), 5048u);
  EXPECT_EQ(buf.data(), first);
  EXPECT_EQ(send(10000), 12048u);
  const uint8_t* second = buf.data();
  EXPECT_EQ(send(5000), 12048u);
  EXPECT_EQ(buf.data(), second);
}

}  // namespace
}  // namespace rtmp
