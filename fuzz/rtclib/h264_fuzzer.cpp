// H.264 payloads: parsing stays inside the payload; splitting the input as a NAL unit into
// FU-A packets and parsing them back rebuilds the unit.
#include <cstdint>
#include <vector>

#include "check.h"
#include "rtclib/rtp/h264/h264.h"

namespace h264 = rtclib::rtp::h264;

// Parsing the raw input only has to stay in bounds; the fragment round trip below runs whether or
// not it parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto p = h264::ParsePacket(in)) {
    (void)p->String();
    (void)p->Has(h264::Keyframe);
    // Each STAP unit, and a non-empty Data, must point into the caller's bytes and end by data +
    // size.
    for (auto u : p->STAP) FUZZ_CHECK(u.data() >= data && u.data() + u.size() <= data + size);
    FUZZ_CHECK(p->Data.empty() || (p->Data.data() >= data && p->Data.data() + p->Data.size() <= data + size));
  }

  std::vector<uint8_t> rebuilt;
  for (const auto& f : h264::SplitFUA(in)) {
    std::vector<uint8_t> pkt;
    f.Pack(pkt);
    auto p = h264::ParsePacket(pkt);
    // Type 28 is the FU-A packet type, so every fragment must parse back as one with the start and
    // end flags it was packed with.
    FUZZ_CHECK(p.has_value() && p->Type == 28);
    FUZZ_CHECK(bool(p->Flags & h264::Packet::FlagStart) == f.Start);
    FUZZ_CHECK(bool(p->Flags & h264::Packet::FlagEnd) == f.End);
    if (f.Start) {
      // The unit header is rebuilt from the top three bits of data[0] and the low five bits of the
      // parsed Data[0]; e.g. data[0] 0x65 with low bits 0x05 gives 0x60 | 0x05 = 0x65.
      rebuilt.push_back(uint8_t((data[0] & 0xE0) | (p->Data[0] & 0x1F)));
      rebuilt.insert(rebuilt.end(), p->Data.begin() + 1, p->Data.end());
    } else {
      rebuilt.insert(rebuilt.end(), p->Data.begin(), p->Data.end());
    }
  }
  // Fragments joined in order must give back the input exactly, so an input that yields no
  // fragments must itself be empty.
  FUZZ_CHECK(rebuilt == std::vector<uint8_t>(in.begin(), in.end()));
  return 0;
}
