#pragma once

#include <cstdint>

// Serial-number arithmetic (RFC 1982) for values that wrap: RTP sequence numbers and time
// stamps. a is "before" b when b is less than half the number space ahead of a.
namespace rtclib::rtp {

constexpr int16_t SeqDiff(uint16_t a, uint16_t b) {
  return int16_t(uint16_t(b - a));
}
constexpr bool SeqLess(uint16_t a, uint16_t b) {
  return a != b && uint16_t(b - a) < 0x8000;
}
constexpr int32_t TimeDiff(uint32_t a, uint32_t b) {
  return int32_t(uint32_t(b - a));
}
constexpr bool TimeLess(uint32_t a, uint32_t b) {
  return a != b && uint32_t(b - a) < 0x80000000u;
}

}  // namespace rtclib::rtp
