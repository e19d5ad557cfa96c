// Recordings: the block walk accounts for every byte, and what the reader gives writes back
// into a recording that reads the same.
#include <cstdint>
#include <vector>

#include "check.h"
#include "rtclib/encoding/wrtc/wrtc.h"

namespace wrtc = rtclib::encoding::wrtc;

namespace {

struct vectorSink : wrtc::Sink {
  std::vector<uint8_t> data;
  core::Status Write(std::span<const uint8_t> b, size_t& n) override {
    data.insert(data.end(), b.begin(), b.end());
    n = b.size();
    return {};
  }
};

std::vector<uint8_t> packed(const wrtc::Packet& p) {
  std::vector<uint8_t> b;
  if (p.RTP)
    p.RTP->Pack(b);
  else
    p.RTCP->Pack(b);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  wrtc::Reader blocks(in);
  size_t end = 0;
  for (;;) {
    auto b = blocks.NextBlock();
    if (!b) {
      FUZZ_CHECK(b.error() == wrtc::ErrTruncated);
      FUZZ_CHECK(blocks.Offset() == end && end < size);
      break;
    }
    if (!*b) {
      FUZZ_CHECK(end == size);
      break;
    }
    FUZZ_CHECK((*b)->Offset == end);
    end += wrtc::BlockHeadLen + (*b)->Body.size();
    FUZZ_CHECK(end <= size);
  }

  wrtc::Reader r(in);
  auto h = r.ReadHeader();
  if (!h) return 0;
  std::vector<wrtc::Packet> packets;
  for (;;) {
    auto p = r.ReadPacket();
    if (!p || !*p) break;
    (void)(*p)->String();
    packets.push_back(std::move(**p));
  }

  vectorSink sink;
  wrtc::Writer w(sink);
  FUZZ_CHECK(w.WriteHeader(*h));
  std::vector<std::vector<uint8_t>> bodies;
  for (const auto& p : packets) {
    if (!w.WritePacket(p)) return 0;  // a packet that packs longer than a block can hold
    bodies.push_back(packed(p));
  }
  FUZZ_CHECK(w.Flush());

  wrtc::Reader again(sink.data);
  auto h2 = again.ReadHeader();
  FUZZ_CHECK(h2);
  FUZZ_CHECK(h2->Local == h->Local && h2->Remote == h->Remote && h2->Version == h->Version);
  for (size_t i = 0; i < packets.size(); i++) {
    auto p = again.ReadPacket();
    FUZZ_CHECK(p && *p);
    FUZZ_CHECK((*p)->Remote == packets[i].Remote);
    FUZZ_CHECK((*p)->LocalTime - h2->LocalTime == packets[i].LocalTime - h->LocalTime);
    FUZZ_CHECK(packed(**p) == bodies[i]);
  }
  auto last = again.ReadPacket();
  FUZZ_CHECK(last && !*last);
  return 0;
}
