// SRTP unprotect of arbitrary datagrams stays inside them; a refused datagram is left as it
// came. The input as a clear packet protects and unprotects back to itself.
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "rtclib/rtp/srtp.h"

namespace rtp = rtclib::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<uint8_t> master(30, 0x5A);
  static auto cipher =
      *rtp::NewCipher(data[0] % 2 ? rtp::ProfileAES128CMHMACSHA1_32 : rtp::DefaultProtectionProfile, master);
  std::span<const uint8_t> in(data + 1, size - 1);

  auto ssrc = rtp::SSRC(in);
  rtp::StreamCipher rx(cipher, ssrc ? *ssrc : 0);
  std::vector<uint8_t> copy(in.begin(), in.end());
  if (!rtp::ParseRTP(std::span<uint8_t>(copy), &rx))
    FUZZ_CHECK(std::equal(copy.begin(), copy.end(), in.begin()));

  auto clear = rtp::ParseRTP(in);
  if (!clear) return 0;
  rtp::StreamCipher tx(cipher, clear->SSRC), back(cipher, clear->SSRC);
  std::vector<uint8_t> wire;
  tx.EncryptRTP(wire, *clear);
  auto p = rtp::ParseRTP(std::span<uint8_t>(wire), &back);
  FUZZ_CHECK(p.has_value());
  FUZZ_CHECK(p->Payload.size() == clear->Payload.size() &&
             std::equal(p->Payload.begin(), p->Payload.end(), clear->Payload.begin()));
  FUZZ_CHECK(uint16_t(p->Seq) == uint16_t(clear->Seq) && p->SSRC == clear->SSRC && p->Time == clear->Time);
  return 0;
}
