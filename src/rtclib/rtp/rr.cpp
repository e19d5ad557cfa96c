/*
 * Parses and writes receiver report bodies. ParseRRBody takes the report count from the head's
 * count bits, limits reading to the packet's own length and parses that many report blocks.
 * RTCP::ParseRR feeds it the packet's payload, length and flags, then goes on with ParseCompound.
 * Pack lays the blocks out one after another in 24-byte slots.
 */
#include "rtclib/rtp/rr.h"

#include <fmt/format.h>

#include "rtclib/opt/pack.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    RC   |   PT=RR=201   |             length            |  RTCP head
// |                     SSRC of packet sender                     |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                 report blocks, 24 bytes each                  |  payload 0
namespace {
// The count is the low 5 bits of the first head byte, so a report holds at most 31 blocks.
constexpr uint8_t kCountMask = 0x1F;
}

core::Result<RR> ParseRRBody(std::span<const uint8_t> b, int length, uint8_t count) {
  size_t n = count & kCountMask;
  // Only this packet's own bytes hold its blocks.
  if (length < 0 || b.size() < size_t(length)) return core::Fail(ErrMessageTooShort);
  b = b.first(size_t(length));
  // Bytes left over after the counted blocks are ignored. For example, count 2 needs 48 bytes.
  if (b.size() < ReportBlock::kLen * n) return core::Fail(ErrMessageTooShort);
  RR rr;
  rr.Reports.resize(n);
  for (size_t i = 0; i < n; i++)
    if (auto st = rr.Reports[i].Parse(b.subspan(ReportBlock::kLen * i)); !st) return core::Fail(st.error());
  return rr;
}

core::Status RTCP::ParseRR(RR& out) {
  auto rr = ParseRRBody(Payload, Length, Flags);
  if (!rr) return core::Fail(rr.error());
  out = std::move(*rr);
  // The result of ParseCompound is what the caller receives, even though out is already filled.
  return ParseCompound();
}

void RR::Pack(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  // Grows buf by Len() and writes block i at offset 24 * i from the old end.
  opt::Grow(buf, Len());
  auto a = std::span<uint8_t>(buf).subspan(at);
  for (size_t i = 0; i < Reports.size(); i++) Reports[i].Write(a.subspan(ReportBlock::kLen * i));
}

std::string RR::String() const {
  // A report with no blocks prints as just "RR".
  return Reports.empty() ? std::string("RR") : fmt::format("RR {}", FormatList(Reports));
}

}  // namespace rtclib::rtp
