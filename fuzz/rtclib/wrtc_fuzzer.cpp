// Recordings: the block walk accounts for every byte, what the reader gives writes back into
// a recording that reads the same, and the H.264 reassembly takes any packet series.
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

  // The video path of wrtc-dump over the same packets.
  wrtc::H264Depacketizer video;
  int rtpCount = 0;
  for (const auto& p : packets)
    if (p.RTP) video.Push(*p.RTP), rtpCount++;
  video.Finish();
  FUZZ_CHECK(video.Pictures() + video.LatePackets() <= rtpCount);
  FUZZ_CHECK(video.AnnexB().empty() || video.AnnexB().size() > 4);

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
  // Each packet's block holds exactly what its packer wrote, at the same time. (Whether that
  // body parses again is the packet layer's business: a parsed RTCP packet with padding does
  // not pack back to a well-formed one.)
  for (size_t i = 0; i < packets.size(); i++) {
    auto b = again.NextBlock();
    FUZZ_CHECK(b && *b);
    FUZZ_CHECK((*b)->Type == (packets[i].Remote ? wrtc::TypeRemotePacket : wrtc::TypeLocalPacket));
    FUZZ_CHECK(std::vector<uint8_t>((*b)->Body.begin(), (*b)->Body.end()) == bodies[i]);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(packets[i].LocalTime - h->LocalTime);
    FUZZ_CHECK((*b)->Value == uint32_t(uint64_t(us.count())));
  }
  auto last = again.NextBlock();
  FUZZ_CHECK(last && !*last);
  return 0;
}
