/*
 * Feeds H264Depacketizer the RTP packets of each table case and checks the Annex B stream it
 * builds and its counts of pictures, lost units and late packets. The cases cover single units,
 * STAP-A aggregation, FU-A fragments in order, reordered, repeated and across the sequence wrap,
 * and losses of start, middle and end fragments. They also cover pictures closed by a new RTP time
 * rather than a mark, and a packet arriving for a picture already written out.
 */
#include <gtest/gtest.h>

#include <deque>

#include "rtclib/encoding/wrtc/wrtc.h"

namespace rtclib::encoding::wrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// One RTP packet of a picture; the payload is kept alive by the case.
struct Pkt {
  uint16_t seq;
  uint32_t time;
  bool mark;
  Bytes payload;
};

// Builds an FU-A payload: an indicator byte of type 28 with 0x60 set, a header byte with S (0x80),
// E (0x40) and the unit's type, then the data; fu(5, true, false, {1, 2}) is {0x7C, 0x85, 1, 2},
// and the rebuilt unit's first byte, 0x60 | 5 = 0x65, matches idr.
Bytes fu(uint8_t type, bool start, bool end, Bytes data) {
  Bytes b{uint8_t(0x60 | 28), uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Prefixes each unit with the start code 0 0 0 1, the form the depacketizer writes; no units give
// an empty stream.
Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(H264Depacketizer, Reassembly) {
  const Bytes sps{0x67, 0x42, 0xC0, 0x1F}, pps{0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr{0x65, 1, 2, 3, 4, 5, 6}, slice{0x41, 9, 8};
  struct Case {
    const char* name;
    std::vector<Pkt> packets;
    Bytes want;
    int pictures;
    // A unit missing any fragment counts once and is dropped whole; when it was a picture's only
    // unit, that picture is not counted either.
    int lost;
    int late = 0;
  } cases[] = {
      {"single units, one picture per time",
       {{1, 100, false, sps}, {2, 100, false, pps}, {3, 100, true, idr}, {4, 200, true, slice}},
       annexB({sps, pps, idr, slice}),
       2,
       0},
      {"STAP-A",
       {{1, 100, true, {24, 0, 4, 0x67, 0x42, 0xC0, 0x1F, 0, 4, 0x68, 0xCE, 0x3C, 0x80}}},
       annexB({sps, pps}),
       1,
       0},
      {"FU-A in order",
       {{10, 100, false, fu(5, true, false, {1, 2})},
        {11, 100, false, fu(5, false, false, {3, 4})},
        {12, 100, true, fu(5, false, true, {5, 6})}},
       annexB({idr}),
       1,
       0},
      {"FU-A reordered and repeated within the picture",
       {{12, 100, false, fu(5, false, true, {5, 6})},
        {10, 100, false, fu(5, true, false, {1, 2})},
        {10, 100, false, fu(5, true, false, {1, 2})},
        {11, 100, true, fu(5, false, false, {3, 4})}},
       annexB({idr}),
       1,
       0},
      {"FU-A across the sequence wrap",
       {{65535, 100, false, fu(5, true, false, {1, 2})},
        {0, 100, false, fu(5, false, false, {3, 4})},
        {1, 100, true, fu(5, false, true, {5, 6})}},
       annexB({idr}),
       1,
       0},
      {"lost middle fragment drops only that unit",
       {{1, 100, false, sps},
        {2, 100, false, fu(5, true, false, {1, 2})},
        {4, 100, true, fu(5, false, true, {5, 6})},
        {5, 200, true, slice}},
       annexB({sps, slice}),
       2,
       1},
      {"lost start fragment",
       {{3, 100, false, fu(5, false, false, {3, 4})}, {4, 100, true, fu(5, false, true, {5, 6})}},
       {},
       0,
       1},
      {"lost end fragment at the end of the picture",
       {{1, 100, false, fu(5, true, false, {1, 2})},
        {2, 100, false, fu(5, false, false, {3, 4})},
        {3, 200, true, slice}},
       annexB({slice}),
       1,
       1},
      {"picture without a mark ends at the next time",
       {{1, 100, false, sps}, {2, 200, false, pps}},
       annexB({sps, pps}),
       2,
       0},
      {"marked packet before the others of its picture",
       {{2, 100, true, fu(5, false, true, {5, 6})},
        {3, 100, false, slice},
        {1, 100, false, fu(5, true, false, {1, 2, 3, 4})},
        {4, 200, true, slice}},
       annexB({idr, slice, slice}),
       2,
       0},
      {"packet of a picture already written",
       {{1, 100, true, sps}, {3, 200, true, slice}, {2, 100, false, pps}, {4, 300, true, slice}},
       annexB({sps, slice, slice}),
       3,
       0,
       1},
  };
  for (const auto& c : cases) {
    H264Depacketizer d;
    for (const auto& p : c.packets) {
      rtp::RTP r;
      r.Seq = p.seq;
      r.Time = p.time;
      r.Mark = p.mark;
      r.Payload = p.payload;
      d.Push(r);
    }
    // Writes out the picture still open when the packets end, as in the case whose last picture
    // has no mark.
    d.Finish();
    EXPECT_EQ(d.AnnexB(), c.want) << c.name;
    EXPECT_EQ(d.Pictures(), c.pictures) << c.name;
    EXPECT_EQ(d.LostUnits(), c.lost) << c.name;
    EXPECT_EQ(d.LatePackets(), c.late) << c.name;
  }
}

}  // namespace
}  // namespace rtclib::encoding::wrtc
