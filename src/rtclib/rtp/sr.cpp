#include "rtclib/rtp/sr.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "rtclib/opt/pack.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/ntp.h"
#include "rtclib/rtp/rtcp.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    RC   |   PT=SR=200   |             length            |  RTCP head
// |                         SSRC of sender                        |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |              NTP timestamp, most significant word             |  payload 0
// |             NTP timestamp, least significant word             |
// |                         RTP timestamp                         |  8
// |                     sender's packet count                     |  12
// |                      sender's octet count                     |  16
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                 report blocks, 24 bytes each                  |  20
namespace {
constexpr size_t kNTP = 0;
constexpr size_t kLastSR = 2;
constexpr size_t kTime = 8;
constexpr size_t kPackets = 12;
constexpr size_t kOctets = 16;
constexpr size_t kBlocks = 20;
constexpr uint8_t kCountMask = 0x1F;
}  // namespace

core::Result<SR> ParseSRBody(std::span<const uint8_t> b, int length, uint8_t count) {
  // The report blocks belong to this packet: they must lie inside its own length, not in the
  // packets of the datagram behind it.
  if (length < 0 || b.size() < size_t(length)) return core::Fail(ErrMessageTooShort);
  b = b.first(size_t(length));
  if (b.size() < kBlocks) return core::Fail(ErrMessageTooShort);
  SR sr;
  sr.NTPTime = DecodeNTP(b.subspan(kNTP).first<8>());
  sr.LastSR = core::U32(b.subspan(kLastSR));
  sr.Time = core::U32(b.subspan(kTime));
  sr.Packets = core::U32(b.subspan(kPackets));
  sr.Octets = core::U32(b.subspan(kOctets));
  size_t n = count & kCountMask;
  auto blocks = b.subspan(kBlocks);
  if (blocks.size() < ReportBlock::kLen * n) return core::Fail(ErrMessageTooShort);
  sr.Reports.resize(n);
  for (size_t i = 0; i < n; i++)
    if (auto st = sr.Reports[i].Parse(blocks.subspan(ReportBlock::kLen * i)); !st)
      return core::Fail(st.error());
  return sr;
}

core::Status RTCP::ParseSR(SR& out) {
  auto sr = ParseSRBody(Payload, Length, Flags);
  if (!sr) return core::Fail(sr.error());
  out = std::move(*sr);
  return ParseCompound();
}

void SR::Pack(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  opt::Grow(buf, Len());
  auto a = std::span<uint8_t>(buf).subspan(at);
  core::PutU64(a.subspan(kNTP), NTPValue(NTPTime));
  core::PutU32(a.subspan(kTime), Time);
  core::PutU32(a.subspan(kPackets), Packets);
  core::PutU32(a.subspan(kOctets), Octets);
  for (size_t i = 0; i < Reports.size(); i++) Reports[i].Write(a.subspan(kBlocks + ReportBlock::kLen * i));
}

std::string SR::String() const {
  std::string out =
      fmt::format("SR [NTP={} Time={} Packets={} Octets={}]", FormatTime(NTPTime), Time, Packets, Octets);
  if (!Reports.empty()) out.append(" ").append(FormatList(Reports));
  return out;
}

}  // namespace rtclib::rtp
