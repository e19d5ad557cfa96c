#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

// NTP time stamps: 32 bits of seconds since 1900 and 32 bits of binary fraction.
WallTime DecodeNTP(std::span<const uint8_t, 8> b);
uint64_t NTPValue(WallTime t);
void EncodeNTP(std::vector<uint8_t>& buf, WallTime t);

}  // namespace rtclib::rtp
