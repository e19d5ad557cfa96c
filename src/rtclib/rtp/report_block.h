#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace rtclib::rtp {

// One reception report block of a sender or receiver report (RFC 3550 section 6.4.1).
struct ReportBlock {
  static constexpr size_t kLen = 24;

  uint32_t SSRC = 0;
  float FractionLost = 0;  // 0..255/256
  uint32_t Lost = 0;       // 24 significant bits
  uint32_t MaxSeq = 0;
  uint32_t Jitter = 0;
  uint32_t LastSR = 0;
  std::chrono::nanoseconds DelaySR{0};

  core::Status Parse(std::span<const uint8_t> b);
  // Writes kLen bytes at the start of area.
  void Write(std::span<uint8_t> area) const;
  std::string String() const;
};

}  // namespace rtclib::rtp
