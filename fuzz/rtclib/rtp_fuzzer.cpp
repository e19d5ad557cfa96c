// RTP: parse -> pack gives the same bytes for every version-2 packet.
#include <cstdint>
#include <vector>

#include "check.h"
#include "rtclib/rtp/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = rtclib::rtp::ParseRTP(in);
  if (!p) return 0;
  (void)p->String();
  std::vector<uint8_t> out;
  p->Pack(out);
  FUZZ_CHECK(out.size() == p->Len());
  if ((data[0] & 0xC0) == 0x80) FUZZ_CHECK(std::vector<uint8_t>(in.begin(), in.end()) == out);
  return 0;
}
