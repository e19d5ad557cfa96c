#include "rtclib/rtp/sdes.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    SC   |  PT=SDES=202  |             length            |  RTCP head
// |                          SSRC/CSRC_1                          |  (first chunk's SSRC)
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |    CNAME=1    |     length    | user and domain name        ...  payload 0
// |      0        |              SSRC/CSRC_2 of the next chunk   ...
// Items run until a zero type byte; zero bytes then pad the chunk to a 32-bit boundary
// (RFC 3550 section 6.5). The first chunk starts 4 bytes before the payload, at the head's
// SSRC, so payload offsets keep the chunk's alignment.
namespace {
constexpr uint8_t kEnd = 0;
constexpr uint8_t kCNAME = 1;
constexpr size_t kMaxText = 255;
}  // namespace

core::Result<SDES> RTCP::ParseSDES() const {
  auto b = Body();
  SDES s;
  size_t n = Flags & 0x1F;
  size_t at = 0;
  for (size_t i = 0; i < n; i++) {
    SDESChunk c;
    if (i == 0) {
      c.SSRC = SSRC;
    } else {
      if (b.size() - at < 4) return core::Fail(ErrMessageTooShort);
      c.SSRC = core::U32(b.subspan(at));
      at += 4;
    }
    while (at < b.size()) {
      uint8_t type = b[at];
      if (type == kEnd) {
        at++;
        while (at % 4 != 0 && at < b.size() && b[at] == kEnd) at++;
        break;
      }
      if (b.size() - at < 2) return core::Fail(ErrMessageTooShort);
      size_t len = b[at + 1];
      if (b.size() - at - 2 < len) return core::Fail(ErrMessageTooShort);
      if (type == kCNAME) c.CNAME.assign(reinterpret_cast<const char*>(b.data() + at + 2), len);
      at += 2 + len;
    }
    s.Chunks.push_back(std::move(c));
  }
  return s;
}

void SDES::Pack(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  for (size_t i = 0; i < Chunks.size(); i++) {
    if (i > 0) core::AppendU32(buf, Chunks[i].SSRC);
    size_t len = std::min(Chunks[i].CNAME.size(), kMaxText);  // the length is one byte
    buf.push_back(kCNAME);
    buf.push_back(uint8_t(len));
    buf.insert(buf.end(), Chunks[i].CNAME.begin(), Chunks[i].CNAME.begin() + long(len));
    buf.push_back(kEnd);
    while ((buf.size() - at) % 4 != 0) buf.push_back(kEnd);
  }
}

std::string SDESChunk::String() const {
  return fmt::format("[SSRC={} CNAME={}]", SSRC, CNAME);
}

std::string SDES::String() const {
  return fmt::format("SDES {}", FormatList(Chunks));
}

}  // namespace rtclib::rtp
