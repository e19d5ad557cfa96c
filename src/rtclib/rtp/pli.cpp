/*
 * Reads and writes the picture loss indication message. Its payload is just the 4-byte media
 * source SSRC. ParsePLI takes it from a parsed RTCP packet, Pack appends it, and String formats it
 * for logs.
 */
#include "rtclib/rtp/pli.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  FMT=1  |   PT=206      |          length               |  RTCP head
// |                  SSRC of packet sender                        |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                  SSRC of media source                         |  payload 0
namespace {
constexpr size_t kMedia = 0;
constexpr size_t kLen = 4;
}  // namespace

core::Result<PLI> RTCP::ParsePLI() const {
  auto b = Body();
  // Only the media source word is required, and any bytes after it are ignored.
  if (b.size() < kLen) return core::Fail(ErrPLIEnd);
  return PLI{core::U32(b.subspan(kMedia))};
}

void PLI::Pack(std::vector<uint8_t>& buf) const {
  // Appends only the payload. The RTCP head with the sender's SSRC is not written here.
  core::AppendU32(buf, SSRC);
}

std::string PLI::String() const {
  return fmt::format("PLI [SSRC={}]", SSRC);
}

}  // namespace rtclib::rtp
