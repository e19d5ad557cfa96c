#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace rtclib::rtp {

struct PacketStatus {
  enum : uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2, Reserved = 3 };
  uint8_t Status = NotReceived;
  std::chrono::nanoseconds RecvDelta{0};  // multiple of 250 µs
  std::string String() const;
};

// Transport-wide congestion control feedback (draft-holmer-rmcat-transport-wide-cc-extensions,
// type 205 format 15).
struct TWCC {
  uint32_t SSRC = 0;  // media source
  uint16_t BaseSeq = 0;
  std::chrono::nanoseconds RefTime{0};  // multiple of 64 ms
  uint8_t Feedbacks = 0;
  std::vector<::rtclib::rtp::PacketStatus> PacketStatus;
  // Refuses more statuses than the 16-bit count can name, appending nothing.
  core::Status Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

}  // namespace rtclib::rtp
