/*
 * Encodes and decodes TMMBR feedback. Each 8-byte FCI entry carries an SSRC, a maximum bit rate as
 * a 6-bit exponent and 17-bit mantissa, and a 9-bit overhead. RTCP::ParseTMMBR splits the payload
 * after the media-source word into entries; TMMBR::Pack writes a zero media SSRC and then each
 * entry.
 */
#include "rtclib/rtp/tmmbr.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  FMT=3  |   PT=205      |          length               |  RTCP head
// |                  SSRC of packet sender                        |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |             SSRC of media source (unused, 0)                  |  payload 0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                              SSRC                             |  4: FCI, 8 bytes each
// | MxTBR Exp |  MxTBR Mantissa                 |Measured Overhead|
namespace {
constexpr size_t kFCI = 4;
constexpr size_t kFCILen = 8;
constexpr uint64_t kMantissaLimit = 1 << 17;
constexpr unsigned kMantissaBits = 17;
}  // namespace

core::Result<TMMBRFCI> ParseTMMBRFCI(std::span<const uint8_t> b) {
  if (b.size() < kFCILen) return core::Fail(ErrMessageTooShort);
  TMMBRFCI f;
  f.SSRC = core::U32(b);
  uint32_t w = core::U32(b.subspan(4));
  // Bits 31..26 hold the exponent, 25..9 the mantissa and 8..0 the overhead.
  unsigned exp = w >> 26;
  uint64_t mantissa = (w >> 9) & (kMantissaLimit - 1);
  // A rate beyond 64 bits would wrap to a small one; the largest rate says the same.
  f.MxTBR = exp + kMantissaBits > 64 && (mantissa >> (64 - exp)) != 0 ? UINT64_MAX : mantissa << exp;
  f.Overhead = uint16_t(w & 0x1FF);
  return f;
}

void TMMBRFCI::Pack(std::vector<uint8_t>& buf) const {
  uint64_t m = MxTBR;
  uint32_t exp = 0;
  while (m >= kMantissaLimit) m >>= 1, exp++;
  core::AppendU32(buf, SSRC);
  core::AppendU32(buf, exp << 26 | uint32_t(m) << 9 | (Overhead & 0x1FFu));
}

core::Result<TMMBR> RTCP::ParseTMMBR() const {
  if (Payload.size() < kFCI || Length < int(kFCI)) return core::Fail(ErrMessageTooShort);
  TMMBR t;
  // The entry count comes from the recorded Length, not the payload size: Length 20 gives (20 − 4)
  // / 8 = 2 entries.
  size_t n = (size_t(Length) - kFCI) / kFCILen;
  for (size_t i = 0; i < n; i++) {
    size_t at = kFCI + kFCILen * i;
    // Clamping at keeps subspan in range, so a payload shorter than Length makes ParseTMMBRFCI
    // fail as too short.
    auto f = ParseTMMBRFCI(Payload.subspan(std::min(at, Payload.size())));
    if (!f) return core::Fail(f.error());
    t.Entries.push_back(*f);
  }
  return t;
}

void TMMBR::Pack(std::vector<uint8_t>& buf) const {
  // The media-source SSRC, written as 0.
  core::AppendU32(buf, 0);
  for (const auto& e : Entries) e.Pack(buf);
}

std::string TMMBRFCI::String() const {
  return fmt::format("[SSRC={} MxTBR={} Overhead={}],", SSRC, MxTBR, Overhead);
}

std::string TMMBR::String() const {
  return fmt::format("TMMBR [{}]", FormatList(Entries));
}

}  // namespace rtclib::rtp
