#include "rtclib/rtp/remb.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

const core::Error ErrNotREMB("rtcp: not a REMB message");

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P| FMT=15  |   PT=206      |             length            |  RTCP head
// |                  SSRC of packet sender                        |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                  SSRC of media source (0)                     |  payload 0
// |  Unique identifier 'R' 'E' 'M' 'B'                            |  4
// |  Num SSRC     | BR Exp    |  BR Mantissa                      |  8
// |   SSRC feedback                                               |  12, one per SSRC
namespace {
constexpr size_t kID = 4;
constexpr uint8_t kIdentifier[] = {'R', 'E', 'M', 'B'};
constexpr size_t kNum = 8;
constexpr size_t kRate = 8;
constexpr size_t kSSRCs = 12;
constexpr uint64_t kMantissaLimit = 1 << 18;
constexpr unsigned kMantissaBits = 18;
}  // namespace

core::Result<REMB> RTCP::ParseREMB() const {
  auto b = Body();
  // The fixed part alone is whole: a REMB may name no SSRC, and Pack writes it so.
  if (b.size() < kSSRCs) return core::Fail(ErrMessageTooShort);
  // Other application-layer feedback shares format 15; only "REMB" is ours.
  if (!std::equal(std::begin(kIdentifier), std::end(kIdentifier), b.begin() + kID))
    return core::Fail(ErrNotREMB);
  REMB r;
  size_t n = b[kNum];
  uint32_t w = core::U32(b.subspan(kRate)) & 0xFFFFFF;
  unsigned exp = w >> 18;
  uint64_t mantissa = w & (kMantissaLimit - 1);
  // A rate beyond 64 bits would wrap to a small one; the largest rate says the same.
  r.BR = exp + kMantissaBits > 64 && (mantissa >> (64 - exp)) != 0 ? UINT64_MAX : mantissa << exp;
  auto rest = b.subspan(kSSRCs);
  for (size_t i = 0; i < n && rest.size() >= 4; i++, rest = rest.subspan(4))
    r.SSRC.push_back(core::U32(rest));
  if (r.SSRC.size() < n) return core::Fail(ErrMessageTooShort);
  return r;
}

void REMB::Pack(std::vector<uint8_t>& buf) const {
  uint64_t m = BR;
  uint32_t exp = 0;
  while (m >= kMantissaLimit) m >>= 1, exp++;
  core::AppendU32(buf, 0);
  buf.insert(buf.end(), std::begin(kIdentifier), std::end(kIdentifier));
  // The count is one byte: more SSRCs than it can say are not sent.
  size_t n = std::min<size_t>(SSRC.size(), 255);
  core::AppendU32(buf, uint32_t(n) << 24 | exp << 18 | uint32_t(m));
  for (size_t i = 0; i < n; i++) core::AppendU32(buf, SSRC[i]);
}

std::string REMB::String() const {
  return fmt::format("REMB [BR={} SSRC={}]", BR, FormatList(SSRC));
}

}  // namespace rtclib::rtp
