// RTCP: the first packet packs back to the datagram (version 2, no padding), every body the
// dispatch knows parses without reading past the datagram, and a split compound packs back to
// the same bytes.
#include <cstdint>
#include <vector>

#include "check.h"
#include "rtclib/rtp/rtcp.h"

using rtclib::rtp::RTCP;

namespace {
bool plain(std::span<const uint8_t> b) {
  return (b[0] & 0xE0) == 0x80;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = rtclib::rtp::ParseRTCP(in);
  if (!p) return 0;
  (void)p->String();
  std::vector<uint8_t> out;
  p->Pack(out);
  if (plain(in)) FUZZ_CHECK(std::vector<uint8_t>(in.begin(), in.end()) == out);

  RTCP c = *p;
  if (!c.ParseCompound()) return 0;
  bool allPlain = plain(in);
  for (const auto& m : c.Compound) allPlain = allPlain && plain(m.Raw);
  out.clear();
  c.Pack(out);
  if (allPlain) FUZZ_CHECK(std::vector<uint8_t>(in.begin(), in.end()) == out);
  return 0;
}
