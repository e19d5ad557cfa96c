/*
 * Reads and writes the full intra request feedback message. ParseFIR takes the SSRC and the
 * command sequence number from a parsed RTCP packet's payload. Pack writes the matching 12 payload
 * bytes but not the RTCP head, and String gives a short form for logs.
 */
#include "rtclib/rtp/fir.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  FMT=4  |   PT=206      |          length               |  RTCP head
// |                  SSRC of packet sender                        |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |             SSRC of media source (unused, 0)                  |  payload 0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                              SSRC                             |  4: FCI
// | Seq nr.       |    Reserved                                   |  8
namespace {
// Offsets count from the start of the payload, as in the diagram above: the media source SSRC is
// at 0 and is never read.
constexpr size_t kSSRC = 4;
constexpr size_t kSeqNr = 8;
constexpr size_t kLen = 12;
}  // namespace

core::Result<FIR> RTCP::ParseFIR() const {
  auto b = Body();
  // All 12 bytes, up to and including the word that holds the sequence number, must be present.
  if (b.size() < kLen) return core::Fail(ErrFIREnd);
  // The sequence number is the high byte of the word at offset 8. The 24 reserved bits after it
  // are skipped.
  return FIR{core::U32(b.subspan(kSSRC)), b[kSeqNr]};
}

void FIR::Pack(std::vector<uint8_t>& buf) const {
  // The media source SSRC is always written as 0.
  core::AppendU32(buf, 0);
  core::AppendU32(buf, SSRC);
  // Puts SeqNr in the top byte and leaves the 24 reserved bits at zero. For example, SeqNr 3 is
  // written as 0x03000000.
  core::AppendU32(buf, uint32_t(SeqNr) << 24);
}

std::string FIR::String() const {
  return fmt::format("FIR[SSRC={}]", SSRC);
}

}  // namespace rtclib::rtp
