#include "rtclib/rtp/twcc.h"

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
// |V=2|P|  FMT=15 |    PT=205     |           length              |  RTCP head
// |                     SSRC of packet sender                     |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                      SSRC of media source                     |  payload 0
// |      base sequence number     |      packet status count      |  4
// |                 reference time                | fb pkt. count |  8
// |          packet chunk         |         packet chunk          |  12
// .                                                               .
// |         packet chunk          |  recv delta   |  recv delta   |
// .                                                               .
// |           recv delta          |  recv delta   | zero padding  |
namespace {
constexpr size_t kMedia = 0;
constexpr size_t kBaseSeq = 4;
constexpr size_t kCount = 6;
constexpr size_t kRefTime = 8;
constexpr size_t kFeedbacks = 11;
constexpr size_t kChunks = 12;

constexpr uint16_t kVectorBit = 0x8000;
constexpr uint16_t kTwoBitBit = 0x4000;
constexpr unsigned kRunMax = 0x1FFF;
constexpr size_t kMaxVectorStatuses = 14;  // a status vector chunk of one-bit symbols

constexpr auto kDeltaUnit = std::chrono::microseconds(250);
constexpr auto kRefUnit = std::chrono::milliseconds(64);

// Appends at most n statuses of one chunk.
void decodeChunk(uint16_t chunk, size_t n, std::vector<PacketStatus>& out) {
  if (!(chunk & kVectorBit)) {  // run length: status in bits 14..13, run in 12..0
    uint8_t st = (chunk >> 13) & 3;
    size_t run = std::min<size_t>(chunk & kRunMax, n);
    for (size_t i = 0; i < run; i++) out.push_back({st, {}});
  } else if (!(chunk & kTwoBitBit)) {  // 14 one-bit symbols
    for (size_t i = 0; i < std::min<size_t>(14, n); i++)
      out.push_back({uint8_t((chunk >> (13 - i)) & 1), {}});
  } else {  // 7 two-bit symbols
    for (size_t i = 0; i < std::min<size_t>(7, n); i++)
      out.push_back({uint8_t((chunk >> (12 - 2 * i)) & 3), {}});
  }
}

// Runs of equal statuses as run-length chunks, and the receive deltas behind them.
void encodeRunLength(const std::vector<PacketStatus>& ps, std::vector<uint8_t>& chunks,
                     std::vector<uint8_t>& deltas) {
  for (size_t i = 0; i < ps.size();) {
    size_t j = i;
    while (j < ps.size() && ps[j].Status == ps[i].Status && j - i < kRunMax) j++;
    core::AppendU16(chunks, uint16_t((ps[i].Status & 3) << 13 | (j - i)));
    i = j;
  }
  for (const auto& p : ps) {
    int64_t q = p.RecvDelta / kDeltaUnit;
    if (p.Status == PacketStatus::SmallDelta) deltas.push_back(uint8_t(q));
    if (p.Status == PacketStatus::LargeDelta) core::AppendU16(deltas, uint16_t(q));
  }
}

}  // namespace

core::Result<TWCC> RTCP::ParseTWCC() const {
  auto b = Body();
  if (b.size() < kChunks) return core::Fail(ErrMessageTooShort);
  TWCC t;
  t.SSRC = core::U32(b.subspan(kMedia));
  t.BaseSeq = core::U16(b.subspan(kBaseSeq));
  size_t owed = core::U16(b.subspan(kCount));
  int32_t ref = int32_t(core::U24(b.subspan(kRefTime)) << 8) >> 8;  // signed 24 bits
  t.RefTime = ref * kRefUnit;
  t.Feedbacks = b[kFeedbacks];
  size_t at = kChunks;
  // The count is the sender's word: reserve no more than the chunks present can describe
  // as status vectors, and let longer runs grow the list as they are read.
  t.PacketStatus.reserve(std::min(owed, (b.size() - at) / 2 * kMaxVectorStatuses));
  while (owed > 0) {
    if (b.size() - at < 2) return core::Fail(ErrEOF);
    size_t before = t.PacketStatus.size();
    decodeChunk(core::U16(b.subspan(at)), owed, t.PacketStatus);
    owed -= t.PacketStatus.size() - before;
    at += 2;
  }
  for (auto& p : t.PacketStatus) {
    switch (p.Status) {
      case PacketStatus::NotReceived:
        break;
      case PacketStatus::SmallDelta:
        if (b.size() - at < 1) return core::Fail(ErrBadPacketDelta);
        p.RecvDelta = b[at] * kDeltaUnit;
        at += 1;
        break;
      case PacketStatus::LargeDelta:
        // Large deltas are signed: a packet may arrive before its predecessor.
        if (b.size() - at < 2) return core::Fail(ErrBadPacketDelta);
        p.RecvDelta = int16_t(core::U16(b.subspan(at))) * kDeltaUnit;
        at += 2;
        break;
      default:
        return core::Fail(ErrBadPacketStatus);
    }
  }
  return t;
}

core::Status TWCC::Pack(std::vector<uint8_t>& buf) const {
  if (PacketStatus.size() > 0xFFFF) return core::Fail(ErrTooManyStatuses);
  size_t start = buf.size();
  core::AppendU32(buf, SSRC);
  core::AppendU16(buf, BaseSeq);
  core::AppendU16(buf, uint16_t(PacketStatus.size()));
  core::AppendU24(buf, uint32_t(RefTime / kRefUnit) & 0xFFFFFF);
  buf.push_back(Feedbacks);
  std::vector<uint8_t> deltas;
  encodeRunLength(PacketStatus, buf, deltas);
  buf.insert(buf.end(), deltas.begin(), deltas.end());
  while ((buf.size() - start) % 4 != 0) buf.push_back(0);
  return {};
}

std::string PacketStatus::String() const {
  switch (Status) {
    case NotReceived:
      return "!";
    case SmallDelta:
      return FormatDuration(RecvDelta);
    case LargeDelta:
      return fmt::format("!{}", FormatDuration(RecvDelta));
    default:
      return "-";
  }
}

std::string TWCC::String() const {
  return fmt::format("TWCC [BaseSeq={} RefTime={} Feedbacks={} PS={}]", BaseSeq,
                     std::chrono::nanoseconds(RefTime).count(), Feedbacks, FormatList(PacketStatus));
}

}  // namespace rtclib::rtp
