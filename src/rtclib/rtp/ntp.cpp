/*
 * Converts between NTP time stamps and system-clock time points. Seconds are moved between the
 * 1900 and 1970 epochs, and the 32-bit binary fraction is scaled to and from nanoseconds.
 * EncodeNTP appends the 64-bit value that NTPValue builds.
 */
#include "rtclib/rtp/ntp.h"

#include "core/bytes.h"

namespace rtclib::rtp {

namespace {
constexpr int64_t kUnixToNTP = 2208988800;  // seconds from 1900 to 1970
constexpr uint64_t kNano = 1000000000;
}  // namespace

WallTime DecodeNTP(std::span<const uint8_t, 8> b) {
  int64_t secs = int64_t(core::U32(b)) - kUnixToNTP;
  uint64_t frac = core::U32(b.subspan(4));
  // The product fits in 64 bits, because frac < 2^32 and 1e9 < 2^30. The shift rounds down: frac
  // 2^31 gives 500000000 ns.
  auto ns = int64_t((frac * kNano) >> 32);
  return WallTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(ns));
}

uint64_t NTPValue(WallTime t) {
  // Flooring keeps the nanosecond part in 0..999999999, even for times before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  uint64_t ns = uint64_t((t - secs).count());
  auto s = uint32_t(uint64_t(secs.time_since_epoch().count() + kUnixToNTP));
  // Rounds to the nearest fraction: 500000000 ns gives (5e8 * 2^32 + 5e8) / 1e9, which is 2^31.
  uint64_t frac = ((ns << 32) + kNano / 2) / kNano;
  return uint64_t(s) << 32 | frac;
}

void EncodeNTP(std::vector<uint8_t>& buf, WallTime t) {
  core::AppendU64(buf, NTPValue(t));
}

}  // namespace rtclib::rtp
