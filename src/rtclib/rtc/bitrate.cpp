/*
 * Formats bit rates with a unit chosen by size and counts bytes in a ring of per-second buckets.
 */
#include "rtclib/rtc/bitrate.h"

#include <fmt/format.h>

namespace rtclib::rtc {

std::string Bitrate::String() const {
  // For example, 1500000 is above 10000 and at most 10000000, so it prints 1500kbit/s.
  if (Value <= 10000) return fmt::format("{}bit/s", Value);
  if (Value <= 10000000) return fmt::format("{}kbit/s", Value / 1000);
  if (Value <= 10000000000) return fmt::format("{}Mbit/s", Value / 1000000);
  return fmt::format("{}Gbit/s", Value / 1000000000);
}

void BitrateCounter::Add(int64_t bytes, int64_t unixSecond) {
  // Seconds before 1970 do not occur; the modulo stays in range for them all the same.
  auto& b = buckets_[size_t(((unixSecond % int64_t(kBuckets)) + int64_t(kBuckets)) % int64_t(kBuckets))];
  std::lock_guard lock(mu_);
  // A bucket still holding another second, a multiple of 16 away, is cleared before counting.
  if (b.second != unixSecond) {
    b.bytes = 0;
    b.second = unixSecond;
  }
  b.bytes += bytes;
}

int64_t BitrateCounter::Bytes(int64_t unixSecond) const {
  const auto& b =
      buckets_[size_t(((unixSecond % int64_t(kBuckets)) + int64_t(kBuckets)) % int64_t(kBuckets))];
  std::lock_guard lock(mu_);
  return b.second == unixSecond ? b.bytes : 0;
}

}  // namespace rtclib::rtc
