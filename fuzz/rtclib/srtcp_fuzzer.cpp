// SRTCP unprotect of arbitrary datagrams stays inside them; a refused datagram is left as it
// came. The input as a clear compound protects and unprotects back to the same bytes.
#include <cstdint>
#include <vector>

#include "check.h"
#include "rtclib/rtp/srtp.h"

namespace rtp = rtclib::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<uint8_t> master(30, 0xA5);
  static auto cipher =
      *rtp::NewCipher(data[0] % 2 ? rtp::ProfileAES128CMHMACSHA1_32 : rtp::DefaultProtectionProfile, master);
  std::span<const uint8_t> in(data + 1, size - 1);

  rtp::StreamCipher rx(cipher, 1);
  std::vector<uint8_t> copy(in.begin(), in.end());
  if (!rtp::ParseRTCP(std::span<uint8_t>(copy), &rx))
    FUZZ_CHECK(std::equal(copy.begin(), copy.end(), in.begin()));

  auto clear = rtp::ParseRTCP(in);
  if (!clear || (in[0] & 0xE0) != 0x80) return 0;
  clear->Seq = size;
  std::vector<uint8_t> packed;
  clear->Pack(packed);
  rtp::StreamCipher tx(cipher, clear->SSRC), back(cipher, clear->SSRC);
  std::vector<uint8_t> wire;
  tx.EncryptRTCP(wire, *clear);
  auto p = rtp::ParseRTCP(std::span<uint8_t>(wire), &back);
  FUZZ_CHECK(p.has_value());
  FUZZ_CHECK(p->Seq == (size & 0x7FFFFFFF));
  FUZZ_CHECK(std::equal(wire.begin(), wire.begin() + long(packed.size()), packed.begin()));
  return 0;
}
