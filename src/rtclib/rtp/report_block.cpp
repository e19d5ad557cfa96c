/*
 * Converts one 24-byte reception report block to and from its fields. Parse reads big-endian
 * fields at fixed offsets and turns the fraction and the DLSR into a float and a duration. Write
 * does the reverse into space the caller has already sized. String formats the block for logs.
 */
#include "rtclib/rtp/report_block.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                 SSRC_1 (SSRC of first source)                 |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | fraction lost |       cumulative number of packets lost       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           extended highest sequence number received           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                      interarrival jitter                      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         last SR (LSR)                         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                   delay since last SR (DLSR)                  |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
namespace {
constexpr size_t kSSRC = 0;
constexpr size_t kFraction = 4;
constexpr size_t kLost = 5;
constexpr size_t kMaxSeq = 8;
constexpr size_t kJitter = 12;
constexpr size_t kLastSR = 16;
constexpr size_t kDelay = 20;
constexpr uint64_t kNano = 1000000000;
}  // namespace

core::Status ReportBlock::Parse(std::span<const uint8_t> b) {
  // Bytes past the first 24 are ignored, so the caller can pass the rest of a packet.
  if (b.size() < kLen) return core::Fail(ErrReportBlockEnd);
  SSRC = core::U32(b.subspan(kSSRC));
  // The byte counts 256ths: 64 gives 0.25.
  FractionLost = float(b[kFraction]) / 256;
  // The cumulative loss is read as an unsigned 24-bit count.
  Lost = core::U24(b.subspan(kLost));
  MaxSeq = core::U32(b.subspan(kMaxSeq));
  Jitter = core::U32(b.subspan(kJitter));
  LastSR = core::U32(b.subspan(kLastSR));
  // DLSR counts 1/65536 seconds: 32768 gives 500 ms. The 64-bit product cannot overflow, since it
  // is at most 2^32 * 1e9.
  DelaySR = std::chrono::nanoseconds(int64_t(uint64_t(core::U32(b.subspan(kDelay))) * kNano / 65536));
  return {};
}

void ReportBlock::Write(std::span<uint8_t> a) const {
  core::PutU32(a.subspan(kSSRC), SSRC);
  // A fraction of 1 or more would wrap to 0 in one byte.
  a[kFraction] = uint8_t(std::clamp(FractionLost * 256, 0.0f, 255.0f));
  // Only the low 24 bits fit the field.
  core::PutU24(a.subspan(kLost), Lost & 0xFFFFFF);
  core::PutU32(a.subspan(kMaxSeq), MaxSeq);
  core::PutU32(a.subspan(kJitter), Jitter);
  core::PutU32(a.subspan(kLastSR), LastSR);
  // A negative delay is written as 0.
  uint64_t ns = uint64_t(std::max<int64_t>(DelaySR.count(), 0));
  // Rounds to the nearest 1/65536 second: 500 ms gives 32768.
  core::PutU32(a.subspan(kDelay), uint32_t((ns * 65536 + kNano / 2) / kNano));
}

std::string ReportBlock::String() const {
  return fmt::format("[SSRC={} FL={:f} Lost={} MaxSeq={} Jitter={} LastSR={} DelaySR={}]", SSRC, FractionLost,
                     Lost, MaxSeq, Jitter, LastSR, FormatDuration(DelaySR));
}

}  // namespace rtclib::rtp
