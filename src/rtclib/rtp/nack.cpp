/*
 * Reads and writes the generic NACK feedback message. ParseNACK takes the media source SSRC and a
 * list of raw 32-bit blocks from a parsed RTCP packet's payload. NACKBlock splits each block into
 * its packet id and loss mask only when read. Pack writes the payload without the RTCP head, and
 * String formats the blocks for logs.
 */
#include "rtclib/rtp/nack.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  FMT=1  |   PT=205      |          length               |  RTCP head
// |                  SSRC of packet sender                        |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                  SSRC of media source                         |  payload 0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |            PID                |             BLP               |  4, one per block
namespace {
constexpr size_t kMedia = 0;
constexpr size_t kBlocks = 4;
constexpr size_t kBlockLen = 4;
}  // namespace

core::Result<NACK> RTCP::ParseNACK() const {
  auto b = Body();
  // Only the 4-byte media source SSRC is required. A NACK with no blocks still parses.
  if (b.size() < kBlocks) return core::Fail(ErrNACKEnd);
  NACK n;
  n.SSRC = core::U32(b.subspan(kMedia));
  auto rest = b.subspan(kBlocks);
  // The bytes after the SSRC must be whole 4-byte blocks. For example, 6 bytes of blocks fails
  // with ErrNACKBlockEnd.
  if (rest.size() % kBlockLen != 0) return core::Fail(ErrNACKBlockEnd);
  n.Nacks.reserve(rest.size() / kBlockLen);
  // Each block is stored as one big-endian word, and PID and BLP are split from it on access.
  for (size_t i = 0; i < rest.size(); i += kBlockLen) n.Nacks.push_back({core::U32(rest.subspan(i))});
  return n;
}

void NACK::Pack(std::vector<uint8_t>& buf) const {
  core::AppendU32(buf, SSRC);
  // Writes the payload only: the media SSRC, then each block's word as it was parsed.
  for (auto b : Nacks) core::AppendU32(buf, b.Value);
}

std::string NACKBlock::String() const {
  // BLP is printed as 16 binary digits, so mask 5 shows as 0000000000000101.
  return fmt::format("[PID={}, BLP={:016b}]", PID(), BLP());
}

std::string NACK::String() const {
  return fmt::format("NACK [SSRC={} Blocks={}]", SSRC, FormatList(Nacks));
}

}  // namespace rtclib::rtp
