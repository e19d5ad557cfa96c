#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace rtclib::rtp {

struct TMMBRFCI {
  uint32_t SSRC = 0;
  uint64_t MxTBR = 0;     // bits per second
  uint16_t Overhead = 0;  // bytes per packet, 9 bits
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

core::Result<TMMBRFCI> ParseTMMBRFCI(std::span<const uint8_t> b);

// Temporary maximum media bit rate request (RFC 5104, type 205 format 3).
struct TMMBR {
  std::vector<TMMBRFCI> Entries;
  size_t Len() const { return 4 + 8 * Entries.size(); }
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

}  // namespace rtclib::rtp
